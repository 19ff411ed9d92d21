#include "lib/installation-settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(InstallationSettings, EnvironmentOverridesTheBuildDefault) {
  using qm::InstallationSetting;
  ::unsetenv("QUILLMATE_WEBSITE_URL");
  const std::string fallback = qm::installation_setting(InstallationSetting::WebsiteUrl);
  EXPECT_FALSE(fallback.empty());
  ::setenv("QUILLMATE_WEBSITE_URL", "https://other.example", 1);
  EXPECT_EQ(qm::installation_setting(InstallationSetting::WebsiteUrl), "https://other.example");
  ::unsetenv("QUILLMATE_WEBSITE_URL");
  EXPECT_EQ(qm::installation_setting(InstallationSetting::WebsiteUrl), fallback);
}

TEST(InstallationSettings, DefaultDatamapKeyIsA44CharacterBase64Text) {
  ::unsetenv("QUILLMATE_DATAMAP_KEY");
  EXPECT_EQ(qm::installation_setting(qm::InstallationSetting::DatamapKey).size(), 44u);
}

}  // namespace
