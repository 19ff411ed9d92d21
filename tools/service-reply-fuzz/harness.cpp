#include "harness.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "assets/config-panel/software_about-check.h"
#include "assets/server-api.h"
#include "lib/utf8-text.h"

namespace qm::fuzz {

namespace {

constexpr std::string_view content_types[] = {"", "application/json; charset=utf-8",
                                              "text/plain; charset=\"ISO-8859-1\""};

}  // namespace

int run_one(std::span<const std::uint8_t> input) {
  if (input.empty() || input.size() > max_input) return 0;
  const std::string_view type = content_types[input[0] % 3];
  const std::string_view body(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1);
  const ApiResult reply = api_reply_from_body(body, type);
  if (!reply) {
    const ApiError& error = reply.error();
    if (error.kind == ApiError::Kind::Respond && error.status == RespondStatus::Successful) std::abort();
    if (!utf8::is_valid(error.message)) std::abort();
    return 0;
  }
  if (!utf8::is_valid(json_display_text(reply->element()))) std::abort();
  const UpdateCheckResult check = read_update_reply(*reply);
  if (check.kind == UpdateCheckResult::Kind::Offered &&
      (check.offer.version_name.empty() || check.offer.full_download_link.empty())) {
    std::abort();
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> seed_inputs() {
  std::vector<std::vector<std::uint8_t>> seeds;
  const auto add = [&seeds](std::uint8_t type, std::string_view body) {
    std::vector<std::uint8_t> seed{type};
    seed.insert(seed.end(), body.begin(), body.end());
    seeds.push_back(std::move(seed));
  };
  add(1, R"({"respond":"success","payload":{"version_name":"V2.4.0.0","io_map":{"a":1},)"
         R"("full_download_link":"https://h.example/setup.run","process_download_link":"x","map_download_link":"y"}})");
  add(0, R"({"respond":"success","payload":{"version_name":"v2.3.5.0","io_map":[0],"full_download_link":1,)"
         R"("process_download_link":true,"map_download_link":2.5}})");
  add(1, R"({"respond":"danger","payload":"Token expired"})");
  add(2, "{\"respond\":\"info\",\"payload\":\"caf\xe9\"}");
  add(1, R"({"respond":7,"payload":null,"extra":[1,2,3]})");
  add(0, R"([{"respond":"success","payload":{}}])");
  add(1, R"({"respond":"success","payload":{"version_name":2,"io_map":0,"full_download_link":"",)"
         R"("process_download_link":{},"map_download_link":[]}})");
  return seeds;
}

}  // namespace qm::fuzz
