/*
 * Sends form-encoded POSTs through libcurl and turns the replies into a JsonValue or an ApiError.
 * api_request shows the loading window when asked, sets the token field, form-encodes the fields
 * and passes the body to send_request. send_request sets up the transfer and collects the body and
 * the final content type through Exchange's callbacks. It maps each transport or status failure to
 * an error text. A good body goes to api_reply_from_body, which decodes it by its charset, parses
 * it with simdjson and splits the result on the respond and payload members.
 */
#include "assets/server-api.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <curl/curl.h>

#include "assets/loadingUI.h"
#include "lib/https-client.h"
#include "lib/installation-settings.h"
#include "lib/utf8-text.h"
#include "main/gui-jobs.h"

namespace qm {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The charset parameter of a content-type value, lower-cased and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  // Example: text/plain; Charset="UTF-8" is lower-cased, the parameter after the first ';' matches
  // charset=, and once the quotes are removed it gives utf-8. Only parameters after a ';' are
  // checked, and the first charset= wins.
  const std::string lowered = lower_ascii(content_type);
  std::size_t at = 0;
  while ((at = lowered.find(';', at)) != std::string::npos) {
    ++at;
    const std::size_t start = lowered.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    if (lowered.compare(start, 8, "charset=") == 0) {
      std::string value = lowered.substr(start + 8);
      value = value.substr(0, value.find(';'));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return {};
}

// The labels the WHATWG Encoding standard gives windows-1252 (latin1 and ASCII among them).
bool is_windows_1252(std::string_view label) {
  static constexpr std::string_view labels[] = {
      "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"};
  // Exact match only: the label must already be lower-cased and trimmed, as charset_of gives it;
  // an empty label matches none.
  return std::find(std::begin(labels), std::end(labels), label) != std::end(labels);
}

void append_utf8(std::string& out, std::uint32_t code) {
  // Writes at most three bytes, which is enough because every code from_windows_1252 passes is
  // below 0x10000; 0xE9 gives 0xC3 0xA9.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string from_windows_1252(std::string_view bytes) {
  // 0x80–0x9F; the rest is Latin-1.
  static constexpr std::uint16_t high[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 to 0x9F take the table's code; every other byte is its own code point.
    append_utf8(out, byte >= 0x80 && byte < 0xA0 ? high[byte - 0x80] : byte);
  }
  return out;
}

std::string body_text(std::string_view body, std::string_view content_type) {
  if (is_windows_1252(charset_of(content_type))) return from_windows_1252(body);
  // UTF-8 and every label this program does not decode: ill-formed bytes read as U+FFFD.
  return utf8::lossy(body);
}

bool is_null(const std::optional<JsonValue>& value) {
  // A missing member and a JSON null member are treated alike.
  return !value || value->element().type() == simdjson::dom::element_type::NULL_VALUE;
}

class Exchange {
 public:
  // libcurl passes an item size of 1, so size is the byte count. The status is checked again for
  // each chunk, and returning fewer bytes than were given makes libcurl stop the transfer with a
  // write error.
  static std::size_t on_body(char* data, std::size_t, std::size_t size, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    long status = 0;
    curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      exchange->bad_status = true;  // the body of a failed request is not read
      return 0;
    }
    exchange->body.append(data, size);
    return size;
  }

  static std::size_t on_header(char* data, std::size_t, std::size_t size, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::string_view line(data, size);
    // Each status line starts a new response, for example after a redirect or an interim 100
    // answer, so the earlier response's content type is dropped and only the final one is kept.
    if (line.starts_with("HTTP/")) {
      exchange->headers_done = false;
      exchange->content_type.clear();
    } else if (line == "\r\n" || line == "\n") {
      exchange->headers_done = true;
    } else if (line.size() > 13 && lower_ascii(line.substr(0, 13)) == "content-type:") {
      std::string_view value = line.substr(13);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      exchange->content_type = value;
    }
    return size;
  }

  CURL* curl = nullptr;
  std::string body;
  std::string content_type;
  bool headers_done = false;
  bool bad_status = false;
};

// The loading window shown while a request runs (when asked for), closed on every way out.
class LoadingWindow {
 public:
  explicit LoadingWindow(bool show) {
    if (show) window_ = run_on_gui_thread(loading_window_job, payload::Empty{});
  }
  // The object lives for the whole of api_request, so the window is closed on every return, error
  // returns included.
  ~LoadingWindow() {
    if (std::holds_alternative<payload::Window>(window_)) close_window(std::move(window_));
  }
  LoadingWindow(const LoadingWindow&) = delete;
  LoadingWindow& operator=(const LoadingWindow&) = delete;

 private:
  GuiPayload window_ = payload::Empty{};
};

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

ApiResult send_request(const std::string& url, const std::string& body, ApiRequestOptions options) {
  https::Transfer transfer;
  if (std::string failure = https::open_transfer(transfer, url); !failure.empty()) {
    return std::unexpected(ApiError::text("Api process error: " + failure));
  }
  CURL* h = transfer.handle.get();
  Exchange exchange;
  exchange.curl = h;
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, "content-type: application/x-www-form-urlencoded; charset=UTF-8"));
  // The whole form goes at once; no waiting for a 100 Continue first.
  if (headers) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  // Each option is set only while every earlier step succeeded, so the code that gets described is
  // the first failure's.
  CURLcode code = headers ? CURLE_OK : CURLE_OUT_OF_MEMORY;
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // The size is set before CURLOPT_COPYPOSTFIELDS so that libcurl copies exactly that many bytes;
  // after the copy, the transfer no longer depends on body staying alive.
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  if (code != CURLE_OK) return std::unexpected(ApiError::text("Api process error: " + transfer.describe(code)));

  code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool status_ok = status >= 200 && status <= 299;
  // Checked before the curl code: a stop from on_body shows up as a write error, but its cause is
  // the status.
  if (exchange.bad_status) return std::unexpected(ApiError::text("Api Result error"));
  if (code != CURLE_OK) {
    // A failure after the final answer's headers is one of reading the body; before
    // them (a redirect that could not be followed among them), one of the request.
    if (exchange.headers_done && status_ok) {
      return std::unexpected(ApiError::text("Api access error: " + transfer.describe(code)));
    }
    // Example: a 301 whose Location cannot be followed has headers_done set and status 301, so it
    // falls through to the request error below. A refused connection never sets headers_done and
    // ends there too.
    if (exchange.headers_done && !(status >= 300 && status <= 399)) {
      return std::unexpected(ApiError::text("Api Result error"));
    }
    return std::unexpected(ApiError::text("Api request error: " + transfer.describe(code)));
  }
  // A non-2xx answer that never reached on_body ends here.
  if (!status_ok) return std::unexpected(ApiError::text("Api Result error"));
  return api_reply_from_body(exchange.body, exchange.content_type);
}

}  // namespace

std::optional<JsonValue> JsonValue::member(std::string_view key) const {
  if (document_ == nullptr || value_.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  simdjson::dom::element found;
  // A non-object and a missing key both give nothing, so callers test only the optional.
  if (value_.get_object().at_key(key).get(found) != simdjson::SUCCESS) return std::nullopt;
  return JsonValue(document_, found);
}

std::string json_display_text(const simdjson::dom::element& value) {
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  // Any value that is not a string comes back as compact JSON; for example, the number 3 gives 3
  // and true gives true.
  return simdjson::minify(value);
}

std::string invalid_access_data_error() { return "Access Data is not valid."; }

std::string form_encode(const FormFields& fields) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const auto encode = [](std::string& out, std::string_view raw) {
    // Each byte of the lossy UTF-8 text is handled on its own, so é goes out as %C3%A9.
    for (const char c : utf8::lossy(raw)) {
      const auto byte = static_cast<unsigned char>(c);
      // The byte < 0x80 test stops a locale-dependent isalnum from letting a high byte through
      // unencoded.
      if (std::isalnum(byte) != 0 && byte < 0x80) {
        out += c;
      } else if (c == '*' || c == '-' || c == '.' || c == '_') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
      }
    }
  };
  std::string out;
  // std::map yields the pairs sorted by name: {b: x y, a: 1&2} gives a=1%262&b=x+y.
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

ApiResult api_reply_from_body(std::string_view body, std::string_view content_type) {
  const std::string text = body_text(body, content_type);
  // Every JsonValue made from this parser shares it, so the payload's elements stay valid after
  // this function returns.
  auto parser = std::make_shared<simdjson::dom::parser>();
  simdjson::dom::element root;
  if (const auto error = parser->parse(text).get(root); error != simdjson::SUCCESS) {
    return std::unexpected(ApiError::text("Data decode error: " + std::string(simdjson::error_message(error))));
  }
  const JsonValue reply(parser, root);
  const std::optional<JsonValue> respond = reply.member("respond");
  const std::optional<JsonValue> payload = reply.member("payload");
  if (is_null(respond) || is_null(payload)) return std::unexpected(ApiError::text(invalid_access_data_error()));
  // respond may be a string or any other value; parse_respond_status reads its display text.
  const RespondStatus status = parse_respond_status(json_display_text(respond->element()));
  if (status == RespondStatus::Successful) return *payload;
  return std::unexpected(ApiError::respond(json_display_text(payload->element()), status));
}

ApiResult api_request(const std::string& url, std::optional<FormFields> fields, bool show_loading,
                      ApiRequestOptions options) {
  // Constructed first, so it is destroyed last, after send_request has returned.
  const LoadingWindow loading(show_loading);
  FormFields form = fields ? std::move(*fields) : FormFields{};
  // Set after the caller's fields are moved in, so any token the caller gave is overwritten.
  form["token"] = installation_setting(InstallationSetting::ServiceToken);
  const std::string body = form_encode(form);
  return send_request(url, body, options);
}

}  // namespace qm
