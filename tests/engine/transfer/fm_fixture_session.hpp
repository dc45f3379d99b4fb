#pragma once

// A file-manager session over memory channels: the receiving side of "clip-bin" (RecvFixture), a temporary HOME
// for the file operations, a scripted asker in place of the person at the computer, and a host service that
// answers the browse question as told and keeps the transfer events and request states it is sent.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/rt/oneshot.hpp"
#include "engine/transfer/fm_request.hpp"
#include "engine/transfer/fm_send.hpp"
#include "engine/util/json.hpp"
#include "fm_fixture.hpp"
#include "recv_fixture.hpp"
#include "support/eventually.hpp"

namespace pontra::transfer::test {

struct FmQuestion {
  std::string kind;
  json::Value details;
  std::uint32_t number = 0;
};

struct FmSessionFixture : RecvFixture {
  // How the host service answers "browse for the rest of the session?": yes, no, or never.
  enum class BrowseAnswer { yes, no, silent };

  FmSessionFixture() {
    env.fm = home.ctx;
    room(std::uint64_t{1} << 50);
    fs::create_directories(home / "Documents");
    pump = runtime.spawn(host_pump(this));
  }
  // The tasks end before the members they use go: the runtime belongs to the base and would outlive them.
  ~FmSessionFixture() { (void)runtime.stop(std::chrono::seconds(5)); }

  static rt::Awaitable<void> host_pump(FmSessionFixture* f) {
    for (;;) {
      auto next = f->host.recv();
      auto msg = co_await std::move(next);
      if (!msg) co_return;
      std::lock_guard lock(f->mu);
      if (auto* b = std::get_if<session::to_host::BrowseRequest>(&*msg)) {
        ++f->browse_requests;
        if (f->browse == BrowseAnswer::silent) {
          f->silent.push_back(std::move(b->reply));
        } else {
          (void)b->reply.send(f->browse == BrowseAnswer::yes);
        }
      } else if (auto* t = std::get_if<session::to_host::Transfer>(&*msg)) {
        f->events.push_back(std::move(*t));
      } else if (auto* r = std::get_if<session::to_host::RequestState>(&*msg)) {
        f->states.push_back(std::move(*r));
      } else if (auto* c = std::get_if<session::to_host::Chat>(&*msg); c && c->session.empty()) {
        ++f->marks_seen;
      }
    }
  }

  static rt::Awaitable<std::optional<std::string>> ask_wait(FmSessionFixture* f, json::Value notice,
                                                            std::optional<std::string> fixed) {
    std::optional<rt::OneshotReceiver<std::optional<std::string>>> wait;
    if (!fixed) {
      auto [tx, rx] = rt::Oneshot<std::optional<std::string>>();
      std::lock_guard lock(f->mu);
      f->open.push_back(std::move(tx));
      wait.emplace(std::move(rx));
    }
    co_await fm_send_json(*f->clip, std::move(notice));
    if (fixed) co_return *fixed == "allow" ? std::nullopt : fixed;
    auto recv = wait->recv();
    auto got = co_await std::move(recv);
    if (!got) co_return std::string("denied");
    co_return *got;
  }

  FmSession session() {
    FmSession s;
    s.session_id = clip->session;
    s.clip = clip;
    s.env = env;
    s.question_lock = question_lock;
    s.question_number = [this] { return ++numbers; };
    s.ask = [this](std::string kind, std::uint32_t number, json::Value details, json::Value notice) {
      std::optional<std::string> fixed;
      {
        std::lock_guard lock(mu);
        asked.push_back(FmQuestion{kind, std::move(details), number});
        fixed = answer;
      }
      return ask_wait(this, std::move(notice), fixed);
    };
    s.browse_answer_limit = browse_limit;
    return s;
  }

  // Runs one request to its end.
  void request(FmRequest r) { run(fm_request_task(session(), std::move(r))); }
  // Starts one request; it ends by itself.
  rt::Task start(FmRequest r) { return runtime.spawn(fm_request_task(session(), std::move(r))); }

  // Answers the oldest open question ("allow", or a refusal code).
  bool answer_open(std::optional<std::string> refusal) {
    std::lock_guard lock(mu);
    if (open.empty()) return false;
    (void)open.front().send(std::move(refusal));
    open.pop_front();
    return true;
  }
  std::size_t open_count() {
    std::lock_guard lock(mu);
    return open.size();
  }
  std::vector<FmQuestion> questions() {
    std::lock_guard lock(mu);
    return asked;
  }
  // Until the host pump has taken every message sent to the host so far: a marker (a chat of no session) goes to
  // the host behind them, and this returns once the pump has seen it.
  bool host_settled() {
    std::uint64_t mark = 0;
    {
      std::lock_guard lock(mu);
      mark = ++marks_sent;
    }
    if (clip->to_host.send(session::to_host::Chat{"", "mark"})) return false;  // handed back: the pump is gone
    return pontra::test::eventually([&] {
      std::lock_guard lock(mu);
      return marks_seen >= mark;
    });
  }
  std::vector<session::to_host::Transfer> fm_events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<json::Value> tagged(std::string_view t) { return control->sent_tagged(t); }
  // The tags of every message on "control", in order.
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    for (const auto& t : texts()) out.emplace_back(*json::parse(t)->find("t")->as_string());
    return out;
  }
  // The journal records of op `op` (file-manager records carry "op").
  std::vector<json::Value> records_of(std::string_view op) {
    for (auto& r : clip_records_take(*clip)) kept.push_back(std::move(r.value));
    std::vector<json::Value> out;
    for (const auto& v : kept) {
      const auto* o = v.find("op");
      if (o != nullptr && o->as_string() == op) out.push_back(v);
    }
    return out;
  }
  // The transfer records (state present) of transfer `xid`.
  std::vector<std::string> states_of(std::uint32_t xid) {
    (void)records_of("");
    std::vector<std::string> out;
    for (const auto& v : kept) {
      const auto* id = v.find("id");
      const auto* st = v.find("state");
      if (id && st && id->as_u64() == xid) out.emplace_back(*st->as_string());
    }
    return out;
  }
  void perms(session::Perm p) { perm->set(p); }

  fmtest::FmHome home;
  std::shared_ptr<rt::AsyncMutex> question_lock = std::make_shared<rt::AsyncMutex>();
  std::atomic<std::uint32_t> numbers{100};
  rt::Duration browse_limit = std::chrono::milliseconds(5000);

  std::mutex mu;
  BrowseAnswer browse = BrowseAnswer::no;
  int browse_requests = 0;
  std::vector<rt::OneshotSender<bool>> silent;
  std::vector<session::to_host::Transfer> events;
  std::vector<session::to_host::RequestState> states;
  std::uint64_t marks_sent = 0;
  std::uint64_t marks_seen = 0;
  std::optional<std::string> answer;  // set: every question answered at once ("allow" or a code)
  std::vector<FmQuestion> asked;
  std::deque<rt::OneshotSender<std::optional<std::string>>> open;
  std::vector<json::Value> kept;
  std::optional<rt::Task> pump;
};

inline std::vector<std::uint8_t> fm_bytes(std::size_t n, unsigned seed = 7) { return recv_pattern(n, seed); }

}  // namespace pontra::transfer::test
