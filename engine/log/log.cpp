#include "engine/log/log.hpp"

#include <atomic>

namespace pontra::log {
namespace {

std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max{static_cast<int>(Level::off)};

}  // namespace

bool install(Sink* sink) {
  Sink* expected = nullptr;
  return g_sink.compare_exchange_strong(expected, sink);
}

void set_max_level(Level level) { g_max.store(static_cast<int>(level), std::memory_order_relaxed); }
Level max_level() { return static_cast<Level>(g_max.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max.load(std::memory_order_relaxed)) return false;
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr && sink->enabled(level, target)) sink->write(level, target, message);
}

}  // namespace pontra::log
