#include "appconfig/page_table.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "appconfig/page_hash.hpp"

namespace pontra::appconfig {
namespace {

std::string script_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(SipHash, MatchesTheReferenceVector) {
  // SipHash-2-4, 128-bit output, key 00..0f, empty message: the first vector of the reference implementation.
  const Hash128 h = siphash_128("", 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4);
  EXPECT_EQ(h.low, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(h.high, 0x930255c71472f66dULL);
}

TEST(PageTable, EveryEntryIsFoundAndDecodes) {
  const PageTable& t = embedded_pages();
  ASSERT_FALSE(t.entries.empty());
  for (const PageEntry& e : t.entries) {
    SCOPED_TRACE(std::string(e.path));
    EXPECT_EQ(t.find(e.path), &e);
    auto bytes = t.get(e.path);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(bytes->size(), e.plain_size);
  }
  for (const char* absent : {"", "/", "index.html", "/index.htm", "/INDEX.html", "/assets/"}) {
    EXPECT_EQ(t.find(absent), nullptr) << absent;
  }
  auto missing = t.get("/nope.js");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "asset not found: /nope.js");
}

TEST(PageTable, ScriptHashesAreExactlyTheScriptFiles) {
  const PageTable& t = embedded_pages();
  std::vector<std::string> expected;
  for (const PageEntry& e : t.entries) {
    if (e.path.ends_with(".js")) expected.push_back(script_hash(*t.get(e.path)));
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed(t.script_hashes.begin(), t.script_hashes.end());
  EXPECT_EQ(listed, expected);
  for (const std::string& h : listed) EXPECT_EQ(h.size(), 53u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST(PageTable, CorruptStreamIsAnErrorNotAShortFile) {
  const PageEntry& first = embedded_pages().entries.front();
  PageEntry longer = first;
  longer.plain_size = first.plain_size + 1;
  EXPECT_FALSE(decompress(longer));
  PageEntry shorter = first;
  shorter.plain_size = first.plain_size - 1;
  EXPECT_FALSE(decompress(shorter));
  PageEntry truncated = first;
  truncated.data = first.data.substr(0, first.data.size() / 2);
  EXPECT_FALSE(decompress(truncated));
}

}  // namespace
}  // namespace pontra::appconfig
