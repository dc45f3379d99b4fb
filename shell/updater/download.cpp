#include "shell/updater/download.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/minisign.hpp"
#include "engine/log/log.hpp"
#include "engine/net/https.hpp"
#include "shell/updater/check.hpp"
#include "shell/updater/manifest.hpp"

namespace pontra::updater {
namespace {

constexpr std::string_view kDownloadLog = "updater";

std::string_view without_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

}  // namespace

bool same_version(std::string_view a, std::string_view b) {
  a = without_v(a);
  b = without_v(b);
  auto pa = appconfig::parse_semver(a);
  auto pb = appconfig::parse_semver(b);
  if (pa && pb) return compare_versions(*pa, *pb) == std::strong_ordering::equal;
  return a == b;
}

std::string version_mismatch_text(std::string_view signed_version, std::string_view announced) {
  return fmt::format(
      "The update was signed for version {} but the update endpoint announced version {}. The endpoint response may "
      "have been tampered with to force installing a different release.",
      signed_version, announced);
}

Result<SignatureVerdict> check_signature(std::string_view pubkey, std::string_view signature,
                                         std::span<const std::uint8_t> bytes, std::string_view version) {
  namespace ms = crypto::minisign;
  auto key = ms::parse_public_key_base64(pubkey);
  if (!key) return fail(fmt::format("the update public key cannot be read: {}", key.error()));
  auto sig = ms::parse_signature_base64(signature);
  if (!sig) return fail(fmt::format("the update signature cannot be read: {}", sig.error()));
  if (auto ok = ms::verify(*key, *sig, bytes, ms::LegacyRule::Accept); !ok) {
    return fail(fmt::format("the update signature does not hold: {}", ok.error()));
  }
  SignatureVerdict verdict;
  for (std::string_view item : ms::trusted_comment_items(sig->trusted_comment)) {
    if (!item.starts_with("version:")) continue;
    item.remove_prefix(std::string_view("version:").size());
    if (!same_version(item, version)) return fail(version_mismatch_text(without_v(item), without_v(version)));
    verdict.version_signed = true;
  }
  return verdict;
}

DownloadMeter::Step DownloadMeter::add(std::uint64_t length, std::uint64_t total) {
  std::lock_guard lock(mu_);
  downloaded_ += length;
  if (total != 0) total_ = total;
  Step step;
  if (total_ != 0) step.fraction = static_cast<double>(downloaded_) / static_cast<double>(total_);
  const double tenths = std::clamp(step.fraction * 10.0, 0.0, 255.0);
  const auto tenth = static_cast<std::uint8_t>(tenths);
  if (tenth > last_tenth_) {
    last_tenth_ = tenth;
    step.percent = tenth * 10;
  }
  return step;
}

Result<std::vector<std::uint8_t>> download_package(const UpdaterOptions& options, const FoundRelease& release,
                                                   std::string_view running_version,
                                                   const std::function<void(std::uint64_t, std::uint64_t)>& on_chunk) {
  if (!release.url.starts_with("https:")) {
    log::warn(kDownloadLog, "the update download URL {} does not use the `https` protocol", release.url);
  }
  net::HttpsOptions h = request_options(options, running_version, "application/octet-stream", release.request_limit);
  h.max_body_bytes = options.max_package_bytes;
  std::uint64_t seen = 0;
  h.on_body = [&](const net::BodyProgress& p) {
    // An error page is not the package: no progress for it.
    if (p.status < 200 || p.status > 299) return true;
    const std::uint64_t chunk = p.received - seen;
    seen = p.received;
    if (on_chunk) on_chunk(chunk, p.declared.value_or(0));
    return true;
  };
  auto response = net::https_get(release.url, h);
  if (!response) {
    if (response.error().kind == net::HttpsErrorKind::too_large) {
      return fail(fmt::format("the update package is larger than {} bytes", options.max_package_bytes));
    }
    return fail(std::move(response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    std::string status = std::to_string(response->status);
    if (!response->reason.empty()) status += " " + response->reason;
    return fail(fmt::format("Download request failed with status: {}", status));
  }
  if (!response->complete) return fail("the update download ended before the whole package arrived");
  return std::move(response->body);
}

}  // namespace pontra::updater
