#include "engine/capture/pw_capture.hpp"

#include <pipewire/keys.h>
#include <spa/param/buffers.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "engine/capture/i420.hpp"
#include "engine/capture/x11_grab.hpp"
#include "engine/log/log.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::capture {
namespace {

constexpr std::string_view kLogTarget = "krv_core::pipewire";
// The thread loop's and the stream's name.
constexpr const char* kName = "pontra";

// A POD built into an aligned scratch buffer; both objects here are a few hundred bytes.
class PodBuilder {
 public:
  PodBuilder() { spa_pod_builder_init(&b_, buf_.data(), static_cast<std::uint32_t>(buf_.size())); }
  spa_pod_builder* get() { return &b_; }
  std::vector<std::uint8_t> bytes(const spa_pod* pod) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pod);
    return {p, p + SPA_POD_SIZE(pod)};
  }

 private:
  alignas(8) std::array<std::uint8_t, 512> buf_{};
  spa_pod_builder b_{};
};

// The value of a property, or the default of a choice, when it has `type` and `size` bytes of it lie inside the
// property (which the object walk has checked to lie inside the object).
const void* prop_value(const spa_pod_prop* prop, std::uint32_t type, std::uint32_t size) {
  const spa_pod* value = &prop->value;
  if (value->type == SPA_TYPE_Choice) {
    if (value->size < sizeof(spa_pod_choice_body)) return nullptr;
    const auto* choice = reinterpret_cast<const spa_pod_choice*>(value);
    const spa_pod& child = choice->body.child;
    if (child.type != type || child.size < size || value->size - sizeof(spa_pod_choice_body) < size) return nullptr;
    return SPA_PTROFF(&choice->body, sizeof(spa_pod_choice_body), const void);
  }
  if (value->type != type || value->size < size) return nullptr;
  return SPA_POD_BODY_CONST(value);
}

// Copies an R, G, B, X picture into `out` as B, G, R, X in one pass: bytes 0 and 2 of every whole 4-byte group
// change places, a trailing part group is copied as it is. `out` keeps its capacity from frame to frame.
void copy_swapped(const std::uint8_t* src, std::size_t length, std::vector<std::uint8_t>& out) {
  out.resize(length);
  std::uint8_t* dst = out.data();
  const std::size_t whole = length / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    std::uint32_t v;
    std::memcpy(&v, src + i, 4);
    v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
    std::memcpy(dst + i, &v, 4);
  }
  std::memcpy(dst + whole, src + whole, length - whole);
}

std::uint64_t whole_us_since(util::Clock::time_point start, util::Clock::time_point end) {
  if (end <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}

// The callbacks' user data. All three callbacks run on the thread loop's thread, one at a time; `mu` guards
// the format, the last frame and the scratch buffer, and is held through the conversion and the sink call.
struct PwStreamState {
  std::chrono::nanoseconds min_interval{};
  const PipeWireLibrary* library = nullptr;
  FrameSink sink;
  std::shared_ptr<ErrorSlot> error;
  pw_stream* stream = nullptr;
  std::uint32_t max_width = 0;
  const util::Clock* clock = nullptr;
  std::mutex mu;
  std::optional<PwFormat> format;
  std::optional<util::Clock::time_point> last_frame;
  std::vector<std::uint8_t> swap_buffer;
};

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  if (state != PW_STREAM_STATE_ERROR) return;
  auto& s = *static_cast<PwStreamState*>(data);
  std::string message = error != nullptr ? util::utf8_lossy(error) : std::string("PipeWire");
  log::warn(kLogTarget, "PipeWire: strumien: {}", message);
  s.error->set(std::move(message));
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || param == nullptr) return;
  auto& s = *static_cast<PwStreamState*>(data);
  const std::optional<PwFormat> format = pw_parse_format(param);
  if (format)
    log::info(kLogTarget, "PipeWire: format {} {}x{}", format->format, format->width, format->height);
  else
    log::info(kLogTarget, "PipeWire: format brak");
  {
    std::lock_guard lock(s.mu);
    s.format = format;
  }
  const std::vector<std::uint8_t> answer = spa_buffers_pod();
  const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(answer.data())};
  s.library->stream_update_params(s.stream, params, 1);
}

PwBufferFacts buffer_facts(const pw_buffer* b) {
  PwBufferFacts facts;
  const spa_buffer* buf = b->buffer;
  if (buf == nullptr || buf->n_datas == 0 || buf->datas == nullptr) return facts;
  facts.planes = buf->n_datas;
  const spa_data& d = buf->datas[0];
  facts.data = d.data != nullptr;
  facts.max_size = d.maxsize;
  if (d.chunk != nullptr) {
    facts.chunk = true;
    facts.chunk_offset = d.chunk->offset;
    facts.chunk_size = d.chunk->size;
    facts.chunk_stride = d.chunk->stride;
  }
  return facts;
}

void convert(PwStreamState& s, const std::uint8_t* picture, const PwPicture& p, util::Clock::time_point start) {
  const auto length = static_cast<std::size_t>(p.length);
  BgrxImage image{std::span(picture, length), static_cast<std::size_t>(p.stride), p.width, p.height};
  if (p.swap_rb) {
    copy_swapped(picture, length, s.swap_buffer);
    image.bytes = s.swap_buffer;
  }
  I420Frame frame = video_to_i420(image, p.out_width, p.out_height);
  capture_convert_us.fetch_add(whole_us_since(start, s.clock->now()));
  (*s.sink)(std::move(frame));
  s.last_frame = start;
}

void on_process(void* data) {
  auto& s = *static_cast<PwStreamState*>(data);
  pw_buffer* b = s.library->stream_dequeue_buffer(s.stream);
  if (b == nullptr) return;
  const util::Clock::time_point start = s.clock->now();
  try {
    std::lock_guard lock(s.mu);
    const PwBufferFacts facts = buffer_facts(b);
    const PwDecision decision = pw_buffer_decision(facts, s.format, s.last_frame, start, s.min_interval, s.max_width);
    if (decision.verdict == PwVerdict::convert) {
      const auto* plane = static_cast<const std::uint8_t*>(b->buffer->datas[0].data);
      convert(s, plane + decision.picture.offset, decision.picture, start);
    }
  } catch (const std::exception& e) {
    // Nothing may unwind into PipeWire's loop; the buffer goes back and the next one is tried.
    log::warn(kLogTarget, "PipeWire: klatka pominieta: {}", e.what());
  }
  s.library->stream_queue_buffer(s.stream, b);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = 0;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  return events;
}();

// A running capture; its destructor is the teardown. Members go in reverse order after it: the callbacks'
// state, the listener, the error slot, and the caller's keep-alive last.
struct PwCapture {
  const PipeWireLibrary* library = nullptr;
  std::shared_ptr<void> keepalive;
  std::shared_ptr<ErrorSlot> error;
  pw_thread_loop* thread_loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  std::unique_ptr<spa_hook> listener;
  std::unique_ptr<PwStreamState> state;

  PwCapture() = default;
  PwCapture(const PwCapture&) = delete;
  PwCapture& operator=(const PwCapture&) = delete;
  ~PwCapture() {
    if (thread_loop == nullptr) return;
    library->thread_loop_lock(thread_loop);
    if (state && state->stream != nullptr) library->stream_destroy(state->stream);
    if (core != nullptr) library->core_disconnect(core);
    library->thread_loop_unlock(thread_loop);
    shut_loop();
  }
  // Past the start of the loop, with the lock held: what every later failure undoes.
  void abandon_locked() {
    library->thread_loop_unlock(thread_loop);
    shut_loop();
  }
  void shut_loop() {
    library->thread_loop_stop(thread_loop);
    if (context != nullptr) library->context_destroy(context);
    library->thread_loop_destroy(thread_loop);
    thread_loop = nullptr;
  }
};

}  // namespace

std::chrono::nanoseconds pw_min_interval(std::uint32_t fps) {
  const std::uint64_t rate = fps == 0 ? 1 : fps;
  return std::chrono::nanoseconds((900'000'000ULL + rate / 2) / rate);
}

std::vector<std::uint8_t> spa_format_pod(std::uint32_t fps) {
  PodBuilder pb;
  spa_pod_builder* b = pb.get();
  spa_pod_frame object{}, choice{};
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
  for (std::uint32_t f : {kPwFormatBGRx, kPwFormatBGRx, kPwFormatBGRA, kPwFormatRGBx, kPwFormatRGBA})
    spa_pod_builder_id(b, f);
  spa_pod_builder_pop(b, &choice);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(b, 1920, 1080);
  spa_pod_builder_rectangle(b, 1, 1);
  spa_pod_builder_rectangle(b, 16384, 16384);
  spa_pod_builder_pop(b, &choice);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(b, fps, 1);
  spa_pod_builder_fraction(b, 0, 1);
  spa_pod_builder_fraction(b, 240, 1);
  spa_pod_builder_pop(b, &choice);
  return pb.bytes(static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object)));
}

std::vector<std::uint8_t> spa_buffers_pod() {
  PodBuilder pb;
  spa_pod_builder* b = pb.get();
  spa_pod_frame object{};
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_dataType, 0);
  spa_pod_builder_int(b, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
  return pb.bytes(static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object)));
}

std::optional<PwFormat> pw_parse_format(const spa_pod* param) {
  if (param == nullptr || !spa_pod_is_object(param)) return std::nullopt;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  std::optional<std::uint32_t> format;
  std::optional<spa_rectangle> size;
  const spa_pod_prop* prop = nullptr;
  SPA_POD_OBJECT_FOREACH(object, prop) {
    if (prop->key == SPA_FORMAT_VIDEO_format) {
      const void* v = prop_value(prop, SPA_TYPE_Id, sizeof(std::uint32_t));
      format = v != nullptr ? std::optional(*static_cast<const std::uint32_t*>(v)) : std::nullopt;
    } else if (prop->key == SPA_FORMAT_VIDEO_size) {
      const void* v = prop_value(prop, SPA_TYPE_Rectangle, sizeof(spa_rectangle));
      size = v != nullptr ? std::optional(*static_cast<const spa_rectangle*>(v)) : std::nullopt;
    }
  }
  if (!format || !size) return std::nullopt;
  return PwFormat{*format, size->width, size->height};
}

PwDecision pw_buffer_decision(const PwBufferFacts& facts, const std::optional<PwFormat>& format,
                              std::optional<util::Clock::time_point> last_frame, util::Clock::time_point now,
                              std::chrono::nanoseconds min_interval, std::uint32_t max_width) {
  if (last_frame) {
    const auto elapsed = now > *last_frame ? now - *last_frame : util::Clock::duration::zero();
    if (elapsed < min_interval) return {PwVerdict::paced, {}};
  }
  if (facts.planes == 0 || !facts.data || !facts.chunk || !format) return {};
  PwPicture p;
  p.width = format->width;
  p.height = format->height;
  // A picture without pixels has nothing to convert.
  if (p.width == 0 || p.height == 0) return {};
  const std::uint64_t row = std::uint64_t{p.width} * 4;
  p.stride = facts.chunk_stride > 0 ? static_cast<std::uint64_t>(facts.chunk_stride) : row;
  // Rows shorter than the width would make the conversion read past the plane.
  if (p.stride < row) return {};
  p.length = p.stride * p.height;
  if (facts.chunk_size == 0 && p.length != 0) return {};
  p.offset = facts.chunk_offset;
  if (p.offset + p.length > facts.max_size) return {};
  std::tie(p.out_width, p.out_height) = capture_output_size(p.width, p.height, max_width);
  p.swap_rb = format->format == kPwFormatRGBx || format->format == kPwFormatRGBA;
  return {PwVerdict::convert, p};
}

Result<CaptureHandle> pw_capture_start(int fd, std::uint32_t node_id, std::uint32_t fps, std::uint32_t max_width,
                                       FrameSink sink, std::shared_ptr<void> keepalive, PwCaptureOptions options) {
  util::UniqueFd remote(fd);
  const PipeWireLibrary* lib = options.library ? options.library() : pipewire_library();
  if (lib == nullptr) return fail("brak biblioteki PipeWire");

  auto cap = std::make_unique<PwCapture>();
  cap->library = lib;
  cap->keepalive = std::move(keepalive);
  cap->error = std::make_shared<ErrorSlot>();
  pw_thread_loop* loop = lib->thread_loop_new(kName, nullptr);
  if (loop == nullptr) return fail("pw_thread_loop_new");
  pw_context* context = lib->context_new(lib->thread_loop_get_loop(loop), nullptr, 0);
  if (context == nullptr) {
    lib->thread_loop_destroy(loop);
    return fail("pw_context_new");
  }
  if (lib->thread_loop_start(loop) < 0) {
    lib->context_destroy(context);
    lib->thread_loop_destroy(loop);
    return fail("pw_thread_loop_start");
  }
  cap->thread_loop = loop;
  cap->context = context;
  lib->thread_loop_lock(loop);
  // From here on the descriptor is PipeWire's: it closes it on disconnect or on a failed connect.
  cap->core = lib->context_connect_fd(context, remote.release(), nullptr, 0);
  if (cap->core == nullptr) {
    cap->abandon_locked();
    return fail("pw_context_connect_fd");
  }
  pw_properties* props = lib->properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr);
  pw_stream* stream = lib->stream_new(cap->core, kName, props);
  if (stream == nullptr) {
    cap->abandon_locked();
    return fail("pw_stream_new");
  }
  cap->state = std::make_unique<PwStreamState>();
  PwStreamState& state = *cap->state;
  state.min_interval = pw_min_interval(fps);
  state.library = lib;
  state.sink = std::move(sink);
  state.error = cap->error;
  state.stream = stream;
  state.max_width = max_width;
  state.clock = options.clock != nullptr ? options.clock : &util::system_clock();
  cap->listener = std::make_unique<spa_hook>();
  lib->stream_add_listener(stream, cap->listener.get(), &kStreamEvents, &state);

  const std::vector<std::uint8_t> offer = spa_format_pod(fps);
  const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(offer.data())};
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (lib->stream_connect(stream, PW_DIRECTION_INPUT, node_id, flags, params, 1) < 0) {
    lib->stream_destroy(stream);
    cap->state.reset();
    cap->listener.reset();
    cap->abandon_locked();
    return fail("pw_stream_connect");
  }
  lib->thread_loop_unlock(loop);

  auto errors = cap->error;
  return CaptureHandle(std::move(errors),
                       [cap = std::shared_ptr<PwCapture>(std::move(cap))]() mutable { cap.reset(); });
}

}  // namespace pontra::capture
