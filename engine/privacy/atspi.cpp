#include "engine/privacy/atspi.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <deque>
#include <system_error>

#include "engine/log/log.hpp"

namespace pontra::privacy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEventInterface = "org.a11y.atspi.Event.Object";
constexpr const char* kFocusEvent = "object:state-changed:focused";

using Conn = std::shared_ptr<GDBusConnection>;

Conn hold(GDBusConnection* c) {
  return Conn(c, [](GDBusConnection* p) {
    if (p) g_object_unref(p);
  });
}

struct Variant {
  GVariant* v = nullptr;
  explicit Variant(GVariant* p = nullptr) : v(p) {}
  Variant(Variant&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  Variant& operator=(Variant&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Variant() {
    if (v) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
};

// One blocking call; none when it failed, timed out or answered with another shape than `reply`. Only the
// accessibility bus starts services on demand (its registry); on the session bus the desktop has started the
// accessibility bus or there is none.
Variant call(GDBusConnection* conn, const char* dest, const char* path, const char* iface, const char* member,
             GVariant* args, const char* reply, std::chrono::milliseconds limit, bool auto_start = true) {
  GError* error = nullptr;
  GVariant* out =
      g_dbus_connection_call_sync(conn, dest, path, iface, member, args, reply ? G_VARIANT_TYPE(reply) : nullptr,
                                  auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                  static_cast<int>(limit.count()), nullptr, &error);
  if (error) g_error_free(error);
  return Variant(out);
}

// A private connection to a message bus: the shared session bus is never closed from here.
Conn connect(const std::string& address) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return hold(c);
}

void close(const Conn& c) {
  if (c && !g_dbus_connection_is_closed(c.get())) g_dbus_connection_close_sync(c.get(), nullptr, nullptr);
}

struct Signal {
  std::string sender;
  std::string path;
  Variant body;
};

// What the connection's filter hands the listener thread; it outlives the filter's last run.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Signal> items;
  std::uint64_t overflow = 0;
};

}  // namespace

RoleState judge_role_state(std::optional<std::uint32_t> role, const std::optional<std::vector<std::uint32_t>>& states) {
  RoleState r;
  r.password = role == kRolePasswordText;
  r.text_entry = r.password;
  if (states && !states->empty()) r.text_entry = r.password || ((states->front() >> kStateEditable) & 1u) != 0;
  return r;
}

struct AtspiListener::Impl {
  struct Record {
    std::string path;
    std::string sender;
    Conn conn;
    RoleState judged;
  };

  std::mutex record_mu;
  std::optional<Record> record;
  std::shared_ptr<Queue> queue;
};

namespace {

// Runs on the connection's worker thread: StateChanged signals go to the bounded queue, everything passes on.
GDBusMessage* event_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  const char* iface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (!iface || !member || std::string_view(iface) != kEventInterface || std::string_view(member) != "StateChanged")
    return message;
  auto& q = **static_cast<std::shared_ptr<Queue>*>(data);
  const char* sender = g_dbus_message_get_sender(message);
  const char* path = g_dbus_message_get_path(message);
  GVariant* body = g_dbus_message_get_body(message);
  {
    std::lock_guard lock(q.mu);
    if (q.items.size() >= kAtspiQueue) {
      ++q.overflow;
      return message;
    }
    q.items.push_back({sender ? sender : "", path ? path : "", Variant(body ? g_variant_ref(body) : nullptr)});
  }
  q.cv.notify_one();
  return message;
}

void filter_data_free(gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); }

}  // namespace

AtspiListener::AtspiListener(AtspiOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

AtspiListener::~AtspiListener() {
  stop_.store(true);
  {
    std::lock_guard lock(start_mu_);
    if (auto q = impl_->queue) q->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void AtspiListener::start() {
  std::lock_guard lock(start_mu_);
  if (started_.load() || stop_.load()) return;
  if (failed_at_ && options_.clock->now() - *failed_at_ < options_.retry_after) return;
  if (thread_.joinable()) thread_.join();  // ended: its last step clears the started flag
  started_.store(true);
  try {
    thread_ = std::thread([this] { body(); });
  } catch (const std::system_error&) {
    // The started flag stays set: no further attempt in this run.
  }
}

void AtspiListener::body() {
  pthread_setname_np(pthread_self(), "krv-atspi");
  const bool ok = listen();
  {
    std::lock_guard lock(start_mu_);
    if (!ok) {
      failed_at_ = options_.clock->now();
      if (!std::exchange(failing_, true)) log::info(kAtspiLog, "AT-SPI: niedostepne");
    }
  }
  listening_.store(false);
  started_.store(false);
}

bool AtspiListener::listen() {
  const auto limit = options_.call_limit;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct ContextGuard {
    GMainContext* c;
    ~ContextGuard() {
      g_main_context_pop_thread_default(c);
      g_main_context_unref(c);
    }
  } context_guard{context};

  std::string session_address = options_.session_bus;
  if (session_address.empty()) {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!a) return false;
    session_address = a;
    g_free(a);
  }
  Conn session = connect(session_address);
  if (!session) return false;
  Variant address =
      call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)", limit, false);
  if (!address) {
    close(session);
    return false;
  }
  const char* a11y_address = nullptr;
  g_variant_get(address.v, "(&s)", &a11y_address);
  (void)call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
             g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr, limit,
             false);
  Conn bus = connect(a11y_address);
  if (!bus) {
    close(session);
    return false;
  }
  const auto fail = [&] {
    close(bus);
    close(session);
    return false;
  };
  constexpr const char* kRegistry = "org.a11y.atspi.Registry";
  constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
  if (!call(bus.get(), kRegistry, kRegistryPath, kRegistry, "RegisterEvent",
            g_variant_new("(s@ass)", kFocusEvent, g_variant_new_strv(nullptr, 0), ""), nullptr, limit) &&
      !call(bus.get(), kRegistry, kRegistryPath, kRegistry, "RegisterEvent", g_variant_new("(s)", kFocusEvent), nullptr,
            limit))
    return fail();

  auto queue = std::make_shared<Queue>();
  const guint filter =
      g_dbus_connection_add_filter(bus.get(), event_filter, new std::shared_ptr<Queue>(queue), filter_data_free);
  const std::string rule = std::string("type='signal',interface='") + kEventInterface + "',member='StateChanged'";
  if (!call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
            g_variant_new("(s)", rule.c_str()), nullptr, limit)) {
    g_dbus_connection_remove_filter(bus.get(), filter);
    return fail();
  }
  log::info(kAtspiLog, "AT-SPI: nasluch fokusu");
  {
    std::lock_guard lock(start_mu_);
    failing_ = false;
    impl_->queue = queue;
  }
  listening_.store(true);

  std::uint64_t overflow_seen = 0;
  while (!stop_.load() && !g_dbus_connection_is_closed(bus.get())) {
    std::optional<Signal> signal;
    {
      std::unique_lock lock(queue->mu);
      queue->cv.wait_for(lock, 200ms, [&] { return !queue->items.empty() || stop_.load(); });
      if (!queue->items.empty()) {
        signal = std::move(queue->items.front());
        queue->items.pop_front();
      }
      if (queue->overflow != overflow_seen) {
        log::debug(kAtspiLog, "AT-SPI: kolejka pelna, pominieto {} sygnalow", queue->overflow - overflow_seen);
        overflow_seen = queue->overflow;
      }
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (!signal || !signal->body || signal->sender.empty() || signal->path.empty()) continue;
    if (!g_variant_is_of_type(signal->body.v, G_VARIANT_TYPE("(siiva{sv})"))) continue;
    const char* kind = nullptr;
    gint32 detail1 = 0;
    g_variant_get_child(signal->body.v, 0, "&s", &kind);
    g_variant_get_child(signal->body.v, 1, "i", &detail1);
    if (std::string_view(kind) != "focused") continue;

    std::lock_guard lock(impl_->record_mu);
    if (detail1 == 1) {
      std::optional<std::uint32_t> role;
      if (Variant r = call(bus.get(), signal->sender.c_str(), signal->path.c_str(), "org.a11y.atspi.Accessible",
                           "GetRole", nullptr, "(u)", limit)) {
        guint32 value = 0;
        g_variant_get(r.v, "(u)", &value);
        role = value;
      }
      std::optional<std::vector<std::uint32_t>> states;
      if (Variant s = call(bus.get(), signal->sender.c_str(), signal->path.c_str(), "org.a11y.atspi.Accessible",
                           "GetState", nullptr, "(au)", limit)) {
        Variant words(g_variant_get_child_value(s.v, 0));
        gsize n = 0;
        const auto* data = static_cast<const guint32*>(g_variant_get_fixed_array(words.v, &n, sizeof(guint32)));
        states.emplace(data, data + n);
      }
      impl_->record = Impl::Record{signal->path, signal->sender, bus, judge_role_state(role, states)};
    } else if (impl_->record && impl_->record->sender == signal->sender && impl_->record->path == signal->path) {
      impl_->record.reset();
    }
  }

  g_dbus_connection_remove_filter(bus.get(), filter);
  {
    std::lock_guard lock(start_mu_);
    impl_->queue.reset();
  }
  close(bus);
  close(session);
  return true;
}

std::optional<bool> AtspiListener::focus_state() {
  start();
  std::lock_guard lock(impl_->record_mu);
  if (!impl_->record) return std::nullopt;
  return impl_->record->judged.text_entry;
}

std::optional<Rect> AtspiListener::get_extents() {
  start();
  std::lock_guard lock(impl_->record_mu);
  if (!impl_->record || !impl_->record->judged.password) return std::nullopt;
  const auto& r = *impl_->record;
  // The rectangle comes as one struct of four integers; the four integers bare are taken too.
  Variant out = call(r.conn.get(), r.sender.c_str(), r.path.c_str(), "org.a11y.atspi.Component", "GetExtents",
                     g_variant_new("(u)", 0u), nullptr, options_.call_limit);
  if (!out) return std::nullopt;
  gint32 x = 0, y = 0, w = 0, h = 0;
  if (g_variant_is_of_type(out.v, G_VARIANT_TYPE("((iiii))"))) {
    g_variant_get(out.v, "((iiii))", &x, &y, &w, &h);
  } else if (g_variant_is_of_type(out.v, G_VARIANT_TYPE("(iiii)"))) {
    g_variant_get(out.v, "(iiii)", &x, &y, &w, &h);
  } else {
    return std::nullopt;
  }
  if (w <= 0 || h <= 0) return std::nullopt;
  return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
}

AtspiListener& atspi_listener() {
  static AtspiListener* listener = new AtspiListener;
  return *listener;
}

void atspi_thread_start() { atspi_listener().start(); }
std::optional<bool> atspi_focus_state() { return atspi_listener().focus_state(); }
std::optional<Rect> atspi_get_extents() { return atspi_listener().get_extents(); }

void focus_report_start(std::shared_ptr<std::atomic<bool>> pending, std::function<void(bool)> report,
                        std::chrono::milliseconds delay) {
  if (!pending || pending->exchange(true)) return;
  try {
    std::thread([pending, report = std::move(report), delay] {
      std::this_thread::sleep_for(delay);
      if (const auto on = atspi_focus_state()) report(*on);
      pending->store(false);
    }).detach();
  } catch (const std::system_error&) {
    pending->store(false);
  }
}

}  // namespace pontra::privacy
