#pragma once

// The forms of the program's links: an e-mail login link, a technician's help link and an invitation link, each
// carrying one value. Pure text functions; comparisons are case-sensitive on the bytes of the link.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pontra::deeplink {

inline constexpr std::string_view kLoginTokenPrefix = "krv_l_";
inline constexpr std::size_t kLoginTokenMin = 14;
inline constexpr std::size_t kLoginTokenMax = 140;
inline constexpr std::size_t kHelpCodeLength = 8;
inline constexpr std::size_t kInviteCodeMin = 8;
inline constexpr std::size_t kInviteCodeMax = 64;

// The longest leading run of ASCII letters, digits, "_" and "-".
std::string_view token_prefix(std::string_view text);
// The longest leading run of ASCII letters, digits and "-".
std::string_view code_prefix(std::string_view text);
// Without "-", a-z upper-cased.
std::string normalize_help_code(std::string_view text);

// The invitation code of a "pontra://invite/" link or of the part after "/i/" (else "/r/"): 8 to 64 bytes.
std::optional<std::string> parse_short_link(std::string_view link);

enum class LinkKind { login, help, invite };
struct LinkAction {
  LinkKind kind = LinkKind::invite;
  std::string value;
  bool operator==(const LinkAction&) const = default;
};

// What a link leads to, in the order login, help, invitation; none for a link of no form.
std::optional<LinkAction> classify_link(std::string_view link);

// The payload of "deep-link://new-url": a JSON array of valid absolute URLs, each as its serialisation; none when
// anything in it is not.
std::optional<std::vector<std::string>> parse_link_payload(std::string_view payload);

// The URL's serialisation when `text` is a valid absolute URL.
std::optional<std::string> serialize_url(std::string_view text);

}  // namespace pontra::deeplink
