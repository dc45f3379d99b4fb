// The Wayland clipboard service over the wlr data-control protocol: its own display connection and one thread
// "krv-clipboard". Calls queue a job (an eventfd wakes the thread) and wait. The thread tracks the compositor's
// current selection offer, serves what it owns through pipes until its source is cancelled, and counts selection
// changes.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/platform/clipboard/owned.hpp"
#include "engine/platform/clipboard/service_thread.hpp"
#include "engine/platform/clipboard/wl_protocol.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::platform::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};
constexpr const char* kPng = "image/png";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";
constexpr const char* kHint = "x-kde-passwordManagerHint";

struct OfferState {
  std::vector<std::string> mime_types;
  bool has(std::string_view mime) const {
    return std::find(mime_types.begin(), mime_types.end(), mime) != mime_types.end();
  }
};

// A paste in progress: our data written into a reader's pipe.
struct WlOutgoing {
  util::UniqueFd fd;
  Bytes data;
  std::size_t offset = 0;
  Clock::time_point last;
};

// What the service owns, with the bytes it offers by MIME type.
struct WlOwned {
  Owned held;
  std::vector<std::pair<std::string, Bytes>> offers;
};

class WlService final : public Service {
 public:
  explicit WlService(Limits limits) : limits_(limits) {}
  ~WlService() override;

  ClipResult<void> start(const char* display);

  ClipResult<std::string> text() override;
  ClipResult<Picture> picture() override;
  ClipResult<std::vector<std::string>> file_uris() override;
  ClipResult<bool> concealed() override;
  std::uint64_t sequence() override;
  ClipResult<void> set_text(std::string text) override;
  ClipResult<void> set_picture(const Picture& picture) override;
  ClipResult<void> set_files(const std::vector<std::filesystem::path>& paths) override;
  bool alive() const override { return !worker_.broken(); }

 private:
  template <class T>
  ClipResult<T> call(std::function<ClipResult<T>()> fn) {
    return worker_.call<T>(std::move(fn));
  }
  void run();
  void pump_outgoing();
  ClipResult<std::string> receive(const char* mime, std::size_t limit);
  ClipResult<void> take(WlOwned owned);
  void drop_offer(wl_proxy* offer);

  // Protocol callbacks; `data` is the service (or, for an offer, its state).
 public:
  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version);
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static void on_data_offer(void* data, wl_proxy* device, wl_proxy* offer);
  static void on_selection(void* data, wl_proxy* device, wl_proxy* offer);
  static void on_finished(void* data, wl_proxy* device);
  static void on_primary(void* data, wl_proxy* device, wl_proxy* offer);
  static void on_mime(void* data, wl_proxy* offer, const char* mime);
  static void on_send(void* data, wl_proxy* source, const char* mime, int fd);
  static void on_cancelled(void* data, wl_proxy* source);

 private:
  Limits limits_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* device_ = nullptr;
  ServiceThread worker_;
  std::atomic<std::uint64_t> sequence_{0};

  // Thread-owned state.
  wl_proxy* selection_ = nullptr;  // the current selection's offer, when another client owns it
  wl_proxy* source_ = nullptr;     // our source while it is the selection
  WlOwned owned_;
  std::vector<WlOutgoing> outgoing_;
};

const wl_registry_listener kRegistryListener = {WlService::on_global, WlService::on_global_remove};

void WlService::on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version) {
  auto* self = static_cast<WlService*>(data);
  if (std::strcmp(interface, "wl_seat") == 0 && self->seat_ == nullptr) {
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, wlr::manager_interface.name) == 0 && self->manager_ == nullptr) {
    self->manager_ = static_cast<wl_proxy*>(
        wl_registry_bind(registry, name, &wlr::manager_interface, std::min<std::uint32_t>(version, 2)));
  }
}

const wlr::DeviceListener kDeviceListener = {WlService::on_data_offer, WlService::on_selection, WlService::on_finished,
                                             WlService::on_primary};
const wlr::OfferListener kOfferListener = {WlService::on_mime};
const wlr::SourceListener kSourceListener = {WlService::on_send, WlService::on_cancelled};

void WlService::on_data_offer(void*, wl_proxy*, wl_proxy* offer) {
  wl_proxy_add_listener(offer, reinterpret_cast<void (**)(void)>(const_cast<wlr::OfferListener*>(&kOfferListener)),
                        new OfferState);
}

void WlService::drop_offer(wl_proxy* offer) {
  if (offer == nullptr) return;
  delete static_cast<OfferState*>(wl_proxy_get_user_data(offer));
  wl_proxy_marshal_flags(offer, wlr::offer_destroy, nullptr, wl_proxy_get_version(offer), WL_MARSHAL_FLAG_DESTROY);
}

void WlService::on_selection(void* data, wl_proxy*, wl_proxy* offer) {
  auto* self = static_cast<WlService*>(data);
  if (self->selection_ != offer) self->drop_offer(self->selection_);
  self->selection_ = offer;
  ++self->sequence_;
}

void WlService::on_finished(void* data, wl_proxy*) { static_cast<WlService*>(data)->worker_.set_broken(); }

void WlService::on_primary(void* data, wl_proxy*, wl_proxy* offer) {
  auto* self = static_cast<WlService*>(data);
  if (offer != nullptr && offer != self->selection_) self->drop_offer(offer);  // the primary selection is unused
}

void WlService::on_mime(void* data, wl_proxy*, const char* mime) {
  static_cast<OfferState*>(data)->mime_types.emplace_back(mime);
}

void WlService::on_send(void* data, wl_proxy* source, const char* mime, int fd) {
  auto* self = static_cast<WlService*>(data);
  util::UniqueFd pipe(fd);
  if (source != self->source_) return;
  const auto offer = std::find_if(self->owned_.offers.begin(), self->owned_.offers.end(),
                                  [&](const auto& o) { return o.first == mime; });
  if (offer == self->owned_.offers.end()) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  self->outgoing_.push_back(WlOutgoing{std::move(pipe), offer->second, 0, Clock::now()});
}

void WlService::on_cancelled(void* data, wl_proxy* source) {
  auto* self = static_cast<WlService*>(data);
  if (source == self->source_) {
    self->source_ = nullptr;
    self->owned_ = {};
  }
  wl_proxy_marshal_flags(source, wlr::source_destroy, nullptr, wl_proxy_get_version(source), WL_MARSHAL_FLAG_DESTROY);
}

WlService::~WlService() {
  worker_.stop_and_join();
  if (display_ != nullptr) {
    drop_offer(selection_);
    if (source_ != nullptr) wl_proxy_destroy(source_);
    if (device_ != nullptr) wl_proxy_destroy(device_);
    if (manager_ != nullptr) wl_proxy_destroy(manager_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }
}

ClipResult<void> WlService::start(const char* display) {
  display_ = wl_display_connect(display);
  if (display_ == nullptr) return clip_fail(FailKind::no_display, "cannot connect to the Wayland compositor");
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  if (wl_display_roundtrip(display_) < 0) return clip_fail(FailKind::no_display, "Wayland compositor lost");
  if (manager_ == nullptr) return clip_fail(FailKind::no_display, "compositor offers no data-control");
  if (seat_ == nullptr) return clip_fail(FailKind::no_display, "compositor offers no seat");
  device_ = wl_proxy_marshal_flags(manager_, wlr::manager_get_data_device, &wlr::device_interface,
                                   wl_proxy_get_version(manager_), 0, nullptr, seat_);
  wl_proxy_add_listener(device_, reinterpret_cast<void (**)(void)>(const_cast<wlr::DeviceListener*>(&kDeviceListener)),
                        this);
  if (wl_display_roundtrip(display_) < 0) return clip_fail(FailKind::no_display, "Wayland compositor lost");
  return worker_.start([this] { run(); });
}

void WlService::pump_outgoing() {
  const auto now = Clock::now();
  for (std::size_t i = outgoing_.size(); i-- > 0;) {
    WlOutgoing& out = outgoing_[i];
    bool done = false;
    while (out.offset < out.data->size()) {
      const ssize_t n = ::write(out.fd.get(), out.data->data() + out.offset, out.data->size() - out.offset);
      if (n > 0) {
        out.offset += static_cast<std::size_t>(n);
        out.last = now;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      done = true;  // the reader went away
      break;
    }
    if (done || out.offset >= out.data->size() || now - out.last >= limits_.incr_idle) {
      outgoing_.erase(outgoing_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void WlService::run() {
  const int wfd = wl_display_get_fd(display_);
  for (;;) {
    auto [jobs, stop] = worker_.take();
    for (auto& job : jobs) job();
    if (stop) return;
    while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
    wl_display_flush(display_);
    std::vector<pollfd> fds = {{wfd, POLLIN, 0}, {worker_.wake_fd(), POLLIN, 0}};
    for (const WlOutgoing& out : outgoing_) fds.push_back({out.fd.get(), POLLOUT, 0});
    const int timeout = outgoing_.empty() ? -1 : 100;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      if (wl_display_read_events(display_) < 0) worker_.set_broken();
    } else {
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) worker_.set_broken();
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) worker_.clear_wake();
    pump_outgoing();
    if (worker_.broken()) {
      for (auto& job : worker_.close()) job();  // each fails fast on the broken connection
      return;
    }
  }
}

ClipResult<std::string> WlService::receive(const char* mime, std::size_t limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return clip_fail(FailKind::other, std::string("pipe: ") + std::strerror(errno));
  util::UniqueFd read_end(fds[0]);
  {
    util::UniqueFd write_end(fds[1]);
    wl_proxy_marshal_flags(selection_, wlr::offer_receive, nullptr, wl_proxy_get_version(selection_), 0, mime,
                           write_end.get());
    if (wl_display_flush(display_) < 0) return clip_fail(FailKind::no_display, "Wayland compositor lost");
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    pollfd fd{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(limits_.answer.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return clip_fail(FailKind::no_answer, "clipboard owner did not answer");
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return clip_fail(FailKind::other, std::string("read: ") + std::strerror(errno));
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      return clip_fail(FailKind::conversion, "clipboard content too large");
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

ClipResult<void> WlService::take(WlOwned owned) {
  wl_proxy* source = wl_proxy_marshal_flags(manager_, wlr::manager_create_data_source, &wlr::source_interface,
                                            wl_proxy_get_version(manager_), 0, nullptr);
  if (source == nullptr) return clip_fail(FailKind::other, "data source not created");
  wl_proxy_add_listener(source, reinterpret_cast<void (**)(void)>(const_cast<wlr::SourceListener*>(&kSourceListener)),
                        this);
  for (const auto& offer : owned.offers) {
    wl_proxy_marshal_flags(source, wlr::source_offer, nullptr, wl_proxy_get_version(source), 0, offer.first.c_str());
  }
  wl_proxy_marshal_flags(device_, wlr::device_set_selection, nullptr, wl_proxy_get_version(device_), 0, source);
  if (source_ != nullptr) {
    wl_proxy_marshal_flags(source_, wlr::source_destroy, nullptr, wl_proxy_get_version(source_),
                           WL_MARSHAL_FLAG_DESTROY);
  }
  source_ = source;
  owned_ = std::move(owned);
  if (wl_display_roundtrip(display_) < 0) return clip_fail(FailKind::no_display, "Wayland compositor lost");
  if (source_ != source) return clip_fail(FailKind::other, "clipboard ownership refused");
  return {};
}

ClipResult<std::string> WlService::text() {
  return call<std::string>([this]() -> ClipResult<std::string> {
    if (source_ != nullptr) return owned_.held.own_text();
    if (selection_ == nullptr) return clip_fail(FailKind::unavailable, "clipboard has no owner");
    const auto* state = static_cast<const OfferState*>(wl_proxy_get_user_data(selection_));
    for (const char* mime : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) {
      if (!state->has(mime)) continue;
      auto data = receive(mime, limits_.text_bytes);
      if (!data) return data;
      return util::utf8_lossy(*data);
    }
    return clip_fail(FailKind::conversion, "clipboard holds no text");
  });
}

ClipResult<Picture> WlService::picture() {
  return call<Picture>([this]() -> ClipResult<Picture> {
    if (source_ != nullptr) return owned_.held.own_picture();
    if (selection_ == nullptr) return clip_fail(FailKind::unavailable, "clipboard has no owner");
    if (!static_cast<const OfferState*>(wl_proxy_get_user_data(selection_))->has(kPng)) {
      return clip_fail(FailKind::conversion, "clipboard holds no picture");
    }
    auto data = receive(kPng, limits_.picture_bytes);
    if (!data) return Unexpected<Failure>(data.error());
    return picture_from_png(*data);
  });
}

ClipResult<std::vector<std::string>> WlService::file_uris() {
  return call<std::vector<std::string>>([this]() -> ClipResult<std::vector<std::string>> {
    if (source_ != nullptr) return owned_.held.own_uris();
    if (selection_ == nullptr) return clip_fail(FailKind::unavailable, "clipboard has no owner");
    const auto* state = static_cast<const OfferState*>(wl_proxy_get_user_data(selection_));
    if (state->has(kUriList)) {
      auto list = receive(kUriList, limits_.text_bytes);
      if (!list) return Unexpected<Failure>(list.error());
      return parse_uri_list(*list);
    }
    if (state->has(kGnomeFiles)) {
      auto copied = receive(kGnomeFiles, limits_.text_bytes);
      if (!copied) return Unexpected<Failure>(copied.error());
      return parse_gnome_copied_files(*copied);
    }
    return clip_fail(FailKind::conversion, "clipboard holds no files");
  });
}

ClipResult<bool> WlService::concealed() {
  return call<bool>([this]() -> ClipResult<bool> {
    if (source_ != nullptr || selection_ == nullptr) return false;
    return static_cast<const OfferState*>(wl_proxy_get_user_data(selection_))->has(kHint);
  });
}

std::uint64_t WlService::sequence() {
  auto counted = call<std::uint64_t>([this]() -> ClipResult<std::uint64_t> {
    wl_display_roundtrip(display_);
    return sequence_.load();
  });
  return counted ? *counted : sequence_.load();
}

ClipResult<void> WlService::set_text(std::string text) {
  text = util::utf8_lossy(text);
  return call<void>([this, text = std::move(text)]() -> ClipResult<void> {
    auto utf8 = std::make_shared<const std::string>(text);
    WlOwned owned{{text, {}, {}}, {}};
    for (const char* mime : kTextTypes) owned.offers.emplace_back(mime, utf8);
    return take(std::move(owned));
  });
}

ClipResult<void> WlService::set_picture(const Picture& picture) {
  auto png = png_bytes(picture);
  if (!png) return Unexpected<Failure>(png.error());
  return call<void>([this, data = std::move(*png), picture]() -> ClipResult<void> {
    return take(WlOwned{{{}, picture, {}}, {{kPng, data}}});
  });
}

ClipResult<void> WlService::set_files(const std::vector<std::filesystem::path>& paths) {
  return call<void>([this, files = file_offer(paths)]() -> ClipResult<void> {
    return take(WlOwned{{{}, {}, files.uris}, {{kUriList, files.uri_list}, {kGnomeFiles, files.gnome_files}}});
  });
}

}  // namespace

ClipResult<std::unique_ptr<Service>> open_wl_service(const char* display, const Limits& limits) {
  const char* name = display != nullptr ? display : std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return clip_fail(FailKind::no_display, "no Wayland display");
  auto service = std::make_unique<WlService>(limits);
  if (auto started = service->start(name); !started) return Unexpected<Failure>(started.error());
  return std::unique_ptr<Service>(std::move(service));
}

}  // namespace pontra::platform::clipboard
