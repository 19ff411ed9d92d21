// Test support: the real program set up as a user has it for typing, for a whole test program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/app-database.h"
#include "support/quillmate-desktop.h"

namespace qm::test {

// A desktop, a data root of its own with these applications enabled, and the program started on
// it from its staged folder with --debug on a terminal, Active (a failure is the test's).
class ActiveProgram {
 public:
  explicit ActiveProgram(const std::vector<std::string>& enabled, Desktop::Options desktop = {})
      : desktop_(desktop) {
    enable_applications(appdata_.path(), enabled);
    quillmate_ = std::make_unique<QuillmateProcess>(
        desktop_, QuillmateProcess::Options{
                      .args = {"--debug"}, .cwd = {}, .appdata = appdata_.path(), .terminal = true});
    EXPECT_TRUE(quillmate_->wait_until_active()) << quillmate_->program().out();
  }

  const std::string& appdata() const { return appdata_.path(); }
  Desktop& desktop() { return desktop_; }
  QuillmateProcess& quillmate() { return *quillmate_; }

 private:
  TempDir appdata_;
  Desktop desktop_;
  std::unique_ptr<QuillmateProcess> quillmate_;
};

}  // namespace qm::test
