// The program's tray description: its fields, the menu's entries with the ids the tray
// numbers them by, and the handlers registered under those ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main/process-state.h"
#include "main/tray-menu.h"

namespace qm {
namespace {

TEST(TrayMenu, TheDescriptionAndItsMenu) {
  const auto& config = tray_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(&config, &tray_config()) << "one description for the process";
  EXPECT_EQ(config->name, "Quillmate");
  EXPECT_EQ(config->version, "V2.3.5.0");
  EXPECT_EQ(config->company, "Quillmate Inc.");
  EXPECT_TRUE(std::equal(config->icon.begin(), config->icon.end(), active_tray_icon.begin(), active_tray_icon.end()));

  std::uint32_t counter = 0;
  TrayHandlerMap handlers;
  const auto entries = build_tray_menu(config->menu, counter, handlers);
  using Kind = platform::TrayMenuEntry::Kind;
  const std::vector<std::pair<std::string, TrayId>> expected = {
      {"Active", TrayId::of_text("active_item")}, {"", TrayId::of_number(1)},   {"Settings", TrayId::of_number(2)},
      {"Manage", TrayId::of_number(3)},           {"About", TrayId::of_number(4)}, {"", TrayId::of_number(5)},
      {"Close", TrayId::of_number(6)},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const bool separator = expected[i].first.empty();
    EXPECT_EQ(entries[i].kind, i == 0 ? Kind::Checkable : separator ? Kind::Separator : Kind::Item);
    if (separator) continue;
    EXPECT_EQ(entries[i].label, expected[i].first);
    EXPECT_EQ(entries[i].id, expected[i].second);
    EXPECT_FALSE(entries[i].disabled);
    EXPECT_FALSE(entries[i].icon);
    EXPECT_TRUE(handlers.handlers.contains(expected[i].second)) << "no handler for " << expected[i].first;
  }
  // The check mark is the state at creation: off, as at start-up.
  EXPECT_FALSE(entries[0].checked);
  EXPECT_EQ(handlers.handlers.size(), 5u);
}

TEST(TrayMenu, ActiveMarksTheStateItIsBuiltIn) {
  app_active = true;
  const TrayConfig config = init_tray_config();
  app_active = false;
  EXPECT_EQ(config.menu.front().checked, true);
}

// Before the start-up has stored a tray, "Active" and a single click change nothing.
TEST(TrayMenu, WithoutATrayHandleActiveSwitchesNothing) {
  on_active_item(TrayId::of_text("active_item"));
  on_tray_event(TrayId::click());
  on_tray_event(TrayId::of_text("active_item"));
  on_manage_item(TrayId::of_number(3));
  EXPECT_FALSE(app_active.load());
}

}  // namespace
}  // namespace qm
