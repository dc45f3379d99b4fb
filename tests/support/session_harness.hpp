#pragma once

// One host session's shared record over fakes, for the tests of the session engine: a fake platform, memory data
// channels, the host service's and the signalling client's receivers, a manual clock, a journal folder of its own
// and the process's log capture. Later session tests extend this fixture rather than build their own.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rt/runtime.hpp"
#include "engine/session/shared.hpp"
#include "engine/session/task.hpp"
#include "engine/util/clock.hpp"
#include "support/fake_platform.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

// A data channel in memory: what the session sends is kept for the test, and the test plays the viewer's side.
class MemoryPeerChannel final : public session::PeerChannel {
 public:
  explicit MemoryPeerChannel(std::string label);

  const std::string& label() const override { return label_; }
  rt::Awaitable<Result<void>> send_text(std::string text) override;
  rt::Awaitable<Result<void>> send_binary(std::vector<std::uint8_t> data) override;
  rt::Awaitable<std::size_t> buffered_amount() override;
  rt::Awaitable<bool> close(rt::Duration limit) override;
  rt::Receiver<Message> take_incoming() override;

  // Every later send is refused with `error` (none: sends are taken again).
  void fail_sends(std::optional<std::string> error);
  std::vector<std::string> sent_texts() const;
  // The texts sent that are JSON objects whose "t" is `tag`, parsed, in order.
  std::vector<json::Value> sent_tagged(std::string_view tag) const;
  std::size_t binary_count() const;
  std::vector<std::vector<std::uint8_t>> binaries() const;
  // Every message sent, texts and binaries, in the order they were taken.
  std::vector<Message> sent() const;
  // What buffered_amount() answers from now on (unset: 0); it may run on any task.
  void set_buffered(std::function<std::size_t()> fn);
  // The viewer's side: a text message to the session, and the channel closing from there.
  bool viewer_send(std::string text);
  bool viewer_send_binary(std::vector<std::uint8_t> data);
  void viewer_close();
  bool closed() const;

 private:
  std::string label_;
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<std::vector<std::uint8_t>> binaries_;
  std::vector<Message> sent_;
  std::function<std::size_t()> buffered_;
  std::optional<std::string> failure_;
  std::optional<rt::Sender<Message>> viewer_;
  rt::Receiver<Message> incoming_;
  bool closed_ = false;
};

class SessionHarness {
 public:
  SessionHarness();
  ~SessionHarness();

  // Builds the shared record from `args` the way the session task does, with the inbox's weak sender.
  session::SessionShared& build();

  // Opens the "control" channel of the session.
  std::shared_ptr<MemoryPeerChannel> open_control();

  // Runs `body` on the runtime and waits for its end (at most 10 s); false when it did not end.
  bool run(rt::Awaitable<void> body);

  std::vector<session::SessionToHost> host_messages();
  // The host service's side of questions to the person at the computer: the next question sent (waiting at most
  // `limit`), and the answer delivered as the loop delivers it; false when no question waits under `number`.
  std::optional<session::to_host::Approval> next_question(rt::Duration limit = std::chrono::seconds(5));
  bool answer_question(std::uint32_t number, bool yes);
  // Withdraws the question: its answer sender is taken out and dropped.
  bool withdraw_question(std::uint32_t number);
  bool question_waiting(std::uint32_t number) const;
  std::vector<signal::SignalOut> signal_messages();
  // The journal's lines as written so far; the header first.
  std::vector<json::Value> journal_lines() const;
  // The journal's entries of `kind` ("k"), without the header.
  std::vector<json::Value> journal_entries(std::string_view kind) const;
  static std::vector<LogRecord> logs() { return LogCapture::get().take(); }

  util::ManualClock clock;
  TempDir dir;
  std::filesystem::path journal_dir;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<session::SessionRegistry> registry = std::make_shared<session::SessionRegistry>();
  // What the application at the computer announced it can ask; no announcement at first.
  std::shared_ptr<session::UiAskRegistry> ui_ask = std::make_shared<session::UiAskRegistry>();
  // The host service's strong sender into the inbox, and the inbox itself.
  rt::Sender<session::SessionCmd> inbox_tx;
  rt::Receiver<session::SessionCmd> inbox;
  rt::Receiver<session::SessionToHost> host;
  rt::Receiver<signal::SignalOut> signal;

  // What the session starts from; change it before build(). The record refers to the clock, so it comes after.
  session::SessionArgs args;
  std::shared_ptr<session::SessionShared> shared;

  // Last, so that it stops first: no task it ran outlives the record.
  rt::Runtime runtime;
};

}  // namespace pontra::test
