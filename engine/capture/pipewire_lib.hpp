#pragma once

// The PipeWire client library, opened at run time and never linked: one table of the entry points the capture
// stream calls, filled once per process. A computer without the library (or with a build lacking one of the
// entry points) has no table, and only the Wayland capture is refused.

#include <pipewire/context.h>
#include <pipewire/core.h>
#include <pipewire/properties.h>
#include <pipewire/stream.h>
#include <pipewire/thread-loop.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::capture {

inline constexpr std::string_view kPipeWireLibraryFile = "libpipewire-0.3.so.0";

// The loader's handle and the entry points, in the order they are resolved.
struct PipeWireLibrary {
  void* handle = nullptr;
  decltype(&::pw_thread_loop_new) thread_loop_new = nullptr;
  decltype(&::pw_thread_loop_get_loop) thread_loop_get_loop = nullptr;
  decltype(&::pw_thread_loop_start) thread_loop_start = nullptr;
  decltype(&::pw_thread_loop_stop) thread_loop_stop = nullptr;
  decltype(&::pw_thread_loop_lock) thread_loop_lock = nullptr;
  decltype(&::pw_thread_loop_unlock) thread_loop_unlock = nullptr;
  decltype(&::pw_thread_loop_destroy) thread_loop_destroy = nullptr;
  decltype(&::pw_context_new) context_new = nullptr;
  decltype(&::pw_context_connect_fd) context_connect_fd = nullptr;
  decltype(&::pw_context_destroy) context_destroy = nullptr;
  decltype(&::pw_core_disconnect) core_disconnect = nullptr;
  decltype(&::pw_stream_new) stream_new = nullptr;
  decltype(&::pw_stream_add_listener) stream_add_listener = nullptr;
  decltype(&::pw_stream_connect) stream_connect = nullptr;
  decltype(&::pw_stream_update_params) stream_update_params = nullptr;
  decltype(&::pw_stream_dequeue_buffer) stream_dequeue_buffer = nullptr;
  decltype(&::pw_stream_queue_buffer) stream_queue_buffer = nullptr;
  decltype(&::pw_stream_destroy) stream_destroy = nullptr;
  decltype(&::pw_properties_new) properties_new = nullptr;
};

// One lookup by name after clearing the loader's error state; fails with the loader's text (empty when it gives
// none). A name that resolves to a null address counts as missing.
Result<void*> pipewire_symbol(void* handle, const char* name);

// Opens `file` through the loader's ordinary search (lazy binding, local scope), calls its pw_init once with no
// arguments, and resolves the table. Any failure closes the handle again and gives none, without a log line.
std::optional<PipeWireLibrary> pipewire_load(const std::string& file = std::string(kPipeWireLibraryFile));

// A slot filled by its first use: exactly one caller loads, concurrent first callers wait for it, and the result
// (a table or none) is final. The loaded library is never closed.
class PipeWireSlot {
 public:
  explicit PipeWireSlot(std::string file = std::string(kPipeWireLibraryFile)) : file_(std::move(file)) {}
  PipeWireSlot(const PipeWireSlot&) = delete;
  PipeWireSlot& operator=(const PipeWireSlot&) = delete;

  const PipeWireLibrary* get();

 private:
  std::string file_;
  std::once_flag once_;
  std::optional<PipeWireLibrary> library_;
};

// The process-wide table, or null when PipeWire cannot be used here.
const PipeWireLibrary* pipewire_library();

}  // namespace pontra::capture
