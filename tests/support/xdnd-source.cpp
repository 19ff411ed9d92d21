/*
 * Runs one XDND drag on a worker thread with its own xcb connection, so the test thread stays free
 * to run the target's event loop. run() creates an unmapped input-only source window and an
 * override-redirect icon window, grabs the pointer, publishes the type list and takes
 * XdndSelection. It then sends XdndEnter and the first XdndPosition, and a polling loop sends each
 * further position only after an XdndStatus. At the end the loop either hovers until end() sets
 * end_ under mutex_, or releases the grab and drops or leaves, answering selection requests with
 * data_. Results reach the test thread through atomics, and the destructor sets stop_ and joins.
 */
#include "support/xdnd-source.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace qm::test {

namespace {

// Passes only_if_exists 0, so the server creates the atom when it is missing. A failed request
// gives a null reply, which maps to XCB_ATOM_NONE; free on null does nothing.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// Sends a format-32 client message to `to` with an empty event mask and no propagation, so it goes
// to the client that created that window. It flushes at once so the message is not left queued
// behind later requests.
void send_client_message(xcb_connection_t* c, xcb_window_t to, xcb_atom_t type, std::uint32_t d0,
                         std::uint32_t d1, std::uint32_t d2, std::uint32_t d3, std::uint32_t d4) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = to;
  event.type = type;
  event.data.data32[0] = d0;
  event.data.data32[1] = d1;
  event.data.data32[2] = d2;
  event.data.data32[3] = d3;
  event.data.data32[4] = d4;
  xcb_send_event(c, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

}  // namespace

// Only the target id is captured by value; run() reads everything else from members, which are all
// set before the thread starts.
XdndDrop::XdndDrop(unsigned long target, std::vector<XdndPoint> path, std::string data, Options options)
    : path_(std::move(path)), data_(std::move(data)), options_(std::move(options)) {
  thread_ = std::thread([this, target] { run(target); });
}

// The loop checks stop_ at least once per 20 ms poll, so the join returns soon; it must finish
// before the members that run() uses are destroyed.
XdndDrop::~XdndDrop() {
  stop_.store(true);
  thread_.join();
}

// The worker reads end_ only while hovering, so a call made before hovering begins is kept and
// acted on once it does.
void XdndDrop::end(End how) {
  std::lock_guard lock(mutex_);
  end_ = how;
}

// failed_ is stored only after error_ is written, so once the flag is seen the text is complete;
// before any failure this gives an empty string.
std::string XdndDrop::error() const {
  return failed_.load() ? error_ : std::string();
}

void XdndDrop::run(unsigned long target_window) {
  // Writes error_ before setting failed_, which is the order error() relies on; run() returns
  // void, so `return fail(...)` ends it.
  const auto fail = [this](std::string text) {
    error_ = std::move(text);
    failed_.store(true);
  };
  // path_[0] places the icon below, so an empty path has to stop before anything is created.
  if (path_.empty()) return fail("no position to drag to");
  int screen_number = 0;
  // A null display name means DISPLAY is used. xcb_connect returns a connection object even when
  // it fails, and that object must still be disconnected.
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return fail("no X connection");
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps the roots iterator to the default screen; the rem check stops at the last screen when
  // the number is out of range.
  for (int i = 0; i < screen_number && screens.rem != 0; ++i) xcb_screen_next(&screens);
  const xcb_window_t root = screens.data->root;
  const auto target = static_cast<xcb_window_t>(target_window);

  const xcb_window_t source = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The source is a 1×1 window at (-10, -10) that is never mapped; it only carries XdndTypeList
  // and owns the selection.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, source, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  // The drag icon: a small window over everything (override-redirect) just below and right
  // of the pointer, moved with the drag. Where it has been, the windows below are exposed
  // and draw themselves again, part by part.
  const xcb_window_t icon = xcb_generate_id(c);
  // The values must follow the mask's bit order: back pixel (black), then override-redirect (1).
  const std::uint32_t icon_values[] = {screens.data->black_pixel, 1};
  // Example: a first point at (100, 50) puts the 24×24 icon's top left corner at (104, 54).
  xcb_create_window(c, XCB_COPY_FROM_PARENT, icon, root, static_cast<std::int16_t>(path_[0].x + XdndDrop::kIconOffset),
                    static_cast<std::int16_t>(path_[0].y + XdndDrop::kIconOffset), XdndDrop::kIconSize, XdndDrop::kIconSize, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    icon_values);
  xcb_map_window(c, icon);
  // The pointer is the source's while the button is held: the windows it passes get no
  // pointer events, only the XDND messages; at the release the grab ends and the window
  // under the pointer gets its crossing event, before the drop message.
  const auto grab_cookie = xcb_grab_pointer(c, 0, icon, XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_RELEASE,
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                            XCB_CURRENT_TIME);
  // Any status other than success (for example, another client holding a grab) means the drag
  // cannot start.
  xcb_grab_pointer_reply_t* grab = xcb_grab_pointer_reply(c, grab_cookie, nullptr);
  const bool grabbed = grab != nullptr && grab->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(grab);
  if (!grabbed) {
    xcb_disconnect(c);
    return fail("the pointer could not be grabbed");
  }
  // Flushes the ungrab so the server ends the grab before the drop or leave message that follows
  // is sent.
  const auto release_button = [&] {
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_flush(c);
  };
  std::map<std::string, xcb_atom_t> atoms;
  for (const char* name : {"XdndAware", "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus", "XdndDrop",
                           "XdndFinished", "XdndLeave", "XdndTypeList", "XdndActionCopy"}) {
    atoms[name] = intern(c, name);
  }
  std::vector<xcb_atom_t> type_atoms;
  for (const auto& type : options_.types) type_atoms.push_back(intern(c, type));
  // Pads the list to at least three atoms, so the three type slots of XdndEnter are always filled.
  // Example: one type gives {text/uri-list, NONE, NONE}, and the property holds the same three.
  type_atoms.resize(std::max<std::size_t>(type_atoms.size(), 3), XCB_ATOM_NONE);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, source, atoms["XdndTypeList"], XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(type_atoms.size()), type_atoms.data());
  // Owning XdndSelection makes the target's requests for the data arrive here as SelectionRequest
  // events.
  xcb_set_selection_owner(c, source, atoms["XdndSelection"], XCB_CURRENT_TIME);
  xcb_flush(c);

  // Enter (version 5; the type list property holds more than three types when needed).
  const std::uint32_t more = options_.types.size() > 3 ? 1 : 0;
  // data32[1] carries version 5 in its top byte and, in bit 0, the flag saying that more types are
  // in XdndTypeList. Example: four types give 0x05000001, and slots 2 to 4 carry the first three.
  send_client_message(c, target, atoms["XdndEnter"], source, (5u << 24) | more, type_atoms[0], type_atoms[1],
                      type_atoms[2]);
  // next is the index of the path point to send next; send_position sends it and advances.
  std::size_t next = 0;
  const auto send_position = [&] {
    const XdndPoint p = path_[next++];
    // With source NONE and root as destination, the pointer moves to absolute root coordinates.
    xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, static_cast<std::int16_t>(p.x), static_cast<std::int16_t>(p.y));
    const std::uint32_t place[] = {static_cast<std::uint32_t>(p.x + XdndDrop::kIconOffset),
                                   static_cast<std::uint32_t>(p.y + XdndDrop::kIconOffset)};
    xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    // x goes in the high 16 bits and y in the low 16. Example: (300, 200) gives 0x012C00C8.
    const auto position = (static_cast<std::uint32_t>(p.x) << 16) | (static_cast<std::uint32_t>(p.y) & 0xFFFF);
    send_client_message(c, target, atoms["XdndPosition"], source, 0, position, XCB_CURRENT_TIME,
                        atoms["XdndActionCopy"]);
  };
  // Only the first position goes out right after Enter; every later one waits for the status
  // answer to the one before.
  send_position();

  // WaitStatus: waiting for the answer to the last position sent. Hover: holding at the last
  // point. WaitFinished: the drop has been sent.
  enum class Stage { WaitStatus, Hover, WaitFinished } stage = Stage::WaitStatus;
  // accepted_ holds the accept bit of the latest status. On acceptance it sends XdndDrop and moves
  // to WaitFinished; otherwise it sends XdndLeave, records the failure and returns false so the
  // caller leaves the loop.
  const auto drop_or_refuse = [&] {
    release_button();
    if (accepted_.load()) {
      send_client_message(c, target, atoms["XdndDrop"], source, 0, XCB_CURRENT_TIME, 0, 0);
      stage = Stage::WaitFinished;
      return true;
    }
    send_client_message(c, target, atoms["XdndLeave"], source, 0, 0, 0, 0);
    fail("the target refused the drop");
    return false;
  };
  // The 20 s deadline applies only outside Hover; a drop made from Hover starts it again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waiting on the connection's descriptor lets the loop sleep up to 20 ms when no event is
  // queued, instead of spinning.
  pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
  while (!stop_.load() && !finished_.load()) {
    if (stage == Stage::Hover) {
      // end_ is copied under the lock. Leave breaks the loop, and Drop moves the stage out of
      // Hover, so a set value is acted on once.
      const std::optional<End> how = [this] {
        std::lock_guard lock(mutex_);
        return end_;
      }();
      if (how == End::Leave) {
        release_button();
        send_client_message(c, target, atoms["XdndLeave"], source, 0, 0, 0, 0);
        finished_.store(true);
        break;
      }
      if (how == End::Drop) {
        if (!drop_or_refuse()) break;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      }
    } else if (std::chrono::steady_clock::now() > deadline) {
      // The message names what was still awaited: the answer to a position or the finished
      // message.
      fail(stage == Stage::WaitStatus ? "no status answer" : "no finished message");
      break;
    }
    xcb_generic_event_t* event = xcb_poll_for_event(c);
    if (event == nullptr) {
      // A null event means either an empty queue or a broken connection; the error check tells the
      // two apart.
      if (xcb_connection_has_error(c) != 0) {
        fail("X connection lost");
        break;
      }
      ::poll(&fd, 1, 20);
      continue;
    }
    // Masking with 0x7F clears the bit that marks events delivered through SendEvent, so the
    // target's client messages match XCB_CLIENT_MESSAGE.
    const std::uint8_t kind = event->response_type & 0x7F;
    if (kind == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      // A status counts only while one is awaited, and bit 0 of data32[1] is its accept flag.
      // Example with three points: the first is sent at start, each status sends the next, and the
      // third status leads to hover or the drop.
      if (message->type == atoms["XdndStatus"] && stage == Stage::WaitStatus) {
        accepted_.store((message->data.data32[1] & 1) != 0);
        if (next < path_.size()) {
          send_position();
        } else if (options_.hold) {
          stage = Stage::Hover;
          hovering_.store(true);
        } else if (!drop_or_refuse()) {
          std::free(event);
          break;
        }
      } else if (message->type == atoms["XdndFinished"] && stage == Stage::WaitFinished) {
        // Setting finished_ ends the loop at its next check.
        finished_.store(true);
      }
    } else if (kind == XCB_SELECTION_REQUEST) {
      // The reply starts with property NONE, which tells the requestor the request was refused;
      // only XdndSelection asked in the first type gets the data.
      const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
      xcb_selection_notify_event_t reply{};
      reply.response_type = XCB_SELECTION_NOTIFY;
      reply.time = request->time;
      reply.requestor = request->requestor;
      reply.selection = request->selection;
      reply.target = request->target;
      reply.property = XCB_ATOM_NONE;
      if (request->selection == atoms["XdndSelection"] && request->target == type_atoms[0]) {
        // When the requestor names no property, the data is stored under the target atom itself.
        const xcb_atom_t property = request->property != xcb_atom_t{XCB_ATOM_NONE} ? request->property : request->target;
        // The data goes to the requestor's window as 8-bit items, data_.size() bytes long, typed
        // as the requested target.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, request->target, 8,
                            static_cast<std::uint32_t>(data_.size()), data_.data());
        reply.property = property;
        data_sent_.store(true);
      }
      // A SelectionNotify goes out for every request, refused ones included, so no requestor is
      // left waiting.
      xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
      xcb_flush(c);
    }
    std::free(event);
  }
  // Reached after every loop exit; disconnecting also gives up the selection ownership.
  xcb_destroy_window(c, icon);
  xcb_destroy_window(c, source);
  xcb_disconnect(c);
}

}  // namespace qm::test
