// Every command the registry holds, called from a page through the bridge of a real shell under a private Xvfb, on
// an application state in private folders: with the arguments its page sends, then with wrong ones (the whole
// payload empty, each key missing, each key and each field of an object or array under it given every wrong kind, a
// 1 MiB text and absurd numbers, a raw body where none belongs and a JSON payload or bad headers where one does).
// Every call must answer within its limit; a body that throws, drops its answer or holds the main thread fails the
// sweep, and every failure is reported with its command and call at the end.
//
// Nothing leaves the test's folders: HOME and the XDG folders are private, the programs that would reach the
// desktop (xdg-open, gnome-control-center, systemctl, pkexec) are stubs first on PATH that only note their
// arguments, the session bus is a private one that starts no services (no keyring, portal or notification
// daemon), the file dialogs answer paths inside the test's folder, relays are pinged on a loopback STUN stand-in,
// and the viewer and permission-wizard windows the commands open show the probe page instead of the program's.

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appconfig/access.hpp"
#include "appconfig/hosts.hpp"
#include "engine/host/service.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json.hpp"
#include "shell/commands/secrets.hpp"
#include "shell/config/config.hpp"
#include "shell/config/store.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/names.hpp"
#include "shell/secrets/secret_file.hpp"
#include "shell/support/fake_host.hpp"
#include "shell/trust/trust_store.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "shell/updater/updater.hpp"
#include "support/dbus_bus.hpp"
#include "support/fake_stun.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/temp_dir.hpp"
#include "sweep_pages.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page puts a text of 1 MiB in place of the JSON text "@@LONG@@", the Base64 of a body of 1 MiB in place of
// "@@LONGBODY@@" and 1 MiB of text in place of "@@TAIL@@" inside a text before it sends a call: the calls cross into
// the page small.
constexpr std::string_view kLongBody = "@@LONGBODY@@";

// Each wrong value as JSON text, put in place of a key or field: every other kind, integers at and past the edges
// of 32 and 64 bits, a fraction, a number past every integer, texts a number reader must refuse, a text with a NUL
// and one of 1 MiB.
constexpr std::string_view kWrongValues[] = {"1",
                                             "-1",
                                             "0.5",
                                             "1e308",
                                             "4294967296",
                                             "9223372036854775808",
                                             "18446744073709551615",
                                             "18446744073709551616",
                                             "\"NaN\"",
                                             "\"text\"",
                                             "\"te\\u0000xt\"",
                                             "\"@@LONG@@\"",
                                             "{}",
                                             "[]",
                                             "null",
                                             "true"};
// Each wrong value of a raw call's header.
constexpr std::string_view kWrongHeaders[] = {
    "",      "-1",  "+",  "4294967295", "4294967296", "18446744073709551615", "18446744073709551616",
    "1e308", "NaN", " 1", "@@LONG@@"};

constexpr auto kSyncLimit = 10s;
constexpr auto kAsyncLimit = 30s;
// A main thread that turns no loop this long is held by a command.
constexpr auto kMainThreadLimit = 40s;

// Sends each call text of `calls` (a JSON array of texts) through the relay the bridge module uses, one after the
// other, and answers, per call, its answer in short, or that none came within `limit` ms.
const char* kSweepScript = R"JS(
  const LONG = '"' + "x".repeat(1 << 20) + '"';
  const LONG_BODY = '"' + "A".repeat(1 << 20) + '"';
  const TAIL = "x".repeat(1 << 20);
  const numbered = (v, k) => typeof v === "string" ? v + k
      : v && typeof v === "object" && !Array.isArray(v)
          ? Object.fromEntries(Object.entries(v).map(([key, x]) => [key, typeof x === "string" ? x + k : x]))
          : v;
  const many = (v) => Array.isArray(v) && v[0] === "@@MANY@@"
      ? Array.from({ length: 100000 }, (_, k) => numbered(v[1], k))
      : Array.isArray(v) ? v.map(many)
      : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([key, x]) => [key, many(x)]))
      : v;
  // Reply ids far above those of the bridge module, which ignores replies it did not ask for.
  window.sweepNext = window.sweepNext || 1e9;
  const send = (text) => new Promise((resolve) => {
    const id = window.sweepNext++;
    const onReply = (e) => {
      if (e.source !== window || !e.data || e.data.__pontraReply !== id) return;
      window.removeEventListener("message", onReply);
      resolve(e.data.text);
    };
    window.addEventListener("message", onReply);
    window.postMessage({ __pontraCall: id, text }, "*");
  });
  const out = [];
  for (const text of JSON.parse(calls)) {
    let full = text.replaceAll('"@@LONG@@"', LONG).replaceAll('"@@LONGBODY@@"', LONG_BODY).replaceAll("@@TAIL@@", TAIL);
    if (full.includes('"@@MANY@@"')) full = JSON.stringify(many(JSON.parse(full)));
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), Number(limit)); });
    const answer = await Promise.race([send(full), late]);
    clearTimeout(timer);
    let got = { late: true };
    if (answer !== null) {
      try {
        const e = JSON.parse(answer);
        if (e.ok === true) {
          got = { ok: "value" in e ? String(JSON.stringify(e.value)).slice(0, 120) : `${e.bytes.length} Base64 bytes` };
        } else {
          got = { err: typeof e.error === "string" ? e.error.slice(0, 200) : null };
        }
      } catch {
        got = { bad: String(answer).slice(0, 200) };
      }
    }
    out.push(got);
  }
  return JSON.stringify(out);
)JS";

std::string json_text(std::string_view text) { return json::write(json::Value(text)); }

std::string json_call(std::string_view command, std::string_view args) {
  return fmt::format(R"({{"cmd":{},"args":{}}})", json_text(command), args);
}

// One raw-body call: its headers as a JSON object of texts and its body as unpadded Base64.
struct RawBody {
  std::string headers = "{}";
  std::string body;
};

std::string raw_call(std::string_view command, const RawBody& raw) {
  return fmt::format(R"({{"cmd":{},"headers":{},"body":{}}})", json_text(command), raw.headers, json_text(raw.body));
}

// `members` as an object's text with the member `key` written as `value`, or left out when there is none.
std::string object_with(const json::Object& members, std::string_view key, std::optional<std::string_view> value) {
  std::string out = "{";
  for (const json::Member& m : members) {
    if (m.key == key && !value) continue;
    if (out.size() > 1) out += ',';
    out += json_text(m.key) + ":" + (m.key == key ? std::string(*value) : json::write(m.value));
  }
  return out + "}";
}

std::string object_adding(const json::Object& members, std::string_view key, std::string_view value) {
  std::string out = object_with(members, "", std::nullopt);
  out.pop_back();
  if (out.size() > 1) out += ',';
  return out + json_text(key) + ":" + std::string(value) + "}";
}

// The wrong values for the place of `v`; for a text also the text itself with 1 MiB more after it, which passes
// every check of its form ("wss://..." + 1 MiB).
std::vector<std::string> wrong_values(const json::Value& v) {
  std::vector<std::string> out(std::begin(kWrongValues), std::end(kWrongValues));
  if (const std::string* text = v.if_string()) out.push_back(json_text(*text + "@@TAIL@@"));
  return out;
}

// The texts of `v` with one of its fields (an object) or its first element (an array) given each wrong value; the
// fields of an array's first object element too.
std::vector<std::string> inner_variants(const json::Value& v) {
  std::vector<std::string> out;
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) {
      out.push_back(object_with(*o, m.key, std::nullopt));
      for (const std::string& wrong : wrong_values(m.value)) out.push_back(object_with(*o, m.key, wrong));
    }
  } else if (const json::Array* a = v.if_array(); a && !a->empty()) {
    std::string rest;
    for (std::size_t i = 1; i < a->size(); ++i) rest += "," + json::write((*a)[i]);
    std::vector<std::string> firsts = wrong_values(a->front());
    if (const json::Object* first = a->front().if_object()) {
      for (const json::Member& m : *first) {
        firsts.push_back(object_with(*first, m.key, std::nullopt));
        for (const std::string& wrong : wrong_values(m.value)) firsts.push_back(object_with(*first, m.key, wrong));
      }
    }
    for (const std::string& f : firsts) out.push_back("[" + f + rest + "]");
  }
  return out;
}

// How the pages call one command: the payloads (or raw bodies) they send, in this order, the window the calls come
// from when it is not the window of the command's page, and whether it ends what the others need (the windows, the
// host), so that it comes after all of them.
struct Shape {
  std::string command;
  std::vector<std::string> args;
  std::vector<RawBody> raw = {};
  std::string window = {};
  bool last = false;
  // Runs before each batch of the command's calls: the state its page finds.
  std::function<void()> before = {};
};

// The wrong calls of a command whose page sends JSON, built from its first payload and the table's keys.
std::vector<std::string> wrong_json_calls(const commands::CommandRow& row, const std::string& first) {
  const std::string_view name = row.name;
  std::vector<std::string> out;
  auto parsed = json::parse(first);
  const json::Object empty;
  const json::Object& base = parsed && parsed->if_object() ? *parsed->if_object() : empty;
  if (row.key_count() == 0 && base.empty()) {
    out.push_back(json_call(name, R"({"junk":[1,"text",null]})"));
  } else {
    out.push_back(json_call(name, "{}"));
  }
  for (const json::Member& m : base) {
    out.push_back(json_call(name, object_with(base, m.key, std::nullopt)));
    for (const std::string& wrong : wrong_values(m.value))
      out.push_back(json_call(name, object_with(base, m.key, wrong)));
    // Many distinct elements: the page makes 100 000 copies of the first, each text in it numbered.
    if (const json::Array* a = m.value.if_array(); a && !a->empty()) {
      out.push_back(json_call(name, object_with(base, m.key, "[\"@@MANY@@\"," + json::write(a->front()) + "]")));
    }
    for (const std::string& inner : inner_variants(m.value))
      out.push_back(json_call(name, object_with(base, m.key, inner)));
  }
  // Optional keys the page left out.
  for (std::size_t k = 0; k < row.key_count(); ++k) {
    const std::string_view key = row.keys[k];
    if (std::any_of(base.begin(), base.end(), [&](const json::Member& m) { return m.key == key; })) continue;
    for (std::string_view wrong : kWrongValues) out.push_back(json_call(name, object_adding(base, key, wrong)));
  }
  out.push_back(raw_call(name, RawBody{R"({"x-id":"1"})", "c3dlZXA"}));
  return out;
}

// The wrong calls of a raw-body command, built from its first body.
std::vector<std::string> wrong_raw_calls(const commands::CommandRow& row, const RawBody& first) {
  const std::string_view name = row.name;
  std::vector<std::string> out = {json_call(name, "{}"), json_call(name, R"({"x-id":"1","body":"@@LONG@@"})"),
                                  raw_call(name, RawBody{"{}", ""}), raw_call(name, RawBody{first.headers, ""}),
                                  raw_call(name, RawBody{first.headers, std::string(kLongBody)})};
  auto parsed = json::parse(first.headers);
  if (parsed && parsed->if_object()) {
    const json::Object& headers = *parsed->if_object();
    for (const json::Member& m : headers) {
      out.push_back(raw_call(name, RawBody{object_with(headers, m.key, std::nullopt), first.body}));
      for (std::string_view wrong : kWrongHeaders) {
        out.push_back(raw_call(name, RawBody{object_with(headers, m.key, json_text(wrong)), first.body}));
      }
    }
  }
  return out;
}

// Holds the main thread to account: a source on the main loop beats while the loop turns, and a thread aborts the
// process, naming the command being swept, when the beats stop for longer than the limit.
class MainThreadWatch {
 public:
  MainThreadWatch() {
    set_current("the start of the sweep");
    beat_ = g_timeout_add(100, &MainThreadWatch::on_beat, this);
    last_.store(now_ms());
    thread_ = std::thread([this] { watch(); });
  }
  ~MainThreadWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    g_source_remove(beat_);
  }
  void set_current(std::string text) {
    std::lock_guard lock(mu_);
    current_ = std::move(text);
    current_text() = current_;
  }

  // What a sanitizer's report is followed by.
  static std::string& current_text() {
    static std::string* text = new std::string;
    return *text;
  }

 private:
  static long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static gboolean on_beat(gpointer self) {
    static_cast<MainThreadWatch*>(self)->last_.store(now_ms());
    return G_SOURCE_CONTINUE;
  }
  void watch() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, 200ms, [this] { return stop_; })) {
      if (now_ms() - last_.load() > std::chrono::milliseconds(kMainThreadLimit).count()) {
        std::fprintf(stderr, "command sweep: the main thread has turned no loop for %lld ms during %s\n",
                     static_cast<long long>(std::chrono::milliseconds(kMainThreadLimit).count()), current_.c_str());
        std::abort();
      }
    }
  }

  guint beat_ = 0;
  std::atomic<long long> last_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string current_;
  std::thread thread_;
};

#if defined(__SANITIZE_ADDRESS__)
void name_current_call() {
  std::fprintf(stderr, "command sweep: the report came during %s\n", MainThreadWatch::current_text().c_str());
}
#endif

// The process settings of the sweep, made before the toolkit starts and put back after the suite.
struct SweepWorld {
  TempDir root;
  std::unique_ptr<PrivateBus> bus;
  std::map<std::string, std::optional<std::string>> saved;

  void set(const char* name, std::optional<std::string> value) {
    if (!saved.contains(name)) {
      const char* old = std::getenv(name);
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~SweepWorld() {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
};

SweepWorld* g_world = nullptr;

class CommandSweep : public ShellTest {
 protected:
  static void SetUpTestSuite() {
    g_world = new SweepWorld;
    SweepWorld& w = *g_world;
    const fs::path home = w.root / "home";
    const fs::path bin = w.root / "bin";
    for (const fs::path& dir :
         {home / ".config", home / ".local/share", home / ".cache", home / "Pobrane", home / "Wideo/Pontra", bin}) {
      fs::create_directories(dir);
    }
    put(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\nXDG_VIDEOS_DIR=\"$HOME/Wideo\"\n");
    // The stubs note their arguments and succeed, except systemctl: no user service manager runs here.
    for (const char* name : {"xdg-open", "gnome-control-center", "systemctl", "pkexec"}) {
      const std::string exit_code = std::string_view(name) == "systemctl" ? "1" : "0";
      put(bin / name, fmt::format("#!/bin/sh\nprintf '%s %s\\n' '{}' \"$*\" >> '{}'\nexit {}\n", name,
                                  (w.root / "started.txt").string(), exit_code));
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    w.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    w.set("HOME", home.string());
    w.set("XDG_CONFIG_HOME", (home / ".config").string());
    w.set("XDG_DATA_HOME", (home / ".local/share").string());
    w.set("XDG_CACHE_HOME", (home / ".cache").string());
    w.set("APPIMAGE", std::nullopt);
    auto bus = PrivateBus::start(10s, BusActivation::none);
    ASSERT_TRUE(bus) << bus.error().message;
    w.bus = std::move(*bus);
    w.set("DBUS_SESSION_BUS_ADDRESS", w.bus->address());
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(name_current_call);
#endif
    ShellTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ShellTest::TearDownTestSuite();
    delete g_world;
    g_world = nullptr;
  }

  const appconfig::PageTable& pages() const override { return sweep_pages(); }
  // Every command from every window, so that each reaches its body from the window the sweep calls it from.
  std::vector<appconfig::CommandSet> page_commands() const override {
    auto sets = ShellTest::page_commands();
    appconfig::CommandSet all{"*", {}};
    for (const commands::CommandRow& row : commands::command_rows()) all.commands.emplace_back(row.name);
    std::sort(all.commands.begin(), all.commands.end());
    sets.push_back(std::move(all));
    return sets;
  }

  void SetUp() override {
    ShellTest::SetUp();
    ui::mark_main_thread();
    root_ = g_world->root.path();
    for (const char* dir : {"data", "files/dir", "recv", "saves", "recordings"}) fs::create_directories(root_ / dir);
    put(root_ / "files/a.txt", "abc");
    put(root_ / "files/dir/b.txt", "bcd");
    put(root_ / "home/Wideo/Pontra/sweep.mp4", "not a film");
    put(root_ / "recordings/sweep.mp4", "not a film");

    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->manage(std::make_unique<app::AppState>(root_ / "data", trust::TrustStore(root_ / "data"),
                                                 config::default_config(), std::nullopt));
    app_->set_shell(shell_.get());
    app_->start_runtime(2);
    app_->updater = std::make_unique<updater::Updater>(updater::UpdaterOptions::off());
    app_->host_wiring.start = [this](app::App&, host::HostStartArgs, rt::Sender<host::HostEvent> events) {
      std::lock_guard lock(started_mu_);
      started_.push_back(std::make_unique<FakeHost>(std::move(events)));
      return started_.back()->handle();
    };
    host_ = std::make_unique<FakeHost>();
    app_->state()->host.set(host_->handle());
    app_->state()->camera_sessions.with([](app::KeyedSet& s) { s.insert("s1"); });

    ScriptedDialogs::Answers answers;
    answers.save = root_ / "saves/saved.bin";
    answers.files = std::vector<fs::path>{root_ / "files/a.txt", root_ / "files/dir"};
    answers.folder = root_ / "recordings";
    ScriptedDialogs::install(std::move(answers));

    const commands::Context c{app_.get(), &cells_, &util::system_clock()};
    commands::Registry reg(shell_->commands(), c);
    commands::register_commands(reg);
    ASSERT_TRUE(reg.finish());
    registered_ = reg.names();
    ASSERT_TRUE(commands::secret_set(*app_->state(), cells_, util::system_clock(),
                                     commands::secret_place(*app_->state()), "sweep_kept", "kept"));
    (void)LogCapture::get().take();
  }
  void TearDown() override {
    app_->stop_runtime(5s);
    app_->set_shell(nullptr);
    app_.reset();
    host_.reset();
    started_.clear();
    ui::set_file_dialogs(nullptr);
    ShellTest::TearDown();
  }

  // The probe window standing for each window pattern of the program's command sets.
  static std::string probe_label(std::string_view pattern) {
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"accept-*", "accept-s1"}, {"finance-*", "finance-probe"}, {"help-popup", "help-popup"}, {"ink-*", "ink-probe"},
        {"main", "main"},          {"permwiz", "permwiz"},         {"viewer-*", "viewer-sweep"}};
    auto it = labels.find(pattern);
    return it == labels.end() ? std::string("main") : it->second;
  }
  // The window of the first page that calls `command`; the main window for a command no page calls.
  static std::string page_window(std::string_view command) {
    static const appconfig::AccessPolicy policy = appconfig::AccessPolicy::build();
    for (const appconfig::CommandSet& set : policy.command_sets()) {
      if (std::binary_search(set.commands.begin(), set.commands.end(), command)) return probe_label(set.window);
    }
    return "main";
  }
  void ensure_window(const std::string& label) {
    if (shell_->has_window(label)) return;
    ui::WindowSetup w;
    w.label = label;
    w.page = "probe.html";
    w.title = "Pontra";
    reports_.clear();
    open_probe(w);
  }

  // The calls of the pages, in the order of a session's work: a pick before its reads, an offer's begin before its
  // chunks, a send's begin before its reads.
  std::vector<Shape> shapes() {
    const std::string files = (root_ / "files").string();
    const std::string recv = (root_ / "recv").string();
    const std::string videos = (root_ / "home/Wideo/Pontra").string();
    const std::string host = std::string(appconfig::product_host());
    const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string perm =
        R"({"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":false,"restart":false,)"
        R"("diag":true,"recording":false,"modules":false,"draw":false,"files_browse":false})";
    return {
        // Shown without a session.
        {"get_config", {"{}"}},
        {"get_status", {"{}"}},
        {"net_status", {"{}"}},
        {"account_status", {"{}"}},
        {"account_change_blocked", {"{}"}},
        {"active_sessions", {"{}"}},
        {"access_pending", {"{}"}},
        {"access_resolve", {R"({"accept":false})", R"({"accept":true})"}},
        {"update_status", {"{}"}},
        {"about_info", {"{}"}},
        {"release_notes", {"{}"}},
        {"update_check_now", {"{}"}},
        {"update_install_now", {"{}"}},
        {"store_update_offer", {"{}"}},
        {"store_update_install", {"{}"}},
        {"set_update_notice", {R"({"text":"Aktualizacja"})"}},
        {"notify_sessions", {R"({"text":"Aktualizacja za minutę"})"}},
        {"set_tray_texts", {R"({"texts":{"open":"Otwórz","quit":"Zakończ","quit_refused":"Nie teraz"}})"}},
        {"set_config",
         {R"({"patch":{"name":"Sweep","signal_url":"wss://127.0.0.1:9/","idle_minutes":15,"clip_dir":"to_me",)"
          R"("direct_port":0,"relay":"","upnp":false,"session_frame":false}})",
          R"({"patch":{"name":"Sweep"}})"}},
        {"set_autostart", {R"({"enabled":true})", R"({"enabled":false})"}},
        {"set_password", {R"({"password":"correct horse","elevate":false})", R"({"password":null,"elevate":false})"}},
        {"set_unattended_allow", {R"({"list":["123456789"],"elevate":false})"}},
        {"service_setting", {R"({"kind":"own-devices","on":false,"elevate":false})"}},
        {"service_update", {"{}"}},
        {"service_pin_account", {R"({"api":"https://127.0.0.1:9/","token":"tok_1","account":null})"}},
        {"security_sync", {"{}"}},
        {"host_identity_pub", {"{}"}},
        {"host_in_service", {"{}"}},
        {"host_set_alias", {R"({"alias":"ewa-kowalska"})"}},
        {"host_pin_account_key",
         {R"({"accountPub":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",)"
          R"("cert":{"payload":"cGF5bG9hZA","sig":"c2ln"}})"}},
        {"host_confirm_account", {R"({"api":"https://127.0.0.1:9/","token":"tok_1"})"}},
        {"host_unpin_account", {R"({"elevate":false})"}},
        {"trusted_list", {"{}"}},
        {"trusted_proof", {R"({"token":"tok_1"})"}},
        {"trusted_revoke", {R"({"fromId":"123456789"})"}},
        {"blocked_list", {"{}"}},
        {"block_device", {R"({"fromId":"123456789","name":"Serwis Komputerowy"})"}},
        {"unblock_device", {R"({"fromId":"123456789"})"}},
        {"unreadable_lists", {"{}"}},
        {"report_abuse", {R"({"session":"s1","reason":"scam","details":"Podał się za bank"})"}},
        {"register_invite",
         {fmt::format(R"({{"invite":{{"invite_id":"inv1","perm":{},"require_accept":true,"expires_at":1900000000}}}})",
                      perm)}},
        {"forget_invite", {R"({"id":"inv1"})"}},
        {"invite_api", {R"({"method":"GET","path":"/invites","body":null})"}},
        {"help_ticket", {R"({"requestId":"r1","ttlSecs":600})"}},
        {"take_pending_help", {"{}"}},
        {"take_pending_login", {"{}"}},
        {"open_invite_link", {R"({"url":"pontra://invite/abcdefgh12"})"}},
        {"take_pending_invite", {"{}"}},
        {"journal_append",
         {R"({"session":"s1","started":1700000000,"head":{"role":"viewer","peer":"123456789"},)"
          R"("entries":[{"k":"connect","t":1700000000000,"detail":"x"}]})"}},
        {"journal_list", {"{}"}},
        {"journal_read", {R"({"file":"h-1700000000-s1.jsonl"})", R"({"file":"v-1700000000-s1.jsonl"})"}},
        {"thumbs_all", {"{}"}},
        {"thumb_del", {R"({"target":"123456789"})"}},
        {"thumbs_clear", {"{}"}},
        {"ping_relays",
         {fmt::format(R"({{"relays":[{{"id":"lo","name":"Loopback","urls":[{}]}}]}})", json_text(stun_.url()))}},
        {"vpn_route", {"{}"}},
        {"rtc_bridge_ready", {"{}"}},
        {"linux_status", {"{}"}},
        {"linux_request_consent", {"{}"}},
        {"linux_open_users", {"{}"}},
        {"os_permissions", {"{}"}},
        {"open_os_settings", {R"({"kind":"camera"})"}},
        {"open_https", {fmt::format(R"({{"url":"https://{}/pomoc/"}})", host)}},
        {"open_page", {R"({"page":"terms","lang":"pl"})", R"({"page":"download","lang":"pt-BR"})"}},
        {"open_logs", {"{}"}},
        {"problem_collect", {"{}"}},
        {"problem_open", {R"({"session":"s1"})"}},
        {"problem_save", {R"({"name":"pontra-problem.zip","data":"UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA=="})"}},
        {"report_pdf",
         {R"({"json":"{\"lang\":\"pl\",\"number\":\"R-1\",\"created_at\":1700000000000,)"
          R"(\"client\":{\"computer\":\"pc\",\"id\":\"123456789\",\"os\":\"Debian\"}}"})"}},
        {"rec_dir", {"{}"}},
        {"rec_file_info", {fmt::format(R"({{"path":{}}})", json_text(videos + "/sweep.mp4"))}},
        {"rec_play", {fmt::format(R"({{"path":{}}})", json_text(videos + "/sweep.mp4"))}},
        {"rec_reveal", {fmt::format(R"({{"path":{}}})", json_text(videos + "/sweep.mp4"))}},
        {"rec_list", {R"({"session":"s1"})"}},
        {"rec_open_dir", {"{}"}},
        {"rec_pick_dir", {"{}"}},
        {"perm_wizard_open", {R"({"auto":false})"}},
        {"perm_wizard_place", {"{}"}},
        {"debug_log", {R"({"msg":"sweep"})"}},
        {"mock_incoming", {R"({"fromId":"123456789","fromName":"Ewa"})"}},
        {"passkey_available", {"{}"}},
        {"passkey_create", {R"({"options":{"challenge":"Y2g"}})"}},
        {"passkey_get", {R"({"options":{"challenge":"Y2g"},"prf":null})", R"({"options":{},"prf":"cHJm"})"}},
        {"demo_input", {"{}"}},
        {"demo_module", {"{}"}},
        {"demo_open", {"{}"}},
        {"demo_report", {"{}"}},
        {"demo_retry", {"{}"}},
        {"demo_storage_probe", {"{}"}},
        {"demo_trust", {"{}"}},
        {"demo_view", {"{}"}},
        {"installed_app", {"{}"}},
        {"open_installed_app", {"{}"}},
        {"open_bitlocker_panel", {"{}"}},
        {"test_instance", {"{}"}},
        {"ax_prompt", {"{}"}},
        {"admin_group", {"{}"}},
        {"session_epoch", {"{}"}},
        {"remote_input_active", {"{}"}},
        // The consent window of session "s1", which waits for its answer and shows two recovery keys.
        {"get_session", {R"({"session":"s1"})"}, {}, {}, false, [this] { add_session(); }},
        {"accept", {fmt::format(R"({{"session":"s1","perm":{}}})", perm)}},
        {"set_permission",
         {R"({"session":"s1","name":"input","value":false,"confirmed":false})",
          R"({"session":"s1","name":"files","value":true,"confirmed":true})"}},
        {"answer_file_request", {R"({"session":"s1","id":1,"allow":false})"}},
        {"answer_module_request", {R"({"session":"s1","id":1,"allow":false})"}},
        {"answer_trust_request", {R"({"session":"s1","allow":false})"}},
        {"answer_bitlocker_key", {R"({"session":"s1","id":1,"action":"deny"})"}},
        {"bitlocker_key_take", {R"({"session":"s1","id":1})"}, {}, {}, false, [this] { show_keys(); }},
        {"bitlocker_key_save",
         {R"({"content":"{\"format\":\"pontra-bitlocker-key\",\"keys\":[]}","name":"BitLocker C.txt"})"}},
        {"camera_frame", {R"({"session":"s1","jpeg":"/9j/2Q=="})"}},
        {"camera_stop", {R"({"session":"s1","reason":"no_camera"})"}},
        {"set_voice_volume", {R"({"session":"s1","volume":50})"}},
        {"voice_mic_off", {R"({"session":"s1"})"}},
        {"send_chat", {R"({"session":"s1","text":"Dzień dobry"})"}},
        {"cancel_transfer", {R"({"session":"s1","id":1})"}},
        {"cancel_lock_after", {R"({"session":"s1"})"}},
        {"stay_connected", {R"({"session":"s1"})"}},
        {"disable_input_guard", {R"({"session":"s1"})"}},
        {"close_console", {R"({"session":"s1"})"}},
        {"host_record",
         {R"({"session":"s1","on":true,"name":"Ewa 2025-01-01"})",
          R"({"session":"s1","on":false,"name":"Ewa 2025-01-01"})"}},
        {"list_windows", {"{}"}},
        {"mask_window", {R"({"id":1,"on":true})", R"({"id":1,"on":false})"}},
        {"key_screen_guard", {R"({"on":true,"holder":"pw1"})", R"({"on":false,"holder":"pw1"})"}},
        {"set_window_protected", {R"({"on":true})"}},
        {"report_scam", {R"({"session":"s1"})"}},
        {"reject", {R"({"session":"s1"})"}},
        {"end", {R"({"session":"s1"})"}},
        {"end_and_revoke", {R"({"session":"s1"})"}},
        // Overlays, the banking warning and the help pop-up, with the session gone.
        {"ink_ready", {"{}"}, {}, {}, false, [this] { end_session(); }},
        {"ink_idle", {"{}"}},
        {"finance_show", {R"({"session":"s1","site":"bank.example"})"}},
        // Both close the pop-up after their answer: called from the main window, whose answer stays.
        {"help_popup_open", {"{}"}, {}, "main"},
        {"help_popup_close", {"{}"}, {}, "main"},
        // A viewer window: its keys, the connection and the exchanges with the host.
        {"viewer_identity", {"{}"}},
        {"viewer_pub", {"{}"}},
        {"viewer_ready", {"{}"}},
        {"viewer_live", {R"({"on":true})", R"({"on":false})"}},
        {"take_viewer_password", {"{}"}},
        {"take_viewer_message", {"{}"}},
        {"take_viewer_ticket", {"{}"}},
        {"open_viewer",
         {R"({"target":"123456789","password":null})",
          R"({"target":"ewa@pontra","password":"pw","quality":"best","message":"Cześć",)"
          R"("ticket":"t1","newWindow":true})"}},
        {"alias_check", {R"({"alias":"ewa@pontra","id":"123456789"})"}},
        {"alias_pin", {R"({"alias":"ewa@pontra","id":"123456789"})"}},
        {"sign_offer", {R"({"session":"s1","sdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"})"}},
        {"host_verify", {R"({"target":"123456789","session":"s1","answer":"v=0\r\n","sig":null,"serverPub":null})"}},
        {"host_repin", {R"({"target":"123456789","key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"}},
        {"pake_respond",
         {R"({"session":"s1","password":"haslo","host":{"alg":"argon2id","m":8,"i":1,"p":1,)"
          R"("len":32,"ver":19,"salt":"c2FsdHNhbHQ","msg":"AAAA"},"fpOffer":"aa","fpAnswer":"bb"})"}},
        {"pake_confirmed", {R"({"session":"s1","confirm":"abc"})"}},
        {"secret_set", {R"({"name":"viewer_pw_123456789","value":"haslo"})"}},
        {"secret_get", {R"({"name":"viewer_pw_123456789"})"}},
        {"secret_del", {R"({"name":"viewer_pw_123456789"})"}},
        {"capture_keys", {R"({"on":true})", R"({"on":false})"}},
        {"cursor_screen", {"{}"}},
        {"window_paints", {"{}"}},
        {"rtc_bridge_url", {"{}"}},
        {"clip_write", {R"({"text":"schowek"})"}},
        {"clip_read", {"{}"}},
        {"clipx_stamp", {"{}"}},
        {"clipx_demo", {"{}"}},
        {"clipx_files", {"{}"}},
        {"clipx_image_set", {}, {RawBody{"{}", png_base64()}}},
        {"clipx_image_get", {"{}"}},
        // The picks have tokens 0 and 1; the list of the first comes before its reads, the second is sent.
        {"clipx_pick", {"{}", "{}"}},
        {"clipx_pick_list", {R"({"token":0})"}},
        {"clipx_read", {R"({"i":0,"offset":0,"token":0})", R"({"i":0,"offset":0})"}},
        {"clipx_read_sha", {R"({"i":0,"token":0})"}},
        {"fmx_send_pick", {R"({"pick":1})"}},
        {"clipx_pick_free", {R"({"token":0})"}},
        {"clipx_recv_begin", {R"({"id":7,"files":[{"i":0,"path":"a.txt","size":3}]})"}},
        {"clipx_recv_chunk", {}, {RawBody{R"({"x-id":"7","x-i":"0"})", "YWJj"}}},
        {"clipx_recv_file_end", {fmt::format(R"({{"id":7,"i":0,"sha256":"{}"}})", abc_sha)}},
        {"clipx_recv_done", {R"({"id":7})"}},
        {"clipx_recv_cancel", {R"({"id":7})"}},
        {"clipx_reveal", {fmt::format(R"({{"dir":{}}})", json_text((root_ / "home/Pobrane/Pontra").string()))}},
        {"fmx_list", {fmt::format(R"({{"path":{}}})", json_text(files)), R"({"path":""})"}},
        // The first send has token 1.
        {"fmx_send_begin", {fmt::format(R"({{"paths":[{}]}})", json_text(files + "/a.txt"))}},
        {"fmx_read", {R"({"token":1,"i":0,"offset":0,"first":true})"}},
        {"fmx_read_sha", {R"({"token":1,"i":0})"}},
        {"fmx_send_free", {R"({"token":1})"}},
        {"fmx_have",
         {fmt::format(R"({{"dir":{},"src":"/home/ewa/src","files":[{{"i":0,"path":"src/a.txt","size":3}}]}})",
                      json_text(recv))}},
        {"fmx_recv_begin",
         {fmt::format(
             R"({{"id":9,"dir":{},"src":"/home/ewa/src","files":[{{"i":0,"path":"src/a.txt","size":3}}],"at":[0]}})",
             json_text(recv))}},
        {"fmx_seg", {R"({"id":9,"i":0,"at":0})"}},
        {"fmx_recv_chunk", {}, {RawBody{R"({"x-id":"9"})", "YWJj"}}},
        {"fmx_seg_end", {fmt::format(R"({{"id":9,"at":3,"sha256":"{}"}})", abc_sha)}},
        {"fmx_recv_done", {R"({"id":9})"}},
        {"fmx_recv_cancel", {R"({"id":9})"}},
        {"fmx_reveal", {fmt::format(R"({{"path":{}}})", json_text(recv + "/src"))}},
        {"fmx_discard", {fmt::format(R"({{"dir":{},"src":"/home/ewa/src"}})", json_text(recv))}},
        {"rec_start", {R"({"name":"Ewa"})"}},
        {"rec_push", {}, {RawBody{R"({"ts":"0"})", "AAAAAWdCwAqVoKD5AQ"}}},
        {"rec_stop", {"{}"}},
        {"report_save", {R"({"json":"{\"lang\":\"pl\",\"number\":\"R-1\"}","name":"raport.pdf"})"}},
        {"screenshot_save", {R"({"png":"iVBORw0KGgo=","name":"zrzut.png"})"}},
        {"recovery_key_save", {R"({"name":"Pontra-klucz.txt","content":"KEY-1234"})"}},
        {"thumb_save", {R"({"target":"123456789","jpeg":[255,216,255,217]})"}},
        // Last: these close every window but the main one, stop the host and ask for a restart.
        {"prepare_update", {"{}"}, {}, {}, true},
        {"app_restart", {"{}"}, {}, {}, true},
    };
  }

  void add_session() {
    app::SessionInfo info;
    info.session = "s1";
    info.from_id = "123456789";
    info.from_name = "Ewa";
    info.perm = session::Perm{};
    app_->state()->sessions.with([&](app::KeyedMap<app::SessionInfo>& s) { s.insert_or_assign("s1", info); });
  }
  void show_keys() {
    app::ShownBitlockerKeys shown;
    shown.request_id = 1;
    shown.items.emplace_back("C:", "111111-222222-333333-444444-555555-666666-777777-888888");
    shown.items.emplace_back("D:", "999999-000000-111111-222222-333333-444444-555555-666666");
    app_->state()->shown_bitlocker_keys.with(
        [&](app::KeyedMap<app::ShownBitlockerKeys>& m) { m.insert_or_assign("s1", std::move(shown)); });
  }
  void end_session() {
    app_->state()->sessions.with([](app::KeyedMap<app::SessionInfo>& s) { s.clear(); });
  }

  static std::string png_base64() {
    // A 1x1 grey picture.
    return "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNoAAAAggCBd81ytgAAAABJRU5ErkJggg";
  }

  struct Failure {
    std::string command;
    std::string call;
    std::string what;
  };

  // What the log says went wrong in a body since the last look: a throw or an answer dropped.
  static std::vector<std::string> body_faults() {
    std::vector<std::string> out;
    for (const LogRecord& r : LogCapture::get().take()) {
      if (r.message.find("PANIKA") != std::string::npos) {
        out.push_back("the body threw: " + r.message.substr(0, 300));
      } else if (r.message.find("nie odpowiedziało") != std::string::npos) {
        out.push_back("the body dropped its answer: " + r.message.substr(0, 300));
      }
    }
    return out;
  }

  // Sends `calls` of one command from `label`, one after the other; each call's result from the page, or the
  // failure of the whole batch.
  Result<json::Array> run_batch(const commands::CommandRow& row, const std::string& label,
                                const std::vector<std::string>& calls) {
    const auto limit = row.mode == commands::Mode::sync ? std::chrono::milliseconds(kSyncLimit)
                                                        : std::chrono::milliseconds(kAsyncLimit);
    json::Value list = json::Value::array();
    for (const std::string& call : calls) list.push(json::Value(call));
    auto got = run_js(label, kSweepScript, {{"calls", json::write(list)}, {"limit", std::to_string(limit.count())}},
                      limit * static_cast<int>(calls.size()) + 30s);
    if (!got) return fail("the page's batch did not end: " + got.error().message);
    auto results = json::parse(*got);
    if (!results || !results->is_array() || results->if_array()->size() != calls.size()) {
      return fail("the page answered no list of results: " + got->substr(0, 200));
    }
    return std::move(*results->if_array());
  }

  // Calls `calls` of one command from `label`; the calls' failures, and whether any call answered.
  bool sweep_one(MainThreadWatch& watch, const commands::CommandRow& row, const std::string& label,
                 const std::vector<std::string>& calls, std::vector<Failure>& failures) {
    ensure_window(label);
    watch.set_current(fmt::format("{} from {}", row.name, label));
    const std::string name(row.name);
    auto results = run_batch(row, label, calls);
    calls_made_ += calls.size();
    if (!results) {
      failures.push_back({name, "(all)", results.error().message});
      return false;
    }
    bool answered = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const json::Value& r = (*results)[i];
      const json::Value* err = r.find("err");
      std::string problem;
      if (r.find("late")) {
        problem = "no answer within the limit";
      } else if (r.find("bad")) {
        problem = "an answer that is no envelope: " + std::string(*r.find("bad")->as_string());
      } else if (err && (!err->is_string() || err->as_string()->empty())) {
        problem = "an error without text";
      } else {
        answered = true;
      }
      if (!problem.empty()) failures.push_back({name, calls[i], problem});
    }
    // A fault in the log is tracked down to its calls, each sent again alone.
    if (!body_faults().empty()) {
      for (const std::string& call : calls) {
        (void)run_batch(row, label, {call});
        for (std::string& fault : body_faults()) failures.push_back({name, call, std::move(fault)});
        ensure_window(label);
      }
    }
    return answered;
  }

  // What the calls must leave readable, checked after every batch: the settings file, every pin file that holds
  // pins, and the secrets file with the secret stored before the sweep. Each loss is reported once, with the command
  // whose calls came just before.
  void check_stores(std::string_view after, std::vector<Failure>& failures) {
    app::AppState& state = *app_->state();
    const fs::path data = root_ / "data";
    // Each loss under the name of its store.
    std::vector<std::pair<std::string, std::string>> lost;
    if (fs::exists(data / "config.json")) {
      if (auto read = config::config_from_json(slurp(data / "config.json")); !read) {
        lost.emplace_back("config.json", "the settings file no longer loads: " + read.error().message.substr(0, 200));
      }
    }
    for (std::string_view file : {trust::kAliasesFile, trust::kKeysFile}) {
      const fs::path path = data / file;
      if (fs::exists(path) && slurp(path) != "{}" && trust::read_pin_map(path).empty()) {
        lost.emplace_back(file, fmt::format("the pins of {} no longer load", file));
      }
    }
    auto stored = secrets::read_secrets_file(commands::secret_place(state).files);
    if (!stored || !stored->contains("sweep_kept")) {
      lost.emplace_back("secrets", "the secret stored before the sweep is lost");
    }
    for (auto& [store, what] : lost) {
      if (stores_lost_.insert(store).second) failures.push_back({std::string(after), "(its calls)", std::move(what)});
    }
  }

  fs::path root_;
  FakeStun stun_;
  commands::ControlCells cells_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<FakeHost> host_;
  std::mutex started_mu_;
  std::vector<std::unique_ptr<FakeHost>> started_;
  std::vector<std::string> registered_;
  std::set<std::string> stores_lost_;
  std::size_t calls_made_ = 0;
};

TEST_F(CommandSweep, EveryCommandAnswersEveryCall) {
  (void)LogCapture::get();
  MainThreadWatch watch;
  std::vector<Failure> failures;
  std::set<std::string> swept;
  const std::set<std::string> registered(registered_.begin(), registered_.end());

  // The commands in the table's order, then those the table does not know yet, which are called with wrong
  // arguments alone.
  const std::vector<Shape> table = shapes();
  std::vector<std::pair<const commands::CommandRow*, const Shape*>> order;
  std::set<std::string> shaped;
  for (const Shape& shape : table) {
    const commands::CommandRow* row = commands::find_command_row(shape.command);
    if (!row || !registered.contains(shape.command)) {
      failures.push_back({shape.command, "-", "the sweep's table names a command the registry does not hold"});
      continue;
    }
    shaped.insert(shape.command);
    order.emplace_back(row, &shape);
  }
  for (const std::string& name : registered_) {
    if (shaped.contains(name)) continue;
    failures.push_back({name, "-", "no page arguments in the sweep's table: called with wrong arguments alone"});
    order.emplace_back(commands::find_command_row(name), nullptr);
  }

  auto real_calls = [](const commands::CommandRow& row, const Shape& shape) {
    std::vector<std::string> calls;
    for (const RawBody& raw : shape.raw) calls.push_back(raw_call(row.name, raw));
    for (const std::string& args : shape.args) calls.push_back(json_call(row.name, args));
    return calls;
  };
  auto wrong_calls = [](const commands::CommandRow& row, const Shape* shape) {
    if (row.raw()) return wrong_raw_calls(row, shape && !shape->raw.empty() ? shape->raw.front() : RawBody{});
    return wrong_json_calls(row, shape && !shape->args.empty() ? shape->args.front() : "{}");
  };
  // The calls with a text grown by 1 MiB go in a batch of their own, whose effect no later call of the command can
  // put right before the stores are checked.
  auto run = [&](const commands::CommandRow& row, const Shape* shape, const std::vector<std::string>& calls) {
    if (shape && shape->before) shape->before();
    const std::string label = shape && !shape->window.empty() ? shape->window : page_window(row.name);
    std::vector<std::string> grown;
    std::vector<std::string> rest;
    for (const std::string& call : calls) (call.find("@@TAIL@@") != std::string::npos ? grown : rest).push_back(call);
    for (const std::vector<std::string>* batch : {&rest, &grown}) {
      if (batch->empty()) continue;
      if (sweep_one(watch, row, label, *batch, failures)) swept.insert(std::string(row.name));
      check_stores(row.name, failures);
    }
  };
  // First every command as its page calls it, so that each finds what the calls before it made (a pick, an offer,
  // a send), then every command with the wrong arguments; the commands that close windows and stop the host last.
  for (bool last : {false, true}) {
    for (const auto& [row, shape] : order) {
      if (shape && shape->last == last) run(*row, shape, real_calls(*row, *shape));
    }
    for (const auto& [row, shape] : order) {
      if ((shape ? shape->last : false) == last) run(*row, shape, wrong_calls(*row, shape));
    }
  }
  for (const std::string& name : registered_) {
    if (!swept.contains(name)) failures.push_back({name, "-", "never answered a call"});
  }
  // What the stubs were handed: folders and files of the test, or web addresses; the users panel alone.
  std::istringstream started(slurp(g_world->root / "started.txt"));
  for (std::string line; std::getline(started, line);) {
    const bool inside = line.starts_with("xdg-open " + g_world->root.path().string() + "/") ||
                        line.starts_with("xdg-open https://") || line.starts_with("xdg-open http://") ||
                        line == "gnome-control-center system users" || line.starts_with("systemctl --user ");
    if (!inside) failures.push_back({"-", line, "a program was started with something outside the test"});
  }

  std::string report;
  for (const Failure& f : failures) {
    report += fmt::format("\n  {}: {}\n    call: {}", f.command, f.what, f.call.substr(0, 400));
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures:" << report;
  EXPECT_EQ(swept.size(), registered_.size());
  RecordProperty("commands", static_cast<int>(registered_.size()));
  RecordProperty("calls", static_cast<int>(calls_made_));
  std::printf("command sweep: %zu commands, %zu calls\n", registered_.size(), calls_made_);
}

}  // namespace
}  // namespace pontra::test
