/*
 * Converts each RespondStatus to its text and back through one shared table, so the two directions
 * cannot drift apart.
 */
#include "lib/respond-status.h"

#include <array>
#include <utility>

namespace qm {

namespace {
constexpr std::array<std::pair<RespondStatus, std::string_view>, 5> kTexts{{
    {RespondStatus::Error, "error"},
    {RespondStatus::Successful, "success"},
    {RespondStatus::Info, "info"},
    {RespondStatus::Danger, "danger"},
    {RespondStatus::Null, "null"},
}};
}  // namespace

std::string_view respond_status_text(RespondStatus status) {
  for (const auto& [s, text] : kTexts) {
    if (s == status) return text;
  }
  // Reached only for a value that is not in the table, such as a number cast to the enum.
  return "null";
}

RespondStatus parse_respond_status(std::string_view text) {
  for (const auto& [s, t] : kTexts) {
    if (t == text) return s;
  }
  // Matching is exact, so "Error" or " error" also end here.
  return RespondStatus::Null;
}

}  // namespace qm
