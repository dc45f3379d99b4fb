#include "engine/transfer/watcher.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/protocol/host_msg.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/interval.hpp"
#include "engine/transfer/blob_send.hpp"
#include "engine/transfer/offers.hpp"
#include "engine/transfer/pool_job.hpp"
#include "engine/util/text.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;
using boost::asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view kSessionTarget = "krv_core::session";

// What the last change test saw; a pass with the same values has nothing new to look at.
struct ChangeKey {
  std::uint64_t sequence = 0;
  bool clipboard = false;
  bool files_from_host = false;
  bool files = false;
  bool send_allowed = false;
  bool operator==(const ChangeKey&) const = default;
};

enum class Gate { unknown, on, off };

// A clipboard read waits for the owner's answer, so it runs on the blocking pool; a failed job reads as empty.
template <class F>
rt::Awaitable<std::invoke_result_t<F&>> pool_read(rt::BlockingPool& pool, F fn) {
  auto job = clip_job(pool, std::move(fn));
  auto got = co_await std::move(job);
  if (!got) co_return std::invoke_result_t<F&>{};
  co_return std::move(*got);
}

struct WatchState {
  std::optional<ChangeKey> key;
  bool concealed = false;
  Gate reported = Gate::unknown;
};

class Watcher {
 public:
  Watcher(std::shared_ptr<session::PeerChannel> control, ClipWatchSession s)
      : control_(std::move(control)), s_(std::move(s)), platform_(s_.clip->platform) {
    if (!s_.encode_png) {
      s_.encode_png = [](const platform::ClipboardImage& image) {
        return platform::clipboard::encode_png(platform::clipboard::Picture{image.width, image.height, image.bytes});
      };
    }
  }

  bool ended() const { return s_.ended && s_.ended(); }
  rt::Awaitable<void> pass();

 private:
  bool send_allowed() const { return s_.send_allowed && s_.send_allowed(); }
  void set_last_text(std::optional<std::string> text) { s_.last_text->set(std::move(text)); }
  rt::Awaitable<bool> files_step(const session::Perm& snapshot);
  rt::Awaitable<void> text_step(std::string text);
  rt::Awaitable<void> image_step();
  rt::Awaitable<std::optional<std::string>> read_text();
  rt::Awaitable<bool> read_concealed();

  std::shared_ptr<session::PeerChannel> control_;
  ClipWatchSession s_;
  std::shared_ptr<platform::Platform> platform_;
  WatchState st_;
};

rt::Awaitable<std::optional<std::string>> Watcher::read_text() {
  auto p = platform_;
  auto job = pool_read(*s_.pool, [p] { return p->clipboard_text(); });
  co_return co_await std::move(job);
}

rt::Awaitable<bool> Watcher::read_concealed() {
  auto p = platform_;
  auto job = pool_read(*s_.pool, [p] { return p->clipboard_concealed(); });
  co_return co_await std::move(job);
}

// True when the pass ends here: files are on the clipboard.
rt::Awaitable<bool> Watcher::files_step(const session::Perm& snapshot) {
  auto p = platform_;
  auto list_files = [p] { return p->clipboard_files(); };
  auto job = clip_job(*s_.pool, std::move(list_files));
  auto read = co_await std::move(job);
  std::vector<fs::path> files = read ? std::move(*read) : std::vector<fs::path>{};
  if (files.empty()) {
    s_.clip->last_files.set({});
    co_return false;
  }
  const bool changed = s_.clip->last_files.with([&](auto& last) {
    const bool differs = last != files;
    last = files;
    return differs;
  });
  if (changed && clip_policy(*s_.clip).send && (snapshot.files_from_host || snapshot.clipboard || snapshot.files)) {
    auto build = clip_offer_build(*s_.pool, std::move(files), s_.clip, !snapshot.files_from_host);
    (void)co_await std::move(build);
  }
  co_return true;
}

rt::Awaitable<void> Watcher::text_step(std::string text) {
  auto concealed_job = read_concealed();
  if (co_await std::move(concealed_job)) {
    set_last_text(std::move(text));
    co_return;
  }
  const bool fresh = s_.last_text->with([&](auto& last) {
    if (last && *last == text) return false;
    last = text;
    return true;
  });
  if (!fresh) co_return;
  const auto chars = util::char_count(text);
  std::string json = session::host_msg_json(session::HostMsg(session::host_msg::Clip{std::move(text)}));
  Result<void> sent = fail("brak kanalu control");
  if (control_) sent = co_await control_->send_text(std::move(json));
  if (!sent) {
    log::warn(kSessionTarget, "sesja {}: schowek - wyslanie tekstu do podgladu: {}", s_.session_id,
              sent.error().message);
    co_return;
  }
  log::info(kSessionTarget, "sesja {}: schowek - tekst {} znakow do podgladu", s_.session_id, chars);
  clip_done_send(*s_.clip, "from_host", "text", chars);
}

rt::Awaitable<void> Watcher::image_step() {
  if (!clip_state_lock(*s_.clip).clipboard) co_return;
  const bool to_viewer = clip_policy(*s_.clip).send;
  auto p = platform_;
  auto read_image = [p] { return p->clipboard_image(); };
  auto job = clip_job(*s_.pool, std::move(read_image));
  auto read = co_await std::move(job);
  if (!read || !*read) co_return;
  auto image = std::move(**read);
  const auto fp = clip_fingerprint(image.width, image.height, image.bytes);
  const bool same = s_.clip->last_image.with([&](auto& last) {
    const bool equal = last && *last == fp;
    last = fp;
    return equal;
  });
  if (same) co_return;
  if (!to_viewer) {
    log::info(kClipLogTarget,
              "schowek: obraz {}x{} nie wysylany - polityka schowka (host nie wysyla albo podglad nie przyjmuje)",
              image.width, image.height);
    co_return;
  }
  auto encode = [enc = s_.encode_png, image = std::move(image)] { return enc(image); };
  auto encode_job = clip_job(*s_.pool, std::move(encode));
  auto encoded = co_await std::move(encode_job);
  if (!encoded || !*encoded) co_return;
  auto png = std::move(**encoded);
  const std::uint64_t size = png.size();
  if (size > kClipImageMaxBytes) {
    log::info(kClipLogTarget, "schowek: obraz {} B ponad limit - pomijam", size);
    co_return;
  }
  auto send =
      clip_blob_send(*s_.clip, "image", size, std::nullopt, std::nullopt, std::nullopt, BlobSource(std::move(png)));
  auto sent = co_await std::move(send);
  if (!sent) {
    log::debug(kClipLogTarget, "schowek: wysylanie obrazu: {}", sent.error().message);
    co_return;
  }
  clip_done_send(*s_.clip, "from_host", "image", size);
}

rt::Awaitable<void> Watcher::pass() {
  // Change test.
  auto perm = clip_state_lock(*s_.clip);
  auto p = platform_;
  auto sequence_job = pool_read(*s_.pool, [p] { return p->clipboard_sequence(); });
  const std::optional<std::uint64_t> sequence = co_await std::move(sequence_job);
  if (sequence) {
    ChangeKey key{*sequence, perm.clipboard, perm.files_from_host, perm.files, send_allowed()};
    if (st_.key && *st_.key == key) co_return;
    st_.key = key;
  } else {
    st_.key.reset();
  }

  // Concealed items are never sent, and their text is remembered so that it is not sent once the mark goes.
  auto concealed_job = read_concealed();
  const bool concealed = co_await std::move(concealed_job);
  if (concealed != st_.concealed) {
    log::info(kSessionTarget, "sesja {}: schowek hosta {}", s_.session_id,
              concealed ? "poufny (np. haslo z menedzera) - nie wysylam" : "znowu zwykly");
    if (concealed && s_.journal) {
      auto data = json::Value::object();
      data.add("dir", "from_host");
      data.add("state", "skipped_concealed");
      s_.journal("clipboard", data);
    }
    st_.concealed = concealed;
  }
  if (concealed) {
    auto text_job = read_text();
    set_last_text(co_await std::move(text_job));
    co_return;
  }

  const auto snapshot = clip_state_lock(*s_.clip);
  auto files = files_step(snapshot);
  const bool files_held = co_await std::move(files);
  if (files_held) co_return;

  // The gate of the host clipboard towards the viewer.
  const bool gate = clip_state_lock(*s_.clip).clipboard;
  if (gate && !send_allowed()) {
    // What is copied while the viewer does not take it is not sent once it does.
    auto text_job = read_text();
    set_last_text(co_await std::move(text_job));
    co_return;
  }
  const Gate now = gate ? Gate::on : Gate::off;
  if (st_.reported != now) {
    log::info(kSessionTarget, "sesja {}: schowek hosta -> podglad {}", s_.session_id,
              gate ? "wlaczony" : "wylaczony (brak uprawnienia schowka)");
    st_.reported = now;
  }
  if (!gate) co_return;

  auto text_job = read_text();
  if (auto text = co_await std::move(text_job)) {
    auto step = text_step(std::move(*text));
    co_await std::move(step);
    co_return;
  }
  co_await image_step();
}

}  // namespace

rt::Awaitable<void> clipboard_watch_run(std::shared_ptr<session::PeerChannel> control, ClipWatchSession s,
                                        rt::Receiver<rt::Tick> ticks) {
  Watcher watcher(std::move(control), std::move(s));
  for (;;) {
    if (watcher.ended()) co_return;
    auto next = ticks.recv();
    auto tick = co_await std::move(next);
    if (!tick) co_return;
    co_await watcher.pass();
  }
}

rt::Awaitable<void> clipboard_watch_task(std::shared_ptr<session::PeerChannel> control, ClipWatchSession s) {
  auto [tx, rx] = rt::Channel<rt::Tick>();
  auto ticker = rt::run_ticker(rt::Interval(rt::SteadyClock::now(), std::chrono::seconds(1), rt::MissedTicks::burst),
                               std::move(tx));
  auto run = clipboard_watch_run(std::move(control), std::move(s), std::move(rx));
  co_await (std::move(run) || std::move(ticker));
}

}  // namespace pontra::transfer
