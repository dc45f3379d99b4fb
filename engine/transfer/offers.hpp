#pragma once

// The host's files offered to the viewer: building an offer from local paths (the registry keeps the newest few),
// and serving the viewer's "files_get" for one, with the host user's consent where it is needed.

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/rt/runtime.hpp"
#include "engine/transfer/clip_shared.hpp"

namespace pontra::transfer {

inline constexpr std::string_view kClipLogTarget = "krv_core::clipsession";
// Offers kept for later "files_get"s; an older id answers "unknown_offer".
inline constexpr std::size_t kOffersKept = 16;
// How long a fetch waits for the host user's answer.
inline constexpr rt::Duration kOfferAnswerLimit = std::chrono::seconds(60);

// Runs `fn` on `pool`; none when it throws or the job is dropped. The awaiting task's cancellation still ends it.
template <class F>
rt::Awaitable<std::optional<std::invoke_result_t<F&>>> clip_job(rt::BlockingPool& pool, F fn) {
  std::optional<std::invoke_result_t<F&>> out;
  try {
    auto job = rt::spawn_blocking(pool, std::move(fn));
    auto value = co_await std::move(job);
    out.emplace(std::move(value));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return out;
}

// Walks `paths` on `pool`, registers the offer and announces it with "files_offer" (names left out when
// `names_withheld`). None when nothing was offered: a walk error, only links and special files, or a failed job.
rt::Awaitable<std::optional<std::uint32_t>> clip_offer_build(rt::BlockingPool& pool,
                                                             std::vector<std::filesystem::path> paths,
                                                             std::shared_ptr<ClipShared> clip, bool names_withheld);

// Serves one "files_get": checks the offer and the permission, asks the host user unless the offer carries names
// and asking is off, then sends every file of the offer as a "file" blob and ends with "files_done".
rt::Awaitable<void> clip_offer_fetch_task(std::shared_ptr<ClipShared> clip, std::uint32_t id);

}  // namespace pontra::transfer
