// Test support: a drag source that drops data on a window through the XDND protocol,
// as a file manager does, from a window and an X connection of its own on its own
// thread, so the test keeps running the target's event loop meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class XdndDrop {
 public:
  // Enters `target` (an XdndAware top-level window), moves to the root position (x, y),
  // drops there and hands over `data` as the first of `types` when the target asks.
  XdndDrop(unsigned long target, int x, int y, std::string data,
           std::vector<std::string> types = {"text/uri-list"});
  ~XdndDrop();
  XdndDrop(const XdndDrop&) = delete;
  XdndDrop& operator=(const XdndDrop&) = delete;

  // True once the target has said it finished with the drop.
  bool finished() const { return finished_.load(); }
  // Whether the target's status answer accepted the drop at that position.
  bool accepted() const { return accepted_.load(); }
  // Whether the target asked for the data.
  bool data_sent() const { return data_sent_.load(); }
  // What went wrong, when the drop could not be made (read after finished() or a wait).
  std::string error() const;

 private:
  void run(unsigned long target, int x, int y);

  std::string data_;
  std::vector<std::string> types_;
  std::atomic<bool> finished_{false}, accepted_{false}, data_sent_{false}, stop_{false};
  std::atomic<bool> failed_{false};
  std::string error_;
  std::thread thread_;
};

}  // namespace qm::test
