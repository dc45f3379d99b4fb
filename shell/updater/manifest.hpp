#pragma once

// The release manifest `latest.json` as the update endpoints serve it, and the small readers around it: semantic
// versions and their order, RFC 3339 times, the endpoint templates and the platform keys of this system.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/app_context.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"
#include "shell/updater/package_kind.hpp"

namespace pontra::updater {

using appconfig::SemVer;

// A version as a manifest writes it: any number of leading "v" characters is dropped first.
Result<SemVer> read_version(std::string_view text);
// Semantic-version order: major, minor and patch numerically, then the pre-release (none sorts above any), then
// the build metadata (none sorts below any). Identifiers of both compare as the pre-release rules say: numeric
// ones numerically and below alphanumeric ones, others by their bytes, a shorter list first when all else is equal.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);
std::string version_text(const SemVer& v);

// Checks an RFC 3339 date-time ("2024-05-01T12:00:00Z", "2024-05-01t12:00:00.5+02:00"); the failure's text
// says what is wrong.
Result<void> check_rfc3339(std::string_view text);

// Whether the text is a URL: a scheme, ":", and no spaces or control characters; "http" and "https" also need
// "//" and a host.
bool is_url(std::string_view text);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Per-platform form: platform key -> entry. Without it the single package below serves every platform.
  std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
  std::optional<PlatformEntry> single;
};

// Reads a manifest: the keys and their types, then "pub_date", then the form. Keys not listed are ignored and
// null counts as absent.
Result<ReleaseManifest> read_manifest(const json::Value& v);

// The package entry of the first platform key that matches, in the order of `keys`; none when no key matches.
std::optional<PlatformEntry> find_package(const ReleaseManifest& m, const std::vector<std::string>& keys);

// "linux-x86_64-<kind>" (unless the kind is unknown), then "linux-x86_64".
std::vector<std::string> platform_keys(std::string_view kind);

// The endpoint with its placeholders replaced: first the percent-encoded forms, then the plain ones.
std::string fill_endpoint(std::string_view endpoint, std::string_view version, std::string_view kind);
// The version for "{{current_version}}": control bytes, "+", DEL and non-ASCII bytes percent-encoded.
std::string encode_version(std::string_view version);

}  // namespace pontra::updater
