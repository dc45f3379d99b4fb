// libFuzzer target: minisign key and signature files as they arrive from a download or a setting, raw and in their
// base64 form. A signature file that reads keeps its trusted comment on one line, and checking it against a fixed
// key over the input never succeeds by chance.

#include <array>

#include "crypto/minisign.hpp"
#include "fuzz_input.hpp"

using namespace pontra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)crypto::minisign::parse_public_key(text);
  (void)crypto::minisign::parse_public_key_base64(text);
  (void)crypto::minisign::parse_signature_base64(text);
  auto sig = crypto::minisign::parse_signature(text);
  if (sig) {
    PONTRA_FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos);
    (void)crypto::minisign::trusted_comment_items(sig->trusted_comment);
    crypto::minisign::PublicKey key;
    key.key_id = sig->key_id;
    key.key.fill(0x42);
    PONTRA_FUZZ_CHECK(!crypto::minisign::verify(key, *sig, fuzz::as_bytes(data, size)));
  }
  return 0;
}
