#include "engine/capture/pipewire_lib.hpp"

#include <dlfcn.h>
#include <pipewire/pipewire.h>

namespace pontra::capture {
namespace {

template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
  auto addr = pipewire_symbol(handle, name);
  if (!addr) return false;
  slot = reinterpret_cast<Fn>(*addr);
  return true;
}

bool resolve_table(PipeWireLibrary& lib) {
  void* h = lib.handle;
  return resolve(h, "pw_thread_loop_new", lib.thread_loop_new) &&
         resolve(h, "pw_thread_loop_get_loop", lib.thread_loop_get_loop) &&
         resolve(h, "pw_thread_loop_start", lib.thread_loop_start) &&
         resolve(h, "pw_thread_loop_stop", lib.thread_loop_stop) &&
         resolve(h, "pw_thread_loop_lock", lib.thread_loop_lock) &&
         resolve(h, "pw_thread_loop_unlock", lib.thread_loop_unlock) &&
         resolve(h, "pw_thread_loop_destroy", lib.thread_loop_destroy) &&
         resolve(h, "pw_context_new", lib.context_new) && resolve(h, "pw_context_connect_fd", lib.context_connect_fd) &&
         resolve(h, "pw_context_destroy", lib.context_destroy) &&
         resolve(h, "pw_core_disconnect", lib.core_disconnect) && resolve(h, "pw_stream_new", lib.stream_new) &&
         resolve(h, "pw_stream_add_listener", lib.stream_add_listener) &&
         resolve(h, "pw_stream_connect", lib.stream_connect) &&
         resolve(h, "pw_stream_update_params", lib.stream_update_params) &&
         resolve(h, "pw_stream_dequeue_buffer", lib.stream_dequeue_buffer) &&
         resolve(h, "pw_stream_queue_buffer", lib.stream_queue_buffer) &&
         resolve(h, "pw_stream_destroy", lib.stream_destroy) && resolve(h, "pw_properties_new", lib.properties_new);
}

}  // namespace

Result<void*> pipewire_symbol(void* handle, const char* name) {
  dlerror();
  void* addr = dlsym(handle, name);
  if (addr != nullptr) return addr;
  const char* err = dlerror();
  return fail(err != nullptr ? err : "");
}

std::optional<PipeWireLibrary> pipewire_load(const std::string& file) {
  PipeWireLibrary lib;
  lib.handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    dlerror();
    return std::nullopt;
  }
  decltype(&::pw_init) init = nullptr;
  if (resolve(lib.handle, "pw_init", init)) {
    init(nullptr, nullptr);
    if (resolve_table(lib)) return lib;
  }
  dlclose(lib.handle);
  return std::nullopt;
}

const PipeWireLibrary* PipeWireSlot::get() {
  std::call_once(once_, [this] { library_ = pipewire_load(file_); });
  return library_ ? &*library_ : nullptr;
}

const PipeWireLibrary* pipewire_library() {
  static PipeWireSlot slot;
  return slot.get();
}

}  // namespace pontra::capture
