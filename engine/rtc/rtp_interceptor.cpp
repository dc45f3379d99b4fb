#include "engine/rtc/rtp_interceptor.hpp"

#include <algorithm>

namespace pontra::rtc {

std::optional<double> RtcpBatch::attribute(RtcpAttr kind) const {
  for (const auto& [k, v] : attributes)
    if (k == kind) return v;
  return std::nullopt;
}

void RtcpBatch::set_attribute(RtcpAttr kind, double value) {
  for (auto& [k, v] : attributes)
    if (k == kind) {
      v = value;
      return;
    }
  attributes.emplace_back(kind, value);
}

class InterceptorChain::Io final : public InterceptorIo {
 public:
  Io(InterceptorChain& chain, std::size_t index) : chain_(chain), index_(index) {}
  TimePoint now() const override { return chain_.clock_.now(); }
  void send(MediaItem item) override { chain_.outgoing_from(index_, std::move(item)); }

 private:
  InterceptorChain& chain_;
  std::size_t index_;
};

void InterceptorChain::add(int position, std::shared_ptr<Interceptor> interceptor) {
  auto at = std::upper_bound(entries_.begin(), entries_.end(), position,
                             [](int p, const Entry& e) { return p < e.position; });
  entries_.insert(at, Entry{position, std::move(interceptor)});
}

bool InterceptorChain::run_incoming(MediaItem& item) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Hold a reference: an interceptor's own sends may reach code that changes the chain.
    auto keep = entries_[i].interceptor;
    Io io(*this, i);
    if (!keep->incoming(item, io)) return false;
  }
  return true;
}

void InterceptorChain::run_outgoing(MediaItem item) { outgoing_from(entries_.size(), std::move(item)); }

void InterceptorChain::outgoing_from(std::size_t below, MediaItem item) {
  for (std::size_t i = below; i-- > 0;) {
    auto keep = entries_[i].interceptor;
    Io io(*this, i);
    if (!keep->outgoing(item, io)) return;
  }
  if (wire_) wire_(item);
}

void InterceptorChain::tick() {
  for (std::size_t i = entries_.size(); i-- > 0;) {
    auto keep = entries_[i].interceptor;
    Io io(*this, i);
    keep->tick(io);
  }
}

std::optional<TimePoint> InterceptorChain::next_tick() const {
  std::optional<TimePoint> best;
  for (const auto& e : entries_)
    if (auto t = e.interceptor->next_tick(); t && (!best || *t < *best)) best = t;
  return best;
}

void InterceptorChain::bind_local(const StreamInfo& info) {
  for (auto& e : entries_) e.interceptor->bind_local(info);
}
void InterceptorChain::unbind_local(std::uint32_t ssrc) {
  for (auto& e : entries_) e.interceptor->unbind_local(ssrc);
}
void InterceptorChain::bind_remote(const StreamInfo& info) {
  for (auto& e : entries_) e.interceptor->bind_remote(info);
}
void InterceptorChain::unbind_remote(std::uint32_t ssrc) {
  for (auto& e : entries_) e.interceptor->unbind_remote(ssrc);
}
void InterceptorChain::close() {
  for (auto& e : entries_) e.interceptor->close();
}

std::vector<int> InterceptorChain::positions() const {
  std::vector<int> out;
  for (const auto& e : entries_) out.push_back(e.position);
  return out;
}

}  // namespace pontra::rtc
