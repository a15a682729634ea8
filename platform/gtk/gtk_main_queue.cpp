// The main-thread queue: other threads post tasks that one idle source runs in order on the main thread.
#include "platform/gtk/gtk_shell_inner.h"

namespace velmora::platform {

bool GtkShell::Inner::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex);
  if (stopped) return false;
  queue.push_back(std::move(fn));
  if (!drain_source) {
    drain_source = g_idle_source_new();
    g_source_set_priority(drain_source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        drain_source,
        [](gpointer data) -> gboolean {
          static_cast<Inner*>(data)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(drain_source, nullptr);
  }
  return true;
}

// Runs fn now when on the main thread, else in the queue.
bool GtkShell::Inner::run_or_post(std::function<void()> fn) {
  if (on_main_thread()) {
    {
      std::lock_guard lock(queue_mutex);
      if (stopped) return false;
    }
    fn();
    return true;
  }
  return post(std::move(fn));
}

void GtkShell::Inner::drain() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(queue_mutex);
    tasks.swap(queue);
    if (drain_source) {
      g_source_unref(drain_source);
      drain_source = nullptr;
    }
  }
  for (auto& task : tasks) {
    {
      std::lock_guard lock(queue_mutex);
      if (stopped) return;
    }
    guarded("a main-thread task", task);
  }
}

}  // namespace velmora::platform
