/*
 * Turns an installer's address into its signature's address and reads the update service's reply
 * into a result for the About window. Both return failure as a value: signature_url as an error
 * text, read_update_reply as Kind::Failed, which relies on is_empty to refuse blank members.
 */
#include "assets/config-panel/software_about-check.h"

#include <array>
#include <memory>

#include <curl/curl.h>
#include <optional>

#include "lib/utf8-text.h"

namespace qm {

namespace {

// Emptiness follows the JSON type: null, "", 0, 0.0, false, [] and {} are empty, and a type that
// no case matches falls through to true, so such a member makes the reply fail.
bool is_empty(const simdjson::dom::element& value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE: return true;
    case element_type::STRING: return value.get_string().value_unsafe().empty();
    case element_type::INT64: return value.get_int64().value_unsafe() == 0;
    case element_type::UINT64: return value.get_uint64().value_unsafe() == 0;
    case element_type::DOUBLE: return value.get_double().value_unsafe() == 0.0;
    case element_type::BOOL: return !value.get_bool().value_unsafe();
    case element_type::ARRAY: return value.get_array().size() == 0;
    case element_type::OBJECT: return value.get_object().size() == 0;
  }
  return true;
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringFree {
  void operator()(char* text) const { curl_free(text); }
};

}  // namespace

std::expected<std::string, std::string> signature_url(std::string_view installer_url) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  const std::string text(installer_url);
  // An embedded NUL would cut the text that c_str hands to curl, so such an address is refused
  // instead of being parsed short.
  if (!url || text.find('\0') != std::string::npos) return std::unexpected(std::string("the address does not parse"));
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(code)));
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return std::unexpected(std::string("the address has no path"));
  }
  const std::string path = std::string(std::unique_ptr<char, CurlStringFree>(raw).get()) + ".sig";
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(code)));
  }
  raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return std::unexpected(std::string("the address does not parse"));
  }
  return std::string(std::unique_ptr<char, CurlStringFree>(raw).get());
}

UpdateCheckResult read_update_reply(const JsonValue& payload, std::string_view own_version) {
  static constexpr std::array<std::string_view, 5> members = {"version_name", "io_map", "full_download_link",
                                                               "process_download_link", "map_download_link"};
  std::array<std::string, 5> texts;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::optional<JsonValue> member = payload.member(members[i]);
    // A missing or empty member among the five returns a default result, which is Kind::Failed;
    // io_map is required here although its text is not carried into UpdateInfo.
    if (!member || is_empty(member->element())) return {};
    texts[i] = json_display_text(member->element());
  }
  if (utf8::to_lower(texts[0]) == utf8::to_lower(own_version)) return {UpdateCheckResult::Kind::UpToDate, {}};
  return {UpdateCheckResult::Kind::Offered, UpdateInfo{texts[0], texts[2], texts[3], texts[4]}};
}

}  // namespace qm
