// The status a service reply carries, and that dresses a message dialog.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm {

// The variants Error, Success, Info, Danger, Null. Success is spelt Successful because
// Xlib, which FLTK's drawing headers pull in, defines Success as a macro.
enum class RespondStatus : std::uint8_t { Error, Successful, Info, Danger, Null };

// "error", "success", "info", "danger", "null".
std::string_view respond_status_text(RespondStatus status);

// The status whose text is exactly `text` (case-sensitive); Null for any other text.
RespondStatus parse_respond_status(std::string_view text);

}  // namespace qm
