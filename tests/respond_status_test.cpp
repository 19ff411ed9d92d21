// The status texts of a service reply: exact, case-sensitive, Null for anything else.
#include <gtest/gtest.h>

#include "lib/respond-status.h"

namespace qm {
namespace {

TEST(RespondStatus, TextsReadBackAndAnythingElseIsNull) {
  const std::pair<RespondStatus, const char*> texts[] = {
      {RespondStatus::Error, "error"},   {RespondStatus::Successful, "success"}, {RespondStatus::Info, "info"},
      {RespondStatus::Danger, "danger"}, {RespondStatus::Null, "null"},
  };
  for (const auto& [status, text] : texts) {
    EXPECT_EQ(respond_status_text(status), text);
    EXPECT_EQ(parse_respond_status(text), status);
  }
  for (const char* other : {"Error", "SUCCESS", "warning", "", " info", "info "}) {
    EXPECT_EQ(parse_respond_status(other), RespondStatus::Null) << '"' << other << '"';
  }
}

}  // namespace
}  // namespace qm
