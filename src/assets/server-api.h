// Requests to the maker's service: a form-encoded HTTPS POST that always carries the
// access token; the JSON reply's "payload" when the service answers "success", else an
// ApiError. The token is never printed.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "lib/respond-status.h"

namespace qm {

// A JSON value together with the document it lives in; copies share the document.
class JsonValue {
 public:
  JsonValue() = default;
  JsonValue(std::shared_ptr<const simdjson::dom::parser> document, simdjson::dom::element value)
      : document_(std::move(document)), value_(value) {}

  const simdjson::dom::element& element() const { return value_; }
  // Null when this value holds no document.
  bool empty() const { return document_ == nullptr; }

  // A member of an object; nothing for a missing member or a value that is no object.
  std::optional<JsonValue> member(std::string_view key) const;

 private:
  std::shared_ptr<const simdjson::dom::parser> document_;
  simdjson::dom::element value_;
};

// A JSON string's own characters; any other value's compact JSON text.
std::string json_display_text(const simdjson::dom::element& value);

// A failed request: the service's own answer (Respond), or a fixed text with its cause.
struct ApiError {
  enum class Kind { Respond, Message };
  Kind kind = Kind::Message;
  std::string message;
  RespondStatus status = RespondStatus::Null;  // Respond only

  static ApiError respond(std::string message, RespondStatus status) {
    return {Kind::Respond, std::move(message), status};
  }
  static ApiError text(std::string message) { return {Kind::Message, std::move(message), RespondStatus::Null}; }
  bool operator==(const ApiError&) const = default;
};

using ApiResult = std::expected<JsonValue, ApiError>;
using FormFields = std::map<std::string, std::string>;

// "Access Data is not valid."
std::string invalid_access_data_error();

// The WHATWG application/x-www-form-urlencoded serializer: names and values as UTF-8
// (ill-formed bytes as U+FFFD), percent-encoded except ASCII letters, digits and *-._,
// a space as "+", "=" between name and value and "&" between pairs.
std::string form_encode(const FormFields& fields);

struct ApiRequestOptions {
  // The whole request, from the connection to the last byte of the reply.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Sends `fields` (with "token" set to the service access token, replacing a caller's
// own) to `url` and gives the reply's payload or an ApiError. With `show_loading` the
// loading window is shown meanwhile and closed again after every outcome. Blocks the
// calling thread; never call it on the GUI thread.
ApiResult api_request(const std::string& url, std::optional<FormFields> fields, bool show_loading,
                      ApiRequestOptions options = {});

// The reply's handling once its body is in: the body bytes decoded as text (UTF-8, or
// the windows-1252 family when `content_type` names it), parsed as JSON, and its
// "respond" and "payload" read.
ApiResult api_reply_from_body(std::string_view body, std::string_view content_type);

}  // namespace qm
