/*
 * Reads dunst's notification history straight off the session bus named by
 * DBUS_SESSION_BUS_ADDRESS and turns each entry into a map of text fields, plus a
 * one-line-per-entry rendering for failure messages. dunst_history opens a connection of its own,
 * calls NotificationListHistory without auto-start and with a five-second timeout, closes the
 * connection, then walks the array of dictionaries and converts each value with text_of. Every
 * failure yields an empty list and a line through report, whose remembered last reason keeps a
 * polling caller from flooding standard error. Unref lets unique_ptr release the GLib objects the
 * code owns.
 */
#include "support/desktop-services.h"

#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace qm::test {

namespace {

struct Unref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GError* e) const { g_error_free(e); }
};

// Says why the history could not be read, once per reason: the callers poll.
void report(const std::string& why) {
  // The mutex guards `last` across concurrent callers. Only a reason equal to the previous one is
  // dropped, so reasons A, B, A print three lines.
  static std::mutex mutex;
  static std::string last;
  const std::lock_guard lock(mutex);
  if (why == last) return;
  last = why;
  std::fprintf(stderr, "dunst history: %s\n", why.c_str());
}

// Strings come back without quotes and integers and booleans as plain text (an int32 of 5 gives
// "5"). Any other type falls back to GVariant's printed form without type annotations.
std::string text_of(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return g_variant_get_string(value, nullptr);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return std::to_string(g_variant_get_int64(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return std::to_string(g_variant_get_int32(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::to_string(g_variant_get_uint32(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    return g_variant_get_boolean(value) ? "true" : "false";
  gchar* printed = g_variant_print(value, FALSE);
  std::string out = printed;
  g_free(printed);
  return out;
}

}  // namespace

std::vector<DunstNotification> dunst_history() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) {
    report("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    return {};
  }
  // A connection of its own each time: the bus belongs to the test that made it.
  GError* error = nullptr;
  // The flags authenticate as a client and register with the message bus, which a call to a named
  // service like org.freedesktop.Notifications needs.
  std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) {
    // On failure GLib sets `error`. Wrapping it frees it after its message is copied into the
    // report.
    const std::unique_ptr<GError, Unref> owned(error);
    report(std::string("cannot connect to the session bus: ") + owned->message);
    return {};
  }
  std::unique_ptr<GVariant, Unref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.dunstproject.cmd0",
      "NotificationListHistory", nullptr, G_VARIANT_TYPE("(aa{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
      nullptr, &error));
  // The reply holds its own reference, so closing the connection before it is read is fine. The
  // unique_ptr still drops the connection at return.
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  // A null reply covers dunst not running, since NO_AUTO_START never launches it, and a call past
  // the 5000 ms timeout.
  if (!reply) {
    const std::unique_ptr<GError, Unref> owned(error);
    report(std::string("NotificationListHistory failed: ") + owned->message);
    return {};
  }
  std::vector<DunstNotification> history;
  // The expected reply type was passed to the call, so child 0 is always the aa{sv} array.
  std::unique_ptr<GVariant, Unref> entries(g_variant_get_child_value(reply.get(), 0));
  const gsize count = g_variant_n_children(entries.get());
  for (gsize i = 0; i < count; ++i) {
    std::unique_ptr<GVariant, Unref> entry(g_variant_get_child_value(entries.get(), i));
    DunstNotification fields;
    GVariantIter iter;
    g_variant_iter_init(&iter, entry.get());
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the key from `entry`, which outlives this loop. The value is a new reference,
    // freed by `owned`. A repeated key keeps its last value.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      const std::unique_ptr<GVariant, Unref> owned(value);
      fields[key] = text_of(value);
    }
    history.push_back(std::move(fields));
  }
  return history;
}

// Each entry prints the same four fields in a fixed order, with a missing one shown as empty, for
// example ` summary="Hi" body="" appname="x" timeout=""`.
std::string describe(const std::vector<DunstNotification>& history) {
  if (history.empty()) return "dunst's history is empty\n";
  std::string out = "dunst's history, newest first:\n";
  for (const auto& entry : history) {
    for (const char* name : {"summary", "body", "appname", "timeout"}) {
      const auto it = entry.find(name);
      out += std::string(" ") + name + "=\"" + (it == entry.end() ? "" : it->second) + "\"";
    }
    out += "\n";
  }
  return out;
}

}  // namespace qm::test
