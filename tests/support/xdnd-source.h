// Test support: a drag source that drags data over a window through the XDND protocol,
// as a file manager does, from a window and an X connection of its own on its own
// thread, so the test keeps running the target's event loop meanwhile. Like a file
// manager, it shows a drag icon (a small window of its own) that follows the drag.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

struct XdndPoint {
  int x, y;  // on the root window
};

class XdndDrop {
 public:
  // The drag icon's square: its top left corner this far right of and below the pointer.
  static constexpr int kIconOffset = 4, kIconSize = 24;
  enum class End { Drop, Leave };
  struct Options {
    std::vector<std::string> types{"text/uri-list"};
    // Stay at the last position, once the target has answered it, until end() says
    // how the drag ends.
    bool hold = false;
  };

  // Presses the button (grabs the pointer), enters `target` (an XdndAware top-level
  // window) and moves the pointer along `path`, sending each position once the target has
  // answered the one before, as XDND asks. At the last one it releases the button (the
  // grab ends, and the window under the pointer sees the pointer again) and drops there,
  // handing over `data` as the first of the types when the target asks; with hold, it
  // waits there for end().
  XdndDrop(unsigned long target, std::vector<XdndPoint> path, std::string data, Options options);
  ~XdndDrop();
  XdndDrop(const XdndDrop&) = delete;
  XdndDrop& operator=(const XdndDrop&) = delete;

  // With hold: whether the target has answered the last position (the drag hovers there).
  bool hovering() const { return hovering_.load(); }
  // With hold: ends the drag at its last position, by a drop or by leaving the window.
  void end(End how);

  // True once the target has said it finished with the drop, or the drag has left.
  bool finished() const { return finished_.load(); }
  // Whether the target's status answer accepted the drop at the last position.
  bool accepted() const { return accepted_.load(); }
  // Whether the target asked for the data.
  bool data_sent() const { return data_sent_.load(); }
  // What went wrong, when the drop could not be made (read after finished() or a wait).
  std::string error() const;

 private:
  void run(unsigned long target);

  std::vector<XdndPoint> path_;
  std::string data_;
  Options options_;
  std::atomic<bool> finished_{false}, accepted_{false}, data_sent_{false}, stop_{false};
  std::atomic<bool> failed_{false}, hovering_{false};
  std::mutex mutex_;
  std::optional<End> end_;  // under mutex_
  std::string error_;
  std::thread thread_;
};

}  // namespace qm::test
