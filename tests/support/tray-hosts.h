// Test support: the system trays users run (trayer, tint2) as real programs on a test's
// X session, and how the server has the program's tray icon: taken in by a tray, and shown.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "support/x-session.h"

namespace qm::test {

enum class TrayProgram { Trayer, Tint2 };
std::string name_of(TrayProgram program);
inline void PrintTo(TrayProgram program, std::ostream* out) {
  *out << name_of(program);
}

class TrayHost {
 public:
  enum class Align { Left, Right };
  // Starts the tray at the top of the screen (tint2 needs the session's window manager).
  TrayHost(XSession& session, TrayProgram program, Align align = Align::Left);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Waits until the tray holds the system tray selection; its window then, or 0.
  unsigned long wait_until_holding_selection(std::chrono::milliseconds limit = std::chrono::seconds(25));
  // Stops the process (SIGSTOP) and lets it go on (SIGCONT), as a loaded machine may hold a tray.
  void pause();
  void resume();
  // Sends the MANAGER message the tray sends when it takes the selection, once more.
  void announce();
  void stop();

 private:
  struct Connection;
  std::unique_ptr<Connection> x_;
  TempDir config_dir_;
  ChildProcess process_;
  bool paused_ = false;
};

// The program's tray icon window as the server of DISPLAY has it.
struct IconState {
  bool exists = false;
  bool embedded = false;  // its parent is not the root
  bool viewable = false;  // it and every ancestor are mapped
};
IconState tray_icon_state();
// Waits until the icon is embedded and viewable, and has stayed so for a second; false after `limit`.
bool wait_until_icon_docked(std::chrono::milliseconds limit = std::chrono::seconds(15));
std::string describe(const IconState& state);

}  // namespace qm::test
