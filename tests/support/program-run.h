// Test support: a program started with an exact environment and working folder, its
// standard output and error captured separately, and standard input either /dev/null
// or a pseudo-terminal (as when it is started from a shell).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qm::test {

struct ProgramOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the whole environment, NAME=value
  std::string cwd;               // empty: the test's own
  bool terminal_stdin = false;   // standard input on a pseudo-terminal
};

class RunningProgram {
 public:
  explicit RunningProgram(ProgramOptions options);
  ~RunningProgram();  // kills the program if it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const;
  bool running();
  // Waits for the end; its exit code, or -1 on a signal or time-out.
  int wait(int timeout_ms);
  void kill(int signal);
  // What it wrote so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard output holds `text` (or the program ended, or the time is up).
  bool wait_for_out(const std::string& text, int timeout_ms);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs a program to its end (at most timeout_ms, then it is killed).
struct ProgramResult {
  int exit_code = -1;
  std::string out, err;
};
ProgramResult run_to_end(ProgramOptions options, int timeout_ms = 20000);

// A file written by an application under test, once its text stops changing: as soon as it has
// equalled `expected` for a tenth of a second, or once it has not changed for 1.5 s (at most 10 s).
std::string settled_text(const std::string& file, const std::string& expected);

// The test process's environment without the named variables, with `extra` added.
std::vector<std::string> environment_without(const std::vector<std::string>& names,
                                             const std::vector<std::string>& extra = {});

}  // namespace qm::test
