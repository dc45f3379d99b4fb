#pragma once

// A minisign key pair made by Debian's minisign program, and signatures made with it, for tests of signature checks
// against real signer output. The key has no password.

#include <filesystem>
#include <string>
#include <string_view>

namespace pontra::test {

class MinisignSigner {
 public:
  // Makes a fresh key pair in `dir` (which must exist and outlive the signer).
  explicit MinisignSigner(std::filesystem::path dir);

  // The public-key file's text (comment line and key line) and its base64, as settings carry it.
  const std::string& public_key_file() const { return public_key_file_; }
  std::string public_key_base64() const;
  // The key id as minisign prints it (16 upper-case hexadecimal digits).
  std::string key_id() const;

  // The signature file's text for `data`, pre-hashed unless `legacy`; `trusted_comment` empty keeps minisign's own.
  std::string sign(std::string_view data, std::string_view trusted_comment = {}, bool legacy = false) const;

 private:
  std::filesystem::path dir_;
  std::string public_key_file_;
};

// Padded standard base64 of a text, the way files are handed around as one setting or manifest field.
std::string base64_text(std::string_view text);

}  // namespace pontra::test
