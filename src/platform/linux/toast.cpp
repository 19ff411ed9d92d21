// Toasts through libnotify (the desktop notification service on the session bus).
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/toast.h"

namespace qm::platform {

namespace {

std::mutex notify_mutex;

bool ensure_initialised() {
  if (notify_is_initted()) return true;
  // The session bus connection that libnotify shares must not end the program when
  // the bus goes away (GLib's default for the shared session connection).
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  } else {
    return false;
  }
  return notify_init("Quillmate");
}

bool show_once(const Toast& toast) {
  if (!ensure_initialised()) return false;
  NotifyNotification* notification = notify_notification_new(
      toast.summary.c_str(), toast.body.c_str(), toast.icon_path.empty() ? nullptr : toast.icon_path.c_str());
  if (!notification) return false;
  notify_notification_set_app_name(notification, toast.app_name.c_str());
  notify_notification_set_timeout(notification, toast.timeout_ms);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  if (error) g_error_free(error);
  g_object_unref(notification);
  // libnotify keeps talking to the daemon it met first; after a failure start afresh,
  // so that a restarted daemon is found.
  if (!shown) notify_uninit();
  return shown;
}

}  // namespace

bool toast_show(const Toast& toast) {
  // libnotify keeps process-wide state; one toast at a time.
  std::lock_guard lock(notify_mutex);
  return show_once(toast) || show_once(toast);
}

void toast_post(Toast toast) {
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Toast> toasts;
  };
  static Queue* const queue = [] {
    auto* q = new Queue;  // lives for the process, like its thread
    std::thread([q] {
      pthread_setname_np(pthread_self(), "toast");
      while (true) {
        Toast next;
        {
          std::unique_lock lock(q->mutex);
          q->ready.wait(lock, [&] { return !q->toasts.empty(); });
          next = std::move(q->toasts.front());
          q->toasts.pop_front();
        }
        toast_show(next);  // a toast that cannot be shown leaves no trace
      }
    }).detach();
    return q;
  }();
  {
    std::lock_guard lock(queue->mutex);
    queue->toasts.push_back(std::move(toast));
  }
  queue->ready.notify_one();
}

}  // namespace qm::platform
