#include "crypto/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "crypto/primitives.hpp"

namespace pontra::crypto::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// A comment line longer than this is no file minisign writes; the bound keeps a hostile text from costing more.
constexpr std::size_t kMaxLine = 8192;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The file's lines without their "\n" or "\r\n"; trailing empty lines are dropped.
Expected<std::vector<std::string_view>> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return failure("line too long");
    if (lines.size() == 8) return failure("too many lines");
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && trim_ascii(lines.back()).empty()) lines.pop_back();
  return lines;
}

Expected<Bytes> decode_line(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = base64_padded_decode(trim_ascii(line));
  if (!bytes || bytes->size() != size) return failure(std::string("bad ") + std::string(what));
  return std::move(*bytes);
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const Bytes& from, std::size_t at) {
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
}

Expected<std::string> decode_file(std::string_view text) {
  auto bytes = base64_padded_decode(trim_ascii(text));
  if (!bytes) return failure("not base64");
  std::string file(bytes->begin(), bytes->end());
  if (!is_utf8(file)) return failure("not text");
  return file;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) {
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0xF]);
  }
  // The signer writes the number without leading zeros.
  out.erase(0, std::min(out.find_first_not_of('0'), out.size() - 1));
  return out;
}

Expected<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (!lines) return failure(lines.error());
  std::string_view key_line;
  if (lines->size() == 1) {
    key_line = (*lines)[0];
  } else if (lines->size() == 2 && (*lines)[0].starts_with(kUntrusted)) {
    key_line = (*lines)[1];
  } else {
    return failure("bad public key file");
  }
  auto bytes = decode_line(key_line, 2 + 8 + 32, "public key");
  if (!bytes) return failure(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return failure("unsupported key algorithm");
  PublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Expected<SignatureFile> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (!lines) return failure(lines.error());
  if (lines->size() != 4) return failure("bad signature file");
  if (!(*lines)[0].starts_with(kUntrusted)) return failure("missing untrusted comment");
  if (!(*lines)[2].starts_with(kTrusted)) return failure("missing trusted comment");
  auto sig = decode_line((*lines)[1], 2 + 8 + 64, "signature");
  if (!sig) return failure(sig.error());
  SignatureFile out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.algorithm = Algorithm::Hashed;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.algorithm = Algorithm::Legacy;
  } else {
    return failure("unsupported signature algorithm");
  }
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  out.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
  auto global = decode_line((*lines)[3], 64, "global signature");
  if (!global) return failure(global.error());
  copy_into(out.global_signature, *global, 0);
  return out;
}

Expected<PublicKey> parse_public_key_base64(std::string_view text) {
  auto file = decode_file(text);
  if (!file) return failure("public key: " + file.error());
  return parse_public_key(*file);
}

Expected<SignatureFile> parse_signature_base64(std::string_view text) {
  auto file = decode_file(text);
  if (!file) return failure("signature: " + file.error());
  return parse_signature(*file);
}

Expected<void> verify(const PublicKey& key, const SignatureFile& sig, std::span<const std::uint8_t> data,
                      LegacyRule legacy) {
  if (!sodium_ready()) return failure("libsodium unavailable");
  if (key.key_id != sig.key_id) return failure("signature made with another key");
  if (sig.algorithm == Algorithm::Legacy && legacy == LegacyRule::Refuse) {
    return failure("legacy signature refused");
  }
  bool ok = false;
  if (sig.algorithm == Algorithm::Hashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    crypto_generichash_update(&state, data.data(), data.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    ok = verify_signature(key.key, digest, sig.signature);
  } else {
    ok = verify_signature(key.key, data, sig.signature);
  }
  if (!ok) return failure("signature does not match");
  Bytes global_input(sig.signature.begin(), sig.signature.end());
  global_input.insert(global_input.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!verify_signature(key.key, global_input, sig.global_signature)) {
    return failure("trusted comment signature does not match");
  }
  return {};
}

std::vector<std::string_view> trusted_comment_items(std::string_view trusted_comment) {
  std::vector<std::string_view> items;
  while (true) {
    std::size_t tab = trusted_comment.find('\t');
    items.push_back(trusted_comment.substr(0, tab));
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return items;
}

}  // namespace pontra::crypto::minisign
