#pragma once

// The host's files offered to the viewer: building an offer from local paths (the registry keeps the newest few),
// and serving the viewer's "files_get" for one, with the host user's consent where it is needed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/rt/runtime.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/transfer/pool_job.hpp"

namespace pontra::transfer {

// Offers kept for later "files_get"s; an older id answers "unknown_offer".
inline constexpr std::size_t kOffersKept = 16;
// How long a fetch waits for the host user's answer.
inline constexpr rt::Duration kOfferAnswerLimit = std::chrono::seconds(60);

// Walks `paths` on `pool`, registers the offer and announces it with "files_offer" (names left out when
// `names_withheld`). None when nothing was offered: a walk error, only links and special files, or a failed job.
rt::Awaitable<std::optional<std::uint32_t>> clip_offer_build(rt::BlockingPool& pool,
                                                             std::vector<std::filesystem::path> paths,
                                                             std::shared_ptr<ClipShared> clip, bool names_withheld);

// Serves one "files_get": checks the offer and the permission, asks the host user unless the offer carries names
// and asking is off, then sends every file of the offer as a "file" blob and ends with "files_done".
rt::Awaitable<void> clip_offer_fetch_task(std::shared_ptr<ClipShared> clip, std::uint32_t id);

}  // namespace pontra::transfer
