#include "support/minisign_signer.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "crypto/encoding.hpp"
#include "engine/util/run_program.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

std::string run_minisign(std::vector<std::string> args) {
  util::RunSpec spec;
  spec.argv = {PONTRA_MINISIGN_PROGRAM};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.deadline = std::chrono::seconds(60);
  auto r = util::run_program(spec);
  EXPECT_TRUE(r && r->exited_zero()) << "minisign failed: " << (r ? r->out : std::string("did not run"));
  return r ? r->out : std::string();
}

}  // namespace

MinisignSigner::MinisignSigner(std::filesystem::path dir) : dir_(std::move(dir)) {
  run_minisign({"-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  public_key_file_ = slurp(dir_ / "key.pub");
}

std::string MinisignSigner::public_key_base64() const { return base64_text(public_key_file_); }

std::string MinisignSigner::key_id() const {
  std::string_view first(public_key_file_);
  first = first.substr(0, first.find('\n'));
  return std::string(first.substr(first.rfind(' ') + 1));
}

std::string MinisignSigner::sign(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  static std::atomic<int> counter{0};
  std::filesystem::path file = dir_ / ("data" + std::to_string(counter++));
  std::filesystem::path sig = file;
  sig += ".minisig";
  put(file, data);
  std::vector<std::string> args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-x", sig.string()};
  if (!trusted_comment.empty()) {
    args.push_back("-t");
    args.emplace_back(trusted_comment);
  }
  if (legacy) args.push_back("-l");
  run_minisign(std::move(args));
  std::string text = slurp(sig);
  std::filesystem::remove(file);
  std::filesystem::remove(sig);
  return text;
}

std::string base64_text(std::string_view text) { return crypto::base64_padded_encode(crypto::as_bytes(text)); }

}  // namespace pontra::test
