#include "shell/ui/main_thread.hpp"

#include <glib.h>

#include <thread>

namespace pontra::ui {
namespace {

std::mutex g_main_mu;
std::optional<std::thread::id> g_main_thread;

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() {
  std::lock_guard lock(g_main_mu);
  g_main_thread = std::this_thread::get_id();
}

bool is_main_thread() {
  {
    std::lock_guard lock(g_main_mu);
    if (g_main_thread) return *g_main_thread == std::this_thread::get_id();
  }
  return g_main_context_is_owner(g_main_context_default());
}

void post_to_main(std::function<void()> fn) {
  // An idle source on the default context: thread-safe, and always run by the loop rather than in this call.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

}  // namespace pontra::ui
