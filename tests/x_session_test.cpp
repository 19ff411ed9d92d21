/*
 * Checks that a private X server with a window manager answers xdpyinfo, and that its root window
 * names a supporting window manager.
 */
#include "support/x-session.h"

#include <gtest/gtest.h>

namespace {

TEST(XSession, StartsAPrivateServerWithAWindowManager) {
  qm::test::XSession session({.window_manager = true});
  EXPECT_EQ(qm::test::run_program({"xdpyinfo", "-display", session.display()}), 0);
  std::string out;
  ASSERT_EQ(qm::test::run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out), 0);
  EXPECT_NE(out.find("window id"), std::string::npos);
}

}  // namespace
