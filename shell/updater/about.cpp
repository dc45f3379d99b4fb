#include "shell/updater/about.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include "engine/net/https.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/utf8.hpp"
#include "shell/updater/check.hpp"
#include "shell/updater/updater.hpp"

#ifndef PONTRA_BUILD_DATE
#error "PONTRA_BUILD_DATE must be defined by the build"
#endif

namespace pontra::updater {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The body as text in the character set the response names: ISO-8859-1 is widened, everything else is read as
// UTF-8 with invalid sequences replaced.
std::string body_text(const net::HttpsResponse& r) {
  const std::string_view bytes(reinterpret_cast<const char*>(r.body.data()), r.body.size());
  const std::string type = lower(r.header("content-type").value_or(""));
  const auto at = type.find("charset=");
  std::string charset = at == std::string::npos ? "" : type.substr(at + 8);
  charset = charset.substr(0, charset.find_first_of("; "));
  std::erase(charset, '"');
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  return util::utf8_lossy(bytes);
}

std::string string_at(const json::Value& v, std::string_view key) {
  const json::Value* found = v.is_object() ? v.find(key) : nullptr;
  const std::string* s = found ? found->if_string() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

std::string_view build_date() { return PONTRA_BUILD_DATE; }

commands::AboutInfo about_info(std::string_view version, std::string os) {
  return {std::string(version), std::string(build_date()), "linux-x86_64", std::move(os), std::nullopt};
}

Result<std::string> os_name() {
  utsname u{};
  if (::uname(&u) != 0) return fail("uname");
  return lower(u.sysname);
}

Result<commands::ReleaseNotes> release_notes(const std::vector<std::string>& urls, const net::TrustAnchors& anchors,
                                             std::string_view version) {
  net::HttpsOptions options;
  options.anchors = anchors;
  options.user_agent = user_agent(version);
  // One stalled server would otherwise hold the command for good.
  options.deadline = kRequestLimit;
  std::optional<std::string> body;
  std::string last_failure = std::string(kNoReleaseJson);
  for (const std::string& url : urls) {
    auto response = net::https_get(url, options);
    if (!response) {
      last_failure = response.error().message;
      continue;
    }
    if (!response->complete) {
      last_failure = "the response body ended before its announced end";
      continue;
    }
    body = body_text(*response);
    break;
  }
  if (!body) return fail(std::move(last_failure));
  auto value = json::parse(*body);
  if (!value) return fail(std::move(value).error());
  return commands::ReleaseNotes{string_at(*value, "version"), string_at(*value, "notes")};
}

}  // namespace pontra::updater
