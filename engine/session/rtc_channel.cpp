#include "engine/session/rtc_channel.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/rt/async.hpp"
#include "engine/rt/notifier.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rtc/peer_connection.hpp"

namespace pontra::session {
namespace {

constexpr std::string_view kGone = "kanal zamkniety";

// What the data channel's callbacks reach; the adapter holds it too, so neither keeps the other alive.
struct Link {
  std::mutex mu;
  std::optional<rt::Sender<PeerChannel::Message>> incoming;
  std::atomic<bool> closed{false};
  std::shared_ptr<rt::detail::Notifier> notifier = rt::detail::Notifier::make();

  void close() {
    {
      std::lock_guard lock(mu);
      incoming.reset();
    }
    closed.store(true);
    notifier->notify();
  }
};

class RtcPeerChannel final : public PeerChannel {
 public:
  RtcPeerChannel(rt::Executor strand, std::shared_ptr<rtc::DataChannel> channel)
      : strand_(std::move(strand)), channel_(std::move(channel)), label_(channel_->label()) {
    auto [tx, rx] = rt::Channel<Message>();
    link_->incoming.emplace(std::move(tx));
    incoming_ = std::move(rx);
    channel_->on_message([link = link_](rtc::DataChannel::Message m) {
      std::lock_guard lock(link->mu);
      if (link->incoming) (void)link->incoming->send(Message{std::move(m.data), m.binary});
    });
    channel_->on_close([link = link_] { link->close(); });
    if (channel_->ready_state() == rtc::DataChannel::ReadyState::closed) link_->close();
  }

  ~RtcPeerChannel() override {
    // The channel may outlive the adapter; its callbacks then have nobody to tell.
    rt::post_to(strand_, [channel = channel_] {
      channel->on_message(nullptr);
      channel->on_close(nullptr);
    });
  }

  const std::string& label() const override { return label_; }

  rt::Awaitable<Result<void>> send_text(std::string text) override {
    return on_strand<Result<void>>(
        [text = std::move(text), after = after_send_](rtc::DataChannel& c) {
          auto r = c.send_text(text);
          after->store(c.buffered_amount());
          return r;
        },
        fail(std::string(kGone)));
  }

  rt::Awaitable<Result<void>> send_binary(std::vector<std::uint8_t> data) override {
    std::vector<std::vector<std::uint8_t>> one;
    one.push_back(std::move(data));
    return send_binaries(std::move(one));
  }

  rt::Awaitable<Result<void>> send_binaries(std::vector<std::vector<std::uint8_t>> messages) override {
    return on_strand<Result<void>>(
        [messages = std::move(messages), after = after_send_](rtc::DataChannel& c) {
          Result<void> r;
          for (const auto& m : messages)
            if (r = c.send_binary(rtc::Packet(m)); !r) break;
          after->store(c.buffered_amount());
          return r;
        },
        fail(std::string(kGone)));
  }

  // The first question after a send is answered with what that send left queued, without a trip to the strand: a
  // sender pacing itself asks before every piece, and the queue only grows by sends, so the answer is never below
  // the truth. A second question in a row (a sender waiting for the queue to drain) asks the channel.
  rt::Awaitable<std::size_t> buffered_amount() override {
    if (const auto known = after_send_->exchange(kUnknown); known != kUnknown) co_return known;
    co_return co_await on_strand<std::size_t>([](rtc::DataChannel& c) { return c.buffered_amount(); }, 0);
  }

  rt::Awaitable<bool> close(rt::Duration limit) override {
    auto link = link_;
    const auto deadline = rt::SteadyClock::now() + limit;
    rt::post_to(strand_, [channel = channel_] { channel->close(); });
    for (;;) {
      const auto seen = link->notifier->epoch();
      if (link->closed.load()) co_return true;
      if (!co_await link->notifier->wait(seen, deadline)) co_return link->closed.load();
    }
  }

  rt::Receiver<Message> take_incoming() override {
    std::lock_guard lock(incoming_mu_);
    return std::exchange(incoming_, rt::Receiver<Message>());
  }

 private:
  // Runs `fn` on the channel's strand and completes with its answer; `gone` when the strand no longer runs it.
  template <class T, class F>
  rt::Awaitable<T> on_strand(F fn, T gone) {
    auto [tx, rx] = rt::Oneshot<T>();
    rt::post_to(strand_, [channel = channel_, fn = std::move(fn), tx = std::move(tx)]() mutable {
      (void)tx.send(fn(*channel));
    });
    auto answer = co_await rx.recv();
    if (!answer) co_return gone;
    co_return std::move(*answer);
  }

  rt::Executor strand_;
  std::shared_ptr<rtc::DataChannel> channel_;
  std::string label_;
  static constexpr std::size_t kUnknown = SIZE_MAX;
  // The buffered amount the last send left; kUnknown once a question has taken it.
  std::shared_ptr<std::atomic<std::size_t>> after_send_ = std::make_shared<std::atomic<std::size_t>>(kUnknown);
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::mutex incoming_mu_;
  rt::Receiver<Message> incoming_;
};

}  // namespace

std::shared_ptr<PeerChannel> rtc_peer_channel(const rt::Executor& strand, std::shared_ptr<rtc::DataChannel> channel) {
  return std::make_shared<RtcPeerChannel>(strand, std::move(channel));
}

}  // namespace pontra::session
