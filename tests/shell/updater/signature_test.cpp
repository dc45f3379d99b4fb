// The package signature check against real minisign output: both signature forms, tampering, and the trusted
// comment's version rule.

#include <gtest/gtest.h>

#include "shell/updater/download.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

std::vector<std::uint8_t> data_of(std::string_view s) { return {s.begin(), s.end()}; }

// The signature file with its last line (the global signature) changed in one character.
std::string break_global(std::string sig) {
  const auto start = sig.rfind('\n', sig.size() - 2) + 1;
  sig[start + 5] = sig[start + 5] == 'A' ? 'B' : 'A';
  return sig;
}

TEST(PackageSignature, RealSignaturesPassAndTamperingFails) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  MinisignSigner signer(dir / "a");
  MinisignSigner other(dir / "b");
  const std::string package = "!<arch>\ndebian-binary   package bytes";
  std::string changed = package;
  changed.back() ^= 1;
  const std::string key = signer.public_key_base64();
  const std::string tampering =
      "The update was signed for version 2.0.1 but the update endpoint announced version 2.0.0. The endpoint "
      "response may have been tampered with to force installing a different release.";

  struct Case {
    std::string name;
    std::string key;
    std::string signature;  // the signature file's text
    std::string data;
    std::string version;
    std::string failure;  // empty: passes
    bool version_signed = false;
  };
  const std::vector<Case> cases = {
      {"hashed", key, signer.sign(package), package, "2.0.0", ""},
      {"legacy", key, signer.sign(package, "", true), package, "2.0.0", ""},
      {"signed version", key, signer.sign(package, "timestamp:1\tversion:2.0.0"), package, "2.0.0", "", true},
      {"leading v", key, signer.sign(package, "version:v0.1.112"), package, "0.1.112", "", true},
      {"leading v announced", key, signer.sign(package, "version:0.1.112"), package, "v0.1.112", "", true},
      {"other version", key, signer.sign(package, "timestamp:1\tversion:2.0.1"), package, "2.0.0", tampering},
      {"another key", key, other.sign(package), package, "2.0.0", "key"},
      {"changed byte", key, signer.sign(package), changed, "2.0.0", "signature"},
      {"changed byte legacy", key, signer.sign(package, "", true), changed, "2.0.0", "signature"},
      {"broken global signature", key, break_global(signer.sign(package)), package, "2.0.0", "signature"},
      {"not a signature", key, "untrusted comment: x\nnothing\n", package, "2.0.0", "signature"},
  };
  for (const Case& c : cases) {
    auto r = updater::check_signature(c.key, base64_text(c.signature), data_of(c.data), c.version);
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->version_signed, c.version_signed) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.failure == tampering) {
      EXPECT_EQ(r.error().message, tampering) << c.name;
    } else {
      EXPECT_NE(r.error().message.find(c.failure), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
}

TEST(PackageSignature, VersionsCompareWithoutLeadingVAndAsTextWhenNotSemantic) {
  EXPECT_TRUE(updater::same_version("v0.1.112", "0.1.112"));
  EXPECT_TRUE(updater::same_version("vv2.0.0", "2.0.0"));
  EXPECT_FALSE(updater::same_version("2.0.0", "2.0.0-rc.1"));
  EXPECT_TRUE(updater::same_version("1:2.0-1", "1:2.0-1"));
  EXPECT_FALSE(updater::same_version("1:2.0-1", "2.0.0"));
}

TEST(DownloadProgress, TenthsAreReportedOnceAndNotWithoutATotal) {
  updater::DownloadMeter meter;
  std::vector<int> percents;
  double last = 0;
  for (int i = 0; i < 40; ++i) {
    auto step = meter.add(25, 1000);
    if (step.percent) percents.push_back(*step.percent);
    last = step.fraction;
  }
  EXPECT_EQ(percents, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_DOUBLE_EQ(last, 1.0);

  updater::DownloadMeter unknown;
  for (int i = 0; i < 5; ++i) {
    auto step = unknown.add(1000, 0);
    EXPECT_EQ(step.fraction, 0.0);
    EXPECT_FALSE(step.percent);
  }
  // A jump over several tenths reports the highest one.
  updater::DownloadMeter jump;
  EXPECT_EQ(jump.add(350, 1000).percent, 30);
}

}  // namespace
}  // namespace pontra::test
