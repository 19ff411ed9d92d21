/*
 * Starts a child program with posix_spawn. Its standard output and error each go to a
 * close-on-exec pipe, and its standard input comes from /dev/null or a pseudo-terminal. Two reader
 * threads drain the pipes into strings guarded by one mutex. The exit status is collected by
 * polling waitpid without blocking, so running(), wait() and the destructor share the reaped flag
 * in State. Once the child is reaped, wait() joins the readers, which finish when the child's ends
 * of the pipes close. run_to_end and settled_text build on this for one-shot runs and for files
 * that applications write.
 */
#include "support/program-run.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm::test {

// The reader threads hold pointers into this State (out, err, mutex), so it sits on the heap
// behind state_ for the whole life of the object.
struct RunningProgram::State {
  pid_t pid = -1;
  int exit_code = -1;
  bool reaped = false;
  // Stays -1 when standard input is /dev/null; otherwise the pty's master end, kept open until
  // destruction because closing it ends the child's terminal.
  int terminal_master = -1;
  mutable std::mutex mutex;
  std::string out, err;
  std::thread out_reader, err_reader;
};

namespace {

// Loops until read returns 0, which happens once every write end is closed, or until read fails.
// Each chunk is appended under the mutex, so out() and err() never copy a string in the middle of
// an append.
void read_all(int fd, std::string* sink, std::mutex* mutex) {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    std::lock_guard lock(*mutex);
    sink->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
}

// The pointers alias the strings' own buffers, so `strings` must outlive the result and stay
// unchanged; the trailing null ends argv or envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunningProgram::RunningProgram(ProgramOptions options) : state_(std::make_unique<State>()) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these ends out of any other program spawned meanwhile; dup2 onto 1 and 2 below
  // gives the child copies without the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  int terminal_slave = -1;
  if (options.terminal_stdin) {
    // Both pty ends are then made close-on-exec as well, so the slave reaches the child only as fd
    // 0.
    if (::openpty(&state_->terminal_master, &terminal_slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    ::fcntl(state_->terminal_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_slave, F_SETFD, FD_CLOEXEC);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (terminal_slave >= 0) {
    posix_spawn_file_actions_adddup2(&actions, terminal_slave, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The change of directory applies only in the child; an empty cwd leaves it in the test's own
  // folder.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  auto argp = pointers(options.argv);
  auto envp = pointers(options.env);
  // argv[0] must be a path, because posix_spawn does no PATH search; the environment is exactly
  // options.env.
  const int rc = posix_spawn(&state_->pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // The parent now closes its copies of the child's ends. A reader sees end of file only once
  // every write end is closed, so keeping them would leave the readers blocked after the child
  // exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (terminal_slave >= 0) ::close(terminal_slave);
  // No reader thread exists yet, so the read ends are closed here; the destructor does not run
  // after a throw from the constructor.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + options.argv.front());
  }
  // Threads start only after every throw above, so a failed start never leaves a joinable
  // std::thread, whose destruction would call std::terminate.
  state_->out_reader = std::thread(read_all, out_pipe[0], &state_->out, &state_->mutex);
  state_->err_reader = std::thread(read_all, err_pipe[0], &state_->err, &state_->mutex);
}

RunningProgram::~RunningProgram() {
  // An unreaped child is killed and given up to 5 s to be reaped; the joins below return only once
  // its pipes have closed.
  if (!state_->reaped) {
    ::kill(state_->pid, SIGKILL);
    wait(5000);
  }
  if (state_->out_reader.joinable()) state_->out_reader.join();
  if (state_->err_reader.joinable()) state_->err_reader.join();
  if (state_->terminal_master >= 0) ::close(state_->terminal_master);
}

pid_t RunningProgram::pid() const {
  return state_->pid;
}

// WNOHANG makes this a poll that never blocks. The first poll that sees the exit records the code
// and sets reaped, and after that the pid is neither waited for nor signalled. A death by signal
// leaves exit_code at -1.
bool RunningProgram::running() {
  if (state_->reaped) return false;
  int status = 0;
  if (::waitpid(state_->pid, &status, WNOHANG) == state_->pid) {
    state_->reaped = true;
    state_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

// Polls every 5 ms. For example, wait(5000) on a child that is still running gives up after about
// 5 s with -1 and leaves the child unreaped.
int RunningProgram::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The program is gone: its pipes close, so the readers finish with everything it wrote.
  if (state_->out_reader.joinable()) state_->out_reader.join();
  if (state_->err_reader.joinable()) state_->err_reader.join();
  return state_->exit_code;
}

// Once the child is reaped, its pid may belong to another process, so no signal is sent.
void RunningProgram::kill(int signal) {
  if (!state_->reaped) ::kill(state_->pid, signal);
}

std::string RunningProgram::out() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string RunningProgram::err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

// Checks every 5 ms and stops early once the child has ended, taking one last look at the output
// then.
bool RunningProgram::wait_for_out(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    if (!running()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// If the wait times out, the destructor kills the child, so the result is -1 along with whatever
// was captured up to the time-out.
ProgramResult run_to_end(ProgramOptions options, int timeout_ms) {
  RunningProgram program(std::move(options));
  ProgramResult result;
  result.exit_code = program.wait(timeout_ms);
  result.out = program.out();
  result.err = program.err();
  return result;
}

// Drops any inherited entry whose name is in `names` or is also set in `extra`, then appends
// `extra`, so the extras replace inherited values. For example, names {"DISPLAY"} with extra
// {"APPDATA=/x"} removes DISPLAY and the old APPDATA and ends with APPDATA=/x. An entry without
// '=' is matched on its whole text.
std::vector<std::string> environment_without(const std::vector<std::string>& names,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& n : names) drop = drop || n == name;
    for (const auto& x : extra) drop = drop || x.substr(0, x.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Rereads every 5 ms, and each change restarts stable_since. It returns after more than 100 ms
// unchanged at `expected`, after more than 1.5 s unchanged at anything, or at 10 s. A missing file
// reads as empty, and a file that changes every second is returned only at the deadline.
std::string settled_text(const std::string& file, const std::string& expected) {
  using namespace std::chrono_literals;
  const auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::string text = read();
  auto stable_since = std::chrono::steady_clock::now();
  const auto deadline = stable_since + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (text == expected && std::chrono::steady_clock::now() - stable_since > 100ms) return text;
    if (std::chrono::steady_clock::now() - stable_since > 1500ms) return text;
    std::this_thread::sleep_for(5ms);
    std::string now = read();
    if (now != text) {
      text = std::move(now);
      stable_since = std::chrono::steady_clock::now();
    }
  }
  return text;
}

}  // namespace qm::test
