#include "support/session_harness.hpp"

#include <fstream>
#include <utility>

#include "engine/rt/async.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/json.hpp"

namespace pontra::test {

namespace {

rt::Runtime::Options two_workers() {
  rt::Runtime::Options o;
  o.workers = 2;
  return o;
}

}  // namespace

MemoryPeerChannel::MemoryPeerChannel(std::string label) : label_(std::move(label)) {
  auto [tx, rx] = rt::Channel<Message>();
  viewer_.emplace(std::move(tx));
  incoming_ = std::move(rx);
}

rt::Awaitable<Result<void>> MemoryPeerChannel::send_text(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (failure_) co_return fail(*failure_);
    if (closed_) co_return fail("closed");
    sent_.push_back(Message{std::vector<std::uint8_t>(text.begin(), text.end()), false});
    texts_.push_back(std::move(text));
  }
  co_return Result<void>{};
}

rt::Awaitable<Result<void>> MemoryPeerChannel::send_binary(std::vector<std::uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (failure_) co_return fail(*failure_);
    if (closed_) co_return fail("closed");
    sent_.push_back(Message{data, true});
    binaries_.push_back(std::move(data));
  }
  co_return Result<void>{};
}

rt::Awaitable<std::size_t> MemoryPeerChannel::buffered_amount() {
  std::function<std::size_t()> fn;
  {
    std::lock_guard lock(mu_);
    fn = buffered_;
  }
  co_return fn ? fn() : 0;
}

void MemoryPeerChannel::set_buffered(std::function<std::size_t()> fn) {
  std::lock_guard lock(mu_);
  buffered_ = std::move(fn);
}

std::vector<std::vector<std::uint8_t>> MemoryPeerChannel::binaries() const {
  std::lock_guard lock(mu_);
  return binaries_;
}

std::vector<MemoryPeerChannel::Message> MemoryPeerChannel::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

rt::Awaitable<bool> MemoryPeerChannel::close(rt::Duration) {
  viewer_close();
  co_return true;
}

rt::Receiver<MemoryPeerChannel::Message> MemoryPeerChannel::take_incoming() {
  std::lock_guard lock(mu_);
  return std::exchange(incoming_, rt::Receiver<Message>());
}

void MemoryPeerChannel::fail_sends(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

std::vector<std::string> MemoryPeerChannel::sent_texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

std::vector<json::Value> MemoryPeerChannel::sent_tagged(std::string_view tag) const {
  std::vector<json::Value> out;
  for (const auto& t : sent_texts()) {
    auto v = json::parse(t);
    if (!v) continue;
    const auto* kind = v->find("t");
    if (kind != nullptr && kind->as_string() == tag) out.push_back(std::move(*v));
  }
  return out;
}

std::size_t MemoryPeerChannel::binary_count() const {
  std::lock_guard lock(mu_);
  return binaries_.size();
}

bool MemoryPeerChannel::viewer_send(std::string text) {
  std::lock_guard lock(mu_);
  if (!viewer_) return false;
  return !viewer_->send(Message{std::vector<std::uint8_t>(text.begin(), text.end()), false});
}

bool MemoryPeerChannel::viewer_send_binary(std::vector<std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (!viewer_) return false;
  return !viewer_->send(Message{std::move(data), true});
}

void MemoryPeerChannel::viewer_close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  viewer_.reset();
}

bool MemoryPeerChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

SessionHarness::SessionHarness() : journal_dir(dir / "journal"), runtime(two_workers()) {
  LogCapture::get().take();
  auto [cmd_tx, cmd_rx] = rt::Channel<session::SessionCmd>();
  inbox_tx = std::move(cmd_tx);
  inbox = std::move(cmd_rx);
  auto [host_tx, host_rx] = rt::Channel<session::SessionToHost>();
  host = std::move(host_rx);
  auto [signal_tx, signal_rx] = rt::Channel<signal::SignalOut>();
  signal = std::move(signal_rx);

  args.session = "sess-1";
  args.peer_id = "111222333";
  args.peer_name = "Technik";
  args.host_name = "Komputer";
  args.journal_dir = journal_dir;
  args.platform = platform;
  args.registry = registry;
  args.uipc = ui_ask;
  args.host_tx = std::move(host_tx);
  args.signal_tx = std::move(signal_tx);
}

// The record may hold channels that live on the runtime: they go first, while the runtime still runs.
SessionHarness::~SessionHarness() {
  shared.reset();
  runtime.stop(std::chrono::seconds(5));
}

session::SessionShared& SessionHarness::build() {
  shared = session::session_shared_build(args, rt::WeakSender<session::SessionCmd>(inbox_tx), clock);
  shared->pool = &runtime.blocking();
  return *shared;
}

std::shared_ptr<MemoryPeerChannel> SessionHarness::open_control() {
  auto channel = std::make_shared<MemoryPeerChannel>("control");
  shared->clip->control.set(channel);
  return channel;
}

bool SessionHarness::run(rt::Awaitable<void> body) {
  auto task = runtime.spawn(std::move(body));
  return task.wait_for(std::chrono::seconds(10)).has_value();
}

std::vector<session::SessionToHost> SessionHarness::host_messages() {
  std::vector<session::SessionToHost> out;
  while (auto m = host.try_recv()) out.push_back(std::move(*m));
  return out;
}

std::optional<session::to_host::Approval> SessionHarness::next_question(rt::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto m = host.recv_for(deadline - now);
    if (!m) return std::nullopt;
    if (auto* q = std::get_if<session::to_host::Approval>(&*m)) return std::move(*q);
  }
}

namespace {

// Takes the waiting question's answer sender out of the session; none when no question waits under `number`.
std::optional<rt::OneshotSender<bool>> take_question(session::SessionShared& shared, std::uint32_t number) {
  std::lock_guard lock(shared.questions_mu);
  const auto it = shared.pending_questions.find(number);
  if (it == shared.pending_questions.end()) return std::nullopt;
  auto answer = std::move(it->second);
  shared.pending_questions.erase(it);
  return answer;
}

}  // namespace

bool SessionHarness::answer_question(std::uint32_t number, bool yes) {
  auto answer = take_question(*shared, number);
  return answer && !answer->send(yes);
}

bool SessionHarness::withdraw_question(std::uint32_t number) {
  return take_question(*shared, number).has_value();  // the sender closes as it goes
}

bool SessionHarness::question_waiting(std::uint32_t number) const {
  std::lock_guard lock(shared->questions_mu);
  return shared->pending_questions.contains(number);
}

std::vector<signal::SignalOut> SessionHarness::signal_messages() {
  std::vector<signal::SignalOut> out;
  while (auto m = signal.try_recv()) out.push_back(std::move(*m));
  return out;
}

std::vector<json::Value> SessionHarness::journal_entries(std::string_view kind) const {
  std::vector<json::Value> out;
  for (auto& line : journal_lines()) {
    const auto* k = line.find("k");
    if (k && k->if_string() && *k->if_string() == kind) out.push_back(std::move(line));
  }
  return out;
}

std::vector<json::Value> SessionHarness::journal_lines() const {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(shared->journal_mu);
    if (shared->journal) path = shared->journal->path;
  }
  std::vector<json::Value> lines;
  if (!path) return lines;
  std::ifstream in(*path);
  for (std::string line; std::getline(in, line);) {
    if (auto v = json::parse(line)) lines.push_back(std::move(*v));
  }
  return lines;
}

}  // namespace pontra::test
