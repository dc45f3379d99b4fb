// The X11 clipboard service: its own connection and one thread "krv-clipboard" with a hidden window. Calls from any
// thread queue a job (an eventfd wakes the thread) and wait for it. The thread serves what it owns until another
// client takes the selection, sends large offers by INCR, and counts the owner changes XFixes reports.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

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

#include "engine/capture/x11_reply.hpp"
#include "engine/capture/x11_state.hpp"
#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/platform/clipboard/owned.hpp"
#include "engine/platform/clipboard/service_thread.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::platform::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

struct FreeEvent {
  void operator()(xcb_generic_event_t* e) const { std::free(e); }
};
using Event = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

std::string latin1_from_utf8(std::string_view text) {
  std::string out;
  for (const char32_t c : util::utf8_code_points(text)) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

std::string utf8_from_latin1(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct Atoms {
  xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, multiple = 0, save_targets = 0, incr = 0, atom_pair = 0;
  xcb_atom_t utf8 = 0, text_plain_utf8 = 0, text_plain = 0, text = 0, png = 0, uri_list = 0, gnome_files = 0;
  xcb_atom_t null_type = 0, manager = 0, read_property = 0, time_property = 0, krv_targets = 0, hint = 0;
};

struct Offer {
  xcb_atom_t target;
  xcb_atom_t type;
  Bytes data;
};

// An offer going to one requestor in INCR chunks.
struct Outgoing {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  Bytes data;
  std::size_t offset = 0;
  Clock::time_point last;
};

class X11Service final : public Service {
 public:
  X11Service(capture::X11Connection connection, Limits limits) : conn_(std::move(connection)), limits_(limits) {}
  ~X11Service() override;

  ClipResult<void> start();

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
  xcb_connection_t* c() const { return conn_.get(); }
  // Runs `fn` on the service thread and gives its result.
  template <class T>
  ClipResult<T> call(std::function<ClipResult<T>()> fn) {
    return worker_.call<T>(std::move(fn));
  }

  void run();
  Event next_event(Clock::time_point deadline);
  template <class Pred>
  Event wait_for(Pred pred, Clock::time_point deadline);
  void handle(const xcb_generic_event_t* event);
  void serve(const xcb_selection_request_event_t* request);
  bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
  void send_chunk(Outgoing& out);
  void expire_outgoing();
  void drop_outgoing(std::size_t index);

  ClipResult<std::string> read_target(xcb_atom_t target, xcb_atom_t property, std::size_t limit);
  // The targets the owner lists.
  ClipResult<std::vector<xcb_atom_t>> owner_targets();
  ClipResult<xcb_timestamp_t> server_time();
  ClipResult<void> take(Owned owned, std::vector<Offer> offers);
  void save_to_manager();

  capture::X11Connection conn_;
  Limits limits_;
  Atoms atoms_;
  xcb_window_t window_ = 0;
  std::uint8_t xfixes_event_ = 0;
  bool has_xfixes_ = false;
  ServiceThread worker_;
  std::atomic<std::uint64_t> sequence_{0};

  // Thread-owned state.
  bool owner_ = false;
  xcb_timestamp_t own_time_ = 0;
  Owned owned_;
  std::vector<Offer> offers_;
  std::vector<Outgoing> outgoing_;
};

X11Service::~X11Service() {
  worker_.stop_and_join([this] { save_to_manager(); });
  if (window_ != 0 && !worker_.broken()) {
    xcb_destroy_window(c(), window_);
    xcb_flush(c());
  }
}

ClipResult<void> X11Service::start() {
  struct Name {
    xcb_atom_t* atom;
    const char* name;
  };
  const Name names[] = {
      {&atoms_.clipboard, "CLIPBOARD"},
      {&atoms_.targets, "TARGETS"},
      {&atoms_.timestamp, "TIMESTAMP"},
      {&atoms_.multiple, "MULTIPLE"},
      {&atoms_.save_targets, "SAVE_TARGETS"},
      {&atoms_.incr, "INCR"},
      {&atoms_.atom_pair, "ATOM_PAIR"},
      {&atoms_.utf8, "UTF8_STRING"},
      {&atoms_.text_plain_utf8, "text/plain;charset=utf-8"},
      {&atoms_.text_plain, "text/plain"},
      {&atoms_.text, "TEXT"},
      {&atoms_.png, "image/png"},
      {&atoms_.uri_list, "text/uri-list"},
      {&atoms_.gnome_files, "x-special/gnome-copied-files"},
      {&atoms_.null_type, "NULL"},
      {&atoms_.manager, "CLIPBOARD_MANAGER"},
      {&atoms_.read_property, "KRV_SELECTION"},
      {&atoms_.time_property, "KRV_TIME"},
      {&atoms_.krv_targets, "KRV_TARGETS"},
      {&atoms_.hint, "x-kde-passwordManagerHint"},
  };
  for (const Name& n : names) {
    const auto atom = capture::x11_intern_atom(c(), n.name);
    if (!atom) return clip_fail(FailKind::no_display, "X11 atoms unavailable");
    *n.atom = *atom;
  }

  window_ = xcb_generate_id(c());
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  const xcb_void_cookie_t created =
      xcb_create_window_checked(c(), 0, window_, conn_.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  if (!capture::x11_request_ok(c(), created.sequence, Clock::now() + capture::kX11ReplyLimit)) {
    window_ = 0;
    return clip_fail(FailKind::no_display, "clipboard window not created");
  }

  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c(), &xcb_xfixes_id);
  if (ext != nullptr && ext->present != 0) {
    capture::X11Reply<xcb_xfixes_query_version_reply_t> version(
        capture::x11_reply<xcb_xfixes_query_version_reply_t>(c(), xcb_xfixes_query_version(c(), 5, 0)));
    if (version) {
      has_xfixes_ = true;
      xfixes_event_ = ext->first_event;
      xcb_xfixes_select_selection_input(c(), window_, atoms_.clipboard,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
  }
  xcb_flush(c());

  return worker_.start([this] { run(); });
}

void X11Service::run() {
  const int xfd = xcb_get_file_descriptor(c());
  for (;;) {
    // Events read while waiting for replies sit in the client's queue: take them before polling.
    while (Event event{xcb_poll_for_event(c())}) handle(event.get());
    if (xcb_connection_has_error(c()) != 0) {
      for (auto& job : worker_.close()) job();
      return;
    }
    auto [jobs, stop] = worker_.take();
    for (auto& job : jobs) job();
    if (stop) return;
    if (!jobs.empty()) continue;
    expire_outgoing();
    int timeout = -1;
    if (!outgoing_.empty()) {
      const auto soonest = std::min_element(outgoing_.begin(), outgoing_.end(),
                                            [](const Outgoing& a, const Outgoing& b) { return a.last < b.last; });
      const auto left = soonest->last + limits_.incr_idle - Clock::now();
      timeout = static_cast<int>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {worker_.wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN) != 0) worker_.clear_wake();
  }
}

Event X11Service::next_event(Clock::time_point deadline) {
  const int xfd = xcb_get_file_descriptor(c());
  for (;;) {
    if (Event event{xcb_poll_for_event(c())}) return event;
    if (xcb_connection_has_error(c()) != 0) return nullptr;
    expire_outgoing();
    const auto now = Clock::now();
    if (now >= deadline) return nullptr;
    auto until = deadline;
    for (const Outgoing& out : outgoing_) until = std::min(until, out.last + limits_.incr_idle);
    const auto wait = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    pollfd fd{xfd, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(wait));
  }
}

template <class Pred>
Event X11Service::wait_for(Pred pred, Clock::time_point deadline) {
  while (Event event = next_event(deadline)) {
    if (pred(event.get())) return event;
    handle(event.get());
  }
  return nullptr;
}

void X11Service::handle(const xcb_generic_event_t* event) {
  const std::uint8_t type = event->response_type & 0x7f;
  if (has_xfixes_ && type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
    const auto* e = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (e->selection == atoms_.clipboard) ++sequence_;
    return;
  }
  switch (type) {
    case XCB_SELECTION_REQUEST:
      serve(reinterpret_cast<const xcb_selection_request_event_t*>(event));
      break;
    case XCB_SELECTION_CLEAR: {
      const auto* e = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
      if (e->selection == atoms_.clipboard && e->owner == window_) {
        owner_ = false;
        owned_ = {};
        offers_.clear();
      }
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (e->state != XCB_PROPERTY_DELETE) break;
      for (std::size_t i = 0; i < outgoing_.size(); ++i) {
        if (outgoing_[i].requestor == e->window && outgoing_[i].property == e->atom) {
          if (outgoing_[i].offset > outgoing_[i].data->size()) {
            drop_outgoing(i);  // the closing empty chunk was taken
          } else {
            send_chunk(outgoing_[i]);
          }
          break;
        }
      }
      break;
    }
    default:
      break;
  }
}

void X11Service::serve(const xcb_selection_request_event_t* request) {
  const xcb_atom_t property = request->property == XCB_ATOM_NONE ? request->target : request->property;
  bool ok = false;
  const bool ours = owner_ && request->selection == atoms_.clipboard &&
                    (request->time == XCB_CURRENT_TIME || request->time >= own_time_);
  if (ours && request->target == atoms_.multiple) {
    if (request->property != XCB_ATOM_NONE) {
      capture::X11Reply<xcb_get_property_reply_t> reply(capture::x11_reply<xcb_get_property_reply_t>(
          c(), xcb_get_property(c(), 0, request->requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024)));
      if (reply && reply->format == 32) {
        const auto* raw = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        std::vector<xcb_atom_t> pairs(raw, raw + xcb_get_property_value_length(reply.get()) / 4);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
          if (pairs[i] == atoms_.multiple || !convert(request->requestor, pairs[i], pairs[i + 1])) {
            pairs[i + 1] = XCB_ATOM_NONE;
          }
        }
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request->requestor, property, reply->type, 32,
                            static_cast<std::uint32_t>(pairs.size()), pairs.data());
        ok = true;
      }
    }
  } else if (ours) {
    ok = convert(request->requestor, request->target, property);
  }
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request->time;
  notify.requestor = request->requestor;
  notify.selection = request->selection;
  notify.target = request->target;
  notify.property = ok ? property : xcb_atom_t{XCB_ATOM_NONE};
  char buffer[32] = {};
  std::memcpy(buffer, &notify, sizeof notify);
  xcb_send_event(c(), 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, buffer);
  xcb_flush(c());
}

bool X11Service::convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
  if (target == atoms_.targets) {
    std::vector<xcb_atom_t> list = {atoms_.targets, atoms_.timestamp, atoms_.multiple, atoms_.save_targets};
    for (const Offer& offer : offers_) list.push_back(offer.target);
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
    return true;
  }
  if (target == atoms_.timestamp) {
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &own_time_);
    return true;
  }
  if (target == atoms_.save_targets) {
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, requestor, property, atoms_.null_type, 32, 0, nullptr);
    return true;
  }
  const auto offer = std::find_if(offers_.begin(), offers_.end(), [&](const Offer& o) { return o.target == target; });
  if (offer == offers_.end()) return false;
  if (offer->data->size() > limits_.incr_above) {
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c(), requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(offer->data->size(), UINT32_MAX));
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    outgoing_.push_back(Outgoing{requestor, property, offer->type, offer->data, 0, Clock::now()});
    return true;
  }
  xcb_change_property(c(), XCB_PROP_MODE_REPLACE, requestor, property, offer->type, 8,
                      static_cast<std::uint32_t>(offer->data->size()), offer->data->data());
  return true;
}

void X11Service::send_chunk(Outgoing& out) {
  const std::size_t size = out.data->size();
  const std::size_t n = std::min(limits_.incr_above, size - std::min(out.offset, size));
  xcb_change_property(c(), XCB_PROP_MODE_REPLACE, out.requestor, out.property, out.type, 8,
                      static_cast<std::uint32_t>(n), out.data->data() + out.offset);
  // An empty chunk ends the transfer; the offset then points past the end.
  out.offset += n == 0 ? 1 : n;
  out.last = Clock::now();
  xcb_flush(c());
}

void X11Service::drop_outgoing(std::size_t index) {
  const xcb_window_t requestor = outgoing_[index].requestor;
  outgoing_.erase(outgoing_.begin() + static_cast<std::ptrdiff_t>(index));
  const bool more =
      std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.requestor == requestor; });
  if (!more) {
    const std::uint32_t mask = 0;
    xcb_change_window_attributes(c(), requestor, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c());
  }
}

void X11Service::expire_outgoing() {
  const auto now = Clock::now();
  for (std::size_t i = outgoing_.size(); i-- > 0;) {
    if (now - outgoing_[i].last >= limits_.incr_idle) drop_outgoing(i);
  }
}

ClipResult<std::string> X11Service::read_target(xcb_atom_t target, xcb_atom_t property, std::size_t limit) {
  capture::X11Reply<xcb_get_selection_owner_reply_t> owner(
      capture::x11_reply<xcb_get_selection_owner_reply_t>(c(), xcb_get_selection_owner(c(), atoms_.clipboard)));
  if (!owner) return clip_fail(FailKind::no_display, "X server did not answer");
  if (owner->owner == XCB_WINDOW_NONE) return clip_fail(FailKind::unavailable, "clipboard has no owner");
  xcb_delete_property(c(), window_, property);
  xcb_convert_selection(c(), window_, atoms_.clipboard, target, property, XCB_CURRENT_TIME);
  xcb_flush(c());
  Event notify = wait_for(
      [&](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
        return n->requestor == window_ && n->selection == atoms_.clipboard && n->target == target;
      },
      Clock::now() + limits_.answer);
  if (!notify) return clip_fail(FailKind::no_answer, "clipboard owner did not answer");
  if (reinterpret_cast<const xcb_selection_notify_event_t*>(notify.get())->property == XCB_ATOM_NONE) {
    return clip_fail(FailKind::conversion, "clipboard owner refused the format");
  }
  const auto long_length = static_cast<std::uint32_t>(std::min<std::size_t>(limit / 4 + 1, UINT32_MAX / 4));
  auto fetch = [&] {
    return capture::x11_reply<xcb_get_property_reply_t>(
        c(), xcb_get_property(c(), 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, long_length));
  };
  capture::X11Reply<xcb_get_property_reply_t> reply = fetch();
  if (!reply) return clip_fail(FailKind::no_display, "X server did not answer");
  if (reply->bytes_after != 0) {
    xcb_delete_property(c(), window_, property);
    return clip_fail(FailKind::conversion, "clipboard content too large");
  }
  if (reply->type != atoms_.incr) {
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    std::string data(value, value + xcb_get_property_value_length(reply.get()));
    if (data.size() > limit) return clip_fail(FailKind::conversion, "clipboard content too large");
    return data;
  }
  // INCR: every deletion of the property asks for the next chunk; an empty chunk ends the transfer.
  std::string data;
  for (;;) {
    Event chunk = wait_for(
        [&](const xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
          return p->window == window_ && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
        },
        Clock::now() + limits_.answer);
    if (!chunk) return clip_fail(FailKind::no_answer, "clipboard owner stopped sending");
    reply = fetch();
    if (!reply) return clip_fail(FailKind::no_display, "X server did not answer");
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    if (length == 0 && reply->bytes_after == 0) return data;
    if (reply->bytes_after != 0 || data.size() + length > limit) {
      xcb_delete_property(c(), window_, property);
      xcb_flush(c());
      return clip_fail(FailKind::conversion, "clipboard content too large");
    }
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    data.append(value, length);
  }
}

ClipResult<xcb_timestamp_t> X11Service::server_time() {
  // A zero-length append changes nothing but makes the server report its time in a PropertyNotify.
  xcb_change_property(c(), XCB_PROP_MODE_APPEND, window_, atoms_.time_property, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(c());
  Event event = wait_for(
      [&](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        return p->window == window_ && p->atom == atoms_.time_property;
      },
      Clock::now() + capture::kX11ReplyLimit);
  if (!event) return clip_fail(FailKind::no_display, "X server did not answer");
  return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
}

ClipResult<void> X11Service::take(Owned owned, std::vector<Offer> offers) {
  auto time = server_time();
  if (!time) return Unexpected<Failure>(time.error());
  xcb_set_selection_owner(c(), window_, atoms_.clipboard, *time);
  capture::X11Reply<xcb_get_selection_owner_reply_t> owner(
      capture::x11_reply<xcb_get_selection_owner_reply_t>(c(), xcb_get_selection_owner(c(), atoms_.clipboard)));
  if (!owner) return clip_fail(FailKind::no_display, "X server did not answer");
  if (owner->owner != window_) return clip_fail(FailKind::other, "clipboard ownership refused");
  owner_ = true;
  own_time_ = *time;
  owned_ = std::move(owned);
  offers_ = std::move(offers);
  return {};
}

void X11Service::save_to_manager() {
  if (!owner_ || worker_.broken()) return;
  capture::X11Reply<xcb_get_selection_owner_reply_t> manager(
      capture::x11_reply<xcb_get_selection_owner_reply_t>(c(), xcb_get_selection_owner(c(), atoms_.manager)));
  if (!manager || manager->owner == XCB_WINDOW_NONE) return;
  // The manager asks us for the targets while we wait, so pastes keep being served.
  xcb_convert_selection(c(), window_, atoms_.manager, atoms_.save_targets, atoms_.read_property, XCB_CURRENT_TIME);
  xcb_flush(c());
  wait_for(
      [&](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        return reinterpret_cast<const xcb_selection_notify_event_t*>(e)->selection == atoms_.manager;
      },
      Clock::now() + limits_.save_limit);
}

ClipResult<std::string> X11Service::text() {
  return call<std::string>([this]() -> ClipResult<std::string> {
    if (owner_) return owned_.own_text();
    // Some owners answer every target with their one kind of data: a picture is no text.
    if (auto listed = owner_targets()) {
      const bool text_listed = std::any_of(listed->begin(), listed->end(), [&](xcb_atom_t a) {
        return a == atoms_.utf8 || a == atoms_.text_plain_utf8 || a == atoms_.text_plain || a == atoms_.text ||
               a == XCB_ATOM_STRING;
      });
      if (!text_listed) return clip_fail(FailKind::conversion, "clipboard holds no text");
    } else if (listed.error().kind != FailKind::conversion) {
      return Unexpected<Failure>(listed.error());  // an owner that does not answer is not asked twice
    }
    for (const xcb_atom_t target : {atoms_.utf8, atoms_.text_plain_utf8}) {
      auto data = read_target(target, atoms_.read_property, limits_.text_bytes);
      if (data) return util::utf8_lossy(*data);
      if (data.error().kind != FailKind::conversion) return data;
    }
    auto data = read_target(XCB_ATOM_STRING, atoms_.read_property, limits_.text_bytes);
    if (!data) return data;
    return utf8_from_latin1(*data);
  });
}

ClipResult<Picture> X11Service::picture() {
  return call<Picture>([this]() -> ClipResult<Picture> {
    if (owner_) return owned_.own_picture();
    auto data = read_target(atoms_.png, atoms_.read_property, limits_.picture_bytes);
    if (!data) return Unexpected<Failure>(data.error());
    return picture_from_png(*data);
  });
}

ClipResult<std::vector<std::string>> X11Service::file_uris() {
  return call<std::vector<std::string>>([this]() -> ClipResult<std::vector<std::string>> {
    if (owner_) return owned_.own_uris();
    auto list = read_target(atoms_.uri_list, atoms_.read_property, limits_.text_bytes);
    if (list) return parse_uri_list(*list);
    if (list.error().kind != FailKind::conversion) return Unexpected<Failure>(list.error());
    auto copied = read_target(atoms_.gnome_files, atoms_.read_property, limits_.text_bytes);
    if (!copied) return Unexpected<Failure>(copied.error());
    return parse_gnome_copied_files(*copied);
  });
}

ClipResult<bool> X11Service::concealed() {
  return call<bool>([this]() -> ClipResult<bool> {
    if (owner_) return false;
    auto atoms = owner_targets();
    if (!atoms) return Unexpected<Failure>(atoms.error());
    return std::find(atoms->begin(), atoms->end(), atoms_.hint) != atoms->end();
  });
}

ClipResult<std::vector<xcb_atom_t>> X11Service::owner_targets() {
  auto data = read_target(atoms_.targets, atoms_.krv_targets, std::size_t{64} << 10);
  if (!data) return Unexpected<Failure>(data.error());
  std::vector<xcb_atom_t> atoms(data->size() / 4);
  std::memcpy(atoms.data(), data->data(), atoms.size() * 4);
  return atoms;
}

std::uint64_t X11Service::sequence() {
  // A round trip first, so that every owner change the server made before this call has been counted.
  auto counted = call<std::uint64_t>([this]() -> ClipResult<std::uint64_t> {
    std::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
    while (Event event{xcb_poll_for_event(c())}) handle(event.get());
    return sequence_.load();
  });
  return counted ? *counted : sequence_.load();
}

ClipResult<void> X11Service::set_text(std::string text) {
  text = util::utf8_lossy(text);
  return call<void>([this, text = std::move(text)]() -> ClipResult<void> {
    auto utf8 = std::make_shared<const std::string>(text);
    auto latin1 = std::make_shared<const std::string>(latin1_from_utf8(text));
    std::vector<Offer> offers = {
        {atoms_.utf8, atoms_.utf8, utf8},
        {atoms_.text_plain_utf8, atoms_.text_plain_utf8, utf8},
        {atoms_.text_plain, atoms_.text_plain, utf8},
        {atoms_.text, atoms_.utf8, utf8},
        {XCB_ATOM_STRING, XCB_ATOM_STRING, latin1},
    };
    return take(Owned{text, {}, {}}, std::move(offers));
  });
}

ClipResult<void> X11Service::set_picture(const Picture& picture) {
  auto png = png_bytes(picture);
  if (!png) return Unexpected<Failure>(png.error());
  return call<void>([this, data = std::move(*png), picture]() -> ClipResult<void> {
    return take(Owned{{}, picture, {}}, {{atoms_.png, atoms_.png, data}});
  });
}

ClipResult<void> X11Service::set_files(const std::vector<std::filesystem::path>& paths) {
  return call<void>([this, files = file_offer(paths)]() -> ClipResult<void> {
    return take(Owned{{}, {}, files.uris}, {{atoms_.uri_list, atoms_.uri_list, files.uri_list},
                                            {atoms_.gnome_files, atoms_.gnome_files, files.gnome_files}});
  });
}

}  // namespace

ClipResult<std::unique_ptr<Service>> open_x11_service(const char* display, const Limits& limits) {
  const char* name = display != nullptr ? display : std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return clip_fail(FailKind::no_display, "no X11 display");
  auto connection = capture::x11_connect(name);
  if (!connection) return clip_fail(FailKind::no_display, std::string("cannot connect to X11 display ") + name);
  auto service = std::make_unique<X11Service>(std::move(*connection), limits);
  if (auto started = service->start(); !started) return Unexpected<Failure>(started.error());
  return std::unique_ptr<Service>(std::move(service));
}

ClipResult<std::shared_ptr<Service>> shared_service() {
  static std::mutex mu;
  static std::weak_ptr<Service> live;
  std::lock_guard lock(mu);
  if (auto existing = live.lock(); existing && existing->alive()) return existing;
  auto made = open_wl_service();
  if (!made) made = open_x11_service();
  if (!made) return Unexpected<Failure>(made.error());
  std::shared_ptr<Service> service(std::move(*made));
  live = service;
  return service;
}

}  // namespace pontra::platform::clipboard
