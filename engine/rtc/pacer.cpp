#include "engine/rtc/pacer.hpp"

#include <algorithm>
#include <cmath>

namespace pontra::rtc {
namespace {

double bits_of(const RtpItem& item) { return static_cast<double>(rtp_wire_size(item.packet)) * 8.0; }

}  // namespace

Pacer::Pacer(Config config) : cfg_(config), rate_(config.rate), allowance_(config.initial_allowance_bits) {}

void Pacer::refill(TimePoint now) {
  if (!refilled_at_) {
    refilled_at_ = now;
    return;
  }
  if (now <= *refilled_at_) return;
  const double elapsed = std::chrono::duration<double>(now - *refilled_at_).count();
  refilled_at_ = now;
  // A bucket already above the burst (a large starting allowance) keeps what it has but gains nothing.
  if (allowance_ >= cfg_.burst_bits) return;
  allowance_ = std::min(cfg_.burst_bits, allowance_ + rate_ * elapsed);
}

bool Pacer::incoming(MediaItem& item, InterceptorIo& io) {
  const auto* batch = std::get_if<RtcpBatch>(&item);
  if (batch == nullptr) return true;
  const auto cap = batch->attribute(RtcpAttr::target_cap);
  if (!cap || !std::isfinite(*cap) || *cap <= 0) return true;
  refill(io.now());  // what accrued so far accrued at the old rate
  rate_ = *cap;
  return true;
}

bool Pacer::outgoing(MediaItem& item, InterceptorIo& io) {
  auto* rtp = std::get_if<RtpItem>(&item);
  if (rtp == nullptr) return true;
  refill(io.now());
  if (queue_.empty() && allowance_ > 0) {
    allowance_ -= bits_of(*rtp);
    return true;
  }
  if (queue_.size() >= cfg_.queue_limit) {
    ++stats_.dropped;
    return false;
  }
  queue_.push_back(std::move(item));
  return false;
}

void Pacer::drain(InterceptorIo& io) {
  while (!queue_.empty() && allowance_ > 0) {
    MediaItem item = std::move(queue_.front());
    queue_.pop_front();
    allowance_ -= bits_of(std::get<RtpItem>(item));
    ++stats_.paced;
    io.send(std::move(item));
  }
}

void Pacer::tick(InterceptorIo& io) {
  if (queue_.empty()) return;
  refill(io.now());
  drain(io);
}

std::optional<TimePoint> Pacer::next_tick() const {
  if (queue_.empty() || !refilled_at_) return std::nullopt;
  if (allowance_ > 0) return *refilled_at_;
  if (rate_ <= 0) return std::nullopt;
  // The first instant at which the allowance is above zero again.
  const double wait_s = -allowance_ / rate_;
  const auto wait = std::chrono::ceil<util::Clock::duration>(std::chrono::duration<double>(wait_s));
  return *refilled_at_ + wait + util::Clock::duration(1);
}

}  // namespace pontra::rtc
