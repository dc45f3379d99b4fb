#include "support/fake_pipewire.hpp"

#include <spa/pod/pod.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <stdexcept>

namespace pontra::test {
namespace {

FakePipeWire* g_current = nullptr;

// Distinct addresses for the opaque objects; nothing reads through them.
char g_loop, g_pw_loop, g_context, g_core, g_stream, g_props;

std::vector<std::uint8_t> pod_bytes(const spa_pod* pod) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(pod);
  return {p, p + SPA_POD_SIZE(pod)};
}

template <class T>
T* object(char& token) {
  return reinterpret_cast<T*>(&token);
}

pw_thread_loop* thread_loop_new(const char* name, const spa_dict*) {
  auto& f = FakePipeWire::current();
  f.loop_name = name;
  return f.record("thread_loop_new") ? object<pw_thread_loop>(g_loop) : nullptr;
}
pw_loop* thread_loop_get_loop(pw_thread_loop*) {
  FakePipeWire::current().record("thread_loop_get_loop");
  return object<pw_loop>(g_pw_loop);
}
int thread_loop_start(pw_thread_loop*) { return FakePipeWire::current().record("thread_loop_start") ? 0 : -1; }
void thread_loop_stop(pw_thread_loop*) { FakePipeWire::current().record("thread_loop_stop"); }
void thread_loop_lock(pw_thread_loop*) { FakePipeWire::current().record("thread_loop_lock"); }
void thread_loop_unlock(pw_thread_loop*) { FakePipeWire::current().record("thread_loop_unlock"); }
void thread_loop_destroy(pw_thread_loop*) { FakePipeWire::current().record("thread_loop_destroy"); }
pw_context* context_new(pw_loop*, pw_properties*, size_t) {
  return FakePipeWire::current().record("context_new") ? object<pw_context>(g_context) : nullptr;
}
pw_core* context_connect_fd(pw_context*, int fd, pw_properties*, size_t) {
  auto& f = FakePipeWire::current();
  if (!f.record("context_connect_fd")) {
    ::close(fd);
    return nullptr;
  }
  f.remote_fd = fd;
  return object<pw_core>(g_core);
}
// Destroying the context disconnects what is still connected, which closes the remote.
void context_destroy(pw_context*) {
  auto& f = FakePipeWire::current();
  f.record("context_destroy");
  if (f.remote_fd >= 0) ::close(std::exchange(f.remote_fd, -1));
}
int core_disconnect(pw_core*) {
  auto& f = FakePipeWire::current();
  f.record("core_disconnect");
  if (f.remote_fd >= 0) ::close(std::exchange(f.remote_fd, -1));
  return 0;
}
pw_stream* stream_new(pw_core*, const char* name, pw_properties*) {
  auto& f = FakePipeWire::current();
  f.stream_name = name;
  return f.record("stream_new") ? object<pw_stream>(g_stream) : nullptr;
}
void stream_add_listener(pw_stream*, spa_hook*, const pw_stream_events* events, void* data) {
  auto& f = FakePipeWire::current();
  f.record("stream_add_listener");
  f.set_listener(events, data);
}
int stream_connect(pw_stream*, pw_direction direction, std::uint32_t target, pw_stream_flags flags,
                   const spa_pod** params, std::uint32_t n_params) {
  auto& f = FakePipeWire::current();
  f.direction = direction;
  f.target = target;
  f.flags = flags;
  for (std::uint32_t i = 0; i < n_params; ++i) f.connect_params.push_back(pod_bytes(params[i]));
  return f.record("stream_connect") ? 0 : -1;
}
int stream_update_params(pw_stream*, const spa_pod** params, std::uint32_t n_params) {
  auto& f = FakePipeWire::current();
  f.record("stream_update_params");
  auto& update = f.updates.emplace_back();
  for (std::uint32_t i = 0; i < n_params; ++i) update.push_back(pod_bytes(params[i]));
  return 0;
}
pw_buffer* stream_dequeue_buffer(pw_stream*) {
  auto& f = FakePipeWire::current();
  f.record("stream_dequeue_buffer");
  if (f.ready.empty()) return nullptr;
  pw_buffer* b = f.ready.front();
  f.ready.pop_front();
  return b;
}
int stream_queue_buffer(pw_stream*, pw_buffer* buffer) {
  auto& f = FakePipeWire::current();
  f.record("stream_queue_buffer");
  f.given_back.push_back(buffer);
  return 0;
}
void stream_destroy(pw_stream*) {
  auto& f = FakePipeWire::current();
  f.record("stream_destroy");
  f.set_listener(nullptr, nullptr);
}
pw_properties* properties_new(const char* key, ...) {
  auto& f = FakePipeWire::current();
  va_list args;
  va_start(args, key);
  for (const char* k = key; k != nullptr; k = va_arg(args, const char*)) {
    const char* value = va_arg(args, const char*);
    f.properties.emplace_back(k, value != nullptr ? value : "");
  }
  va_end(args);
  return f.record("properties_new") ? object<pw_properties>(g_props) : nullptr;
}

}  // namespace

FakePwBuffer::FakePwBuffer(std::vector<std::uint8_t> bytes, std::int32_t stride, std::uint32_t offset,
                           std::uint32_t max_size) {
  const auto used = static_cast<std::uint32_t>(offset + bytes.size());
  memory.assign(std::max(used, max_size), 0);
  std::copy(bytes.begin(), bytes.end(), memory.begin() + offset);
  chunk.offset = offset;
  chunk.size = static_cast<std::uint32_t>(bytes.size());
  chunk.stride = stride;
  data.type = SPA_DATA_MemPtr;
  data.maxsize = static_cast<std::uint32_t>(memory.size());
  data.data = memory.data();
  data.chunk = &chunk;
  buffer.n_datas = 1;
  buffer.datas = &data;
  pw.buffer = &buffer;
}

FakePipeWire::FakePipeWire() {
  if (g_current != nullptr) throw std::logic_error("one FakePipeWire at a time");
  g_current = this;
  table_.thread_loop_new = thread_loop_new;
  table_.thread_loop_get_loop = thread_loop_get_loop;
  table_.thread_loop_start = thread_loop_start;
  table_.thread_loop_stop = thread_loop_stop;
  table_.thread_loop_lock = thread_loop_lock;
  table_.thread_loop_unlock = thread_loop_unlock;
  table_.thread_loop_destroy = thread_loop_destroy;
  table_.context_new = context_new;
  table_.context_connect_fd = context_connect_fd;
  table_.context_destroy = context_destroy;
  table_.core_disconnect = core_disconnect;
  table_.stream_new = stream_new;
  table_.stream_add_listener = stream_add_listener;
  table_.stream_connect = stream_connect;
  table_.stream_update_params = stream_update_params;
  table_.stream_dequeue_buffer = stream_dequeue_buffer;
  table_.stream_queue_buffer = stream_queue_buffer;
  table_.stream_destroy = stream_destroy;
  table_.properties_new = properties_new;
}

FakePipeWire::~FakePipeWire() {
  if (remote_fd >= 0) ::close(remote_fd);
  g_current = nullptr;
}

FakePipeWire& FakePipeWire::current() {
  if (g_current == nullptr) throw std::logic_error("no FakePipeWire");
  return *g_current;
}

bool FakePipeWire::record(const char* name) {
  calls.emplace_back(name);
  if (on_call) on_call(calls.back());
  return fail_at != name;
}

void FakePipeWire::param_changed(std::uint32_t id, const spa_pod* param) { events_->param_changed(data_, id, param); }
void FakePipeWire::process() { events_->process(data_); }
void FakePipeWire::state_changed(pw_stream_state state, const char* error) {
  events_->state_changed(data_, PW_STREAM_STATE_STREAMING, state, error);
}

}  // namespace pontra::test
