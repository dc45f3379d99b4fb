// A stand-in for the PipeWire client library: the loader only looks its entry points up, and pw_init notes each
// call (and whether it got arguments) in the file named by PONTRA_PW_STUB_LOG. Built once whole and once without
// pw_stream_update_params, like an older release.

#include <cstdio>
#include <cstdlib>

extern "C" {

void pw_init(int* argc, char*** argv) {
  const char* path = std::getenv("PONTRA_PW_STUB_LOG");
  if (path == nullptr) return;
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::fprintf(f, "pw_init %s\n", argc == nullptr && argv == nullptr ? "null" : "args");
  std::fclose(f);
}

#define PW_STUB_ENTRY(name) \
  void name() {}
PW_STUB_ENTRY(pw_thread_loop_new)
PW_STUB_ENTRY(pw_thread_loop_get_loop)
PW_STUB_ENTRY(pw_thread_loop_start)
PW_STUB_ENTRY(pw_thread_loop_stop)
PW_STUB_ENTRY(pw_thread_loop_lock)
PW_STUB_ENTRY(pw_thread_loop_unlock)
PW_STUB_ENTRY(pw_thread_loop_destroy)
PW_STUB_ENTRY(pw_context_new)
PW_STUB_ENTRY(pw_context_connect_fd)
PW_STUB_ENTRY(pw_context_destroy)
PW_STUB_ENTRY(pw_core_disconnect)
PW_STUB_ENTRY(pw_stream_new)
PW_STUB_ENTRY(pw_stream_add_listener)
PW_STUB_ENTRY(pw_stream_connect)
#ifndef PW_STUB_WITHOUT_UPDATE_PARAMS
PW_STUB_ENTRY(pw_stream_update_params)
#endif
PW_STUB_ENTRY(pw_stream_dequeue_buffer)
PW_STUB_ENTRY(pw_stream_queue_buffer)
PW_STUB_ENTRY(pw_stream_destroy)
PW_STUB_ENTRY(pw_properties_new)
}
