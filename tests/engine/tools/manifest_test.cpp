// The tool manifest check with a scripted client and signatures made by Debian's minisign program; the HTTPS client
// adapter once against the local HTTPS test server.

#include "engine/tools/manifest.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace pontra::tools {
namespace {

constexpr std::string_view kHost = "tools.example";
const std::string kBase = "https://tools.example/halvik/halvik.version.json";
const std::string kSha(64, 'a');

struct Scripted final : ToolHttpClient {
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::optional<std::string> location;
  };
  std::map<std::string, Reply> replies;
  std::vector<std::string> asked;
  std::vector<std::size_t> caps;

  Result<ToolHttpResponse, std::string> get(const std::string& url, std::size_t cap) override {
    asked.push_back(url);
    caps.push_back(cap);
    auto it = replies.find(url);
    if (it == replies.end()) return Unexpected<std::string>("connection refused");
    ToolHttpResponse r;
    r.status = it->second.status;
    r.location = it->second.location;
    r.body.assign(it->second.body.begin(), it->second.body.begin() + std::min(cap, it->second.body.size()));
    r.body_over_cap = it->second.body.size() > cap;
    return r;
  }
};

ToolSource source(PayloadKind kind = PayloadKind::file) {
  ToolSource s;
  s.kind = kind;
  s.id = "halvik";
  s.manifest_url = kBase;
  s.check_signature = false;
  return s;
}

std::string manifest(const std::string& extra = {}) {
  return R"({"latest_version":"v2.10","download_url":"https://tools.example/d","sha256":")" + kSha + "\"" + extra + "}";
}

TEST(ToolUrlTest, OnlyHttpsOnTheToolHost) {
  EXPECT_EQ(tool_url_host("https://TOOLS.example/a?b#c", kHost), "tools.example");
  EXPECT_EQ(tool_url_host("https://tools.example", kHost), "tools.example");
  for (const std::string url :
       {"http://tools.example/a", "HTTPS://tools.example/a", "https://tools.example:443/a", "https://u@tools.example/a",
        "https://tools.example\\@x/a", "https://tools.example/a b", "https://tools.example/a\u00a0",
        "https://tools.example/a\u2028", "https://tools.example/\x7f", "https://other.example/a",
        "https://tools.example.evil/a"}) {
    EXPECT_EQ(tool_url_host(url, kHost), std::nullopt) << url;
  }
  EXPECT_EQ(tool_url_host("https://tools.example/a", ""), std::nullopt) << "no tool host: nothing allowed";
}

TEST(ToolHttpGetTest, DisallowedUrlsAndRedirects) {
  Scripted c;
  EXPECT_EQ(tool_http_get(c, "https://tools.example:8443/x", 10, kHost).error(), "manifest_bad");
  EXPECT_TRUE(c.asked.empty());

  c.replies[kBase] = {302, "", "/moved/here"};
  c.replies["https://tools.example/moved/here"] = {200, "ok"};
  auto moved = tool_http_get(c, kBase, 10, kHost);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(std::string(moved->body.begin(), moved->body.end()), "ok");

  c.replies[kBase] = {301, "", "//other.example/x"};
  EXPECT_EQ(tool_http_get(c, kBase, 10, kHost).error(), "manifest_bad");
  c.replies[kBase] = {307, "", "https://other.example/x"};
  EXPECT_EQ(tool_http_get(c, kBase, 10, kHost).error(), "manifest_bad");
  c.replies[kBase] = {308, "", std::nullopt};
  EXPECT_EQ(tool_http_get(c, kBase, 10, kHost).error(), "manifest_bad");

  // Three redirects are followed; the fourth is refused.
  for (int i = 0; i < 4; ++i)
    c.replies["https://tools.example/" + std::to_string(i)] = {303, "", "/" + std::to_string(i + 1)};
  c.replies["https://tools.example/4"] = {200, "end"};
  c.replies["https://tools.example/3"] = {200, "three"};
  EXPECT_TRUE(tool_http_get(c, "https://tools.example/0", 10, kHost));
  c.replies["https://tools.example/3"] = {303, "", "/4"};
  c.asked.clear();
  EXPECT_EQ(tool_http_get(c, "https://tools.example/0", 10, kHost).error(), "manifest_bad");
  EXPECT_EQ(c.asked.size(), 4u);

  c.replies[kBase] = {404, ""};
  EXPECT_EQ(tool_http_get(c, kBase, 10, kHost).error(), "http_404");
  EXPECT_EQ(tool_http_get(c, "https://tools.example/unknown", 10, kHost).error(), "no_internet");
}

TEST(ToolVersionTest, Table) {
  using V = ToolVersion;
  EXPECT_EQ(parse_tool_version("v2.10"), (V{2, 10}));
  EXPECT_EQ(parse_tool_version(" vv1 "), (V{1}));
  EXPECT_EQ(parse_tool_version("+1.4294967295"), (V{1, 4294967295u}));
  for (const char* bad : {"1.2.3.4.5", "1..2", "1.2-beta", "", "v", "4294967296", "1.", "-1"})
    EXPECT_EQ(parse_tool_version(bad), std::nullopt) << bad;
}

TEST(ToolManifestTest, VersionsAndMinimums) {
  auto got = parse_tool_manifest(manifest(), source(), std::nullopt, kHost);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->version, "2.10");
  EXPECT_EQ(got->url, "https://tools.example/d");
  EXPECT_FALSE(got->verified);

  ToolSource s = source();
  s.min_version = "2.0";
  const auto at = [&](const char* v) {
    return parse_tool_manifest(R"({"latest_version":")" + std::string(v) +
                                   R"(","download_url":"https://tools.example/d","sha256":")" + kSha + "\"}",
                               s, std::nullopt, kHost);
  };
  EXPECT_EQ(at("1.9.9").error(), "manifest_bad");
  EXPECT_TRUE(at("2.0"));
  EXPECT_TRUE(at("2.0.0"));
  s.min_version = "not a version";
  EXPECT_TRUE(at("0.1"));
  EXPECT_EQ(parse_tool_manifest(manifest(), source(), std::string("3"), kHost).error(), "manifest_bad");
  for (const char* bad : {"[]", "{", R"({"latest_version":2})", R"({"latest_version":"1.2-beta"})",
                          R"({"latest_version":"1","sha256":5})"})
    EXPECT_EQ(parse_tool_manifest(bad, source(), std::nullopt, kHost).error(), "manifest_bad") << bad;
}

TEST(ToolManifestTest, KindUrlsChecksumsAndFallback) {
  const std::string pair = R"(,"portable_url":" https://tools.example/p ","portable_sha256":"  )" +
                           std::string(64, 'B') + R"(  ","package_url":"https://tools.example/z","package_sha256":")" +
                           std::string(64, 'c') + "\"";
  auto file = parse_tool_manifest(manifest(pair), source(PayloadKind::file), std::nullopt, kHost);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->url, "https://tools.example/p");
  EXPECT_EQ(file->sha256, std::string(64, 'b'));
  auto zip = parse_tool_manifest(manifest(pair), source(PayloadKind::zip), std::nullopt, kHost);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->url, "https://tools.example/z");

  auto fallback = parse_tool_manifest(manifest(R"(,"portable_url":"  ")"), source(), std::nullopt, kHost);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->url, "https://tools.example/d");
  EXPECT_EQ(fallback->sha256, kSha);
  ToolSource strict = source();
  strict.no_fallback = true;
  EXPECT_EQ(parse_tool_manifest(manifest(), strict, std::nullopt, kHost).error(), "no_download");

  for (const std::string& sha : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(
        parse_tool_manifest(manifest(R"(,"portable_url":"https://tools.example/p","portable_sha256":")" + sha + "\""),
                            source(), std::nullopt, kHost)
            .error(),
        "manifest_bad")
        << "no fall-back to download_url when the chosen pair is bad";
  }
  const std::string no_sha = R"({"latest_version":"1","download_url":"https://tools.example/d"})";
  EXPECT_EQ(parse_tool_manifest(no_sha, source(), std::nullopt, kHost).error(), "manifest_bad");
  ToolSource optional = source();
  optional.sha256_optional = true;
  auto unsummed = parse_tool_manifest(no_sha, optional, std::nullopt, kHost);
  ASSERT_TRUE(unsummed);
  EXPECT_EQ(unsummed->sha256, std::nullopt);
  EXPECT_EQ(parse_tool_manifest(R"({"latest_version":"1","download_url":"http://tools.example/d"})", optional,
                                std::nullopt, kHost)
                .error(),
            "manifest_bad");
  EXPECT_EQ(parse_tool_manifest(R"({"latest_version":"1"})", optional, std::nullopt, kHost).error(), "no_download");
}

struct Signed : ::testing::Test {
  test::TempDir dir;
  test::MinisignSigner signer{dir.path()};
  Scripted c;
  std::string body = manifest();

  std::string sig(std::string_view data, const std::string& comment, bool legacy = false) {
    return test::base64_text(signer.sign(data, comment, legacy));
  }
  Result<ToolDownload, std::string> fetch(ToolSource s = source()) {
    s.check_signature = true;
    return fetch_tool_manifest(c, s, std::nullopt, signer.public_key_base64(), kHost);
  }
};

TEST_F(Signed, SignaturesBindTheManifestToItsTool) {
  const std::string good = "timestamp:1700000000\tfile:halvik.version.json";
  EXPECT_TRUE(verify_manifest_signature(body, sig(body, good), signer.public_key_base64(), "halvik"));
  EXPECT_FALSE(verify_manifest_signature(body, sig(body, good), signer.public_key_base64(), "zerlot"));
  EXPECT_FALSE(verify_manifest_signature(body, sig(body, good, true), signer.public_key_base64(), "halvik"))
      << "legacy signatures are refused";
  EXPECT_FALSE(verify_manifest_signature(body + " ", sig(body, good), signer.public_key_base64(), "halvik"));
  EXPECT_FALSE(
      verify_manifest_signature(body, sig(body, "file:halvik.version.jsonx"), signer.public_key_base64(), "halvik"));
  test::TempDir other_dir;
  test::MinisignSigner other(other_dir.path());
  EXPECT_FALSE(verify_manifest_signature(body, sig(body, good), other.public_key_base64(), "halvik"));
  EXPECT_FALSE(verify_manifest_signature(body, "not base64!", signer.public_key_base64(), "halvik"));
}

TEST_F(Signed, FetchChecksTheSignatureBesideTheManifest) {
  c.replies[kBase] = {200, body};
  c.replies[kBase + ".sig"] = {200, sig(body, "file: halvik.version.json ")};
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->verified);
  EXPECT_EQ(c.caps, (std::vector<std::size_t>{65'537, 4'096}));

  c.replies[kBase + ".sig"] = {404, ""};
  EXPECT_FALSE(fetch()->verified);
  c.replies[kBase + ".sig"] = {302, "", "https://elsewhere.example/s"};
  EXPECT_FALSE(fetch()->verified);
  c.replies[kBase + ".sig"] = {503, ""};
  EXPECT_EQ(fetch().error(), "no_internet");
  c.replies.erase(kBase + ".sig");
  EXPECT_EQ(fetch().error(), "no_internet");
  c.replies[kBase + ".sig"] = {200, "garbage"};
  EXPECT_FALSE(fetch()->verified);

  for (unsigned status : {404u, 503u}) {
    c.replies[kBase] = {status, body};
    EXPECT_EQ(fetch().error(), "manifest_bad") << status;
  }
}

TEST_F(Signed, ManifestSizeLimit) {
  const std::string head = manifest();
  std::string exact = head.substr(0, head.size() - 1) + ",\"pad\":\"";
  exact += std::string(65'536 - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 65'536u);
  c.replies[kBase] = {200, exact};
  c.replies[kBase + ".sig"] = {200, sig(exact, "file:halvik.version.json")};
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->verified);
  c.replies[kBase] = {200, exact + " "};
  EXPECT_EQ(fetch().error(), "manifest_bad");
}

TEST(PayloadTrustTest, OnlyAVerifiedManifestWithAMatchingChecksum) {
  const std::string payload = "abc";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  const std::string sum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(payload_trusted({"1", "https://tools.example/d", sum, true}, bytes));
  EXPECT_FALSE(payload_trusted({"1", "https://tools.example/d", sum, false}, bytes));
  EXPECT_FALSE(payload_trusted({"1", "https://tools.example/d", std::nullopt, true}, bytes));
  EXPECT_FALSE(payload_trusted({"1", "https://tools.example/d", std::string(64, 'a'), true}, bytes));
}

TEST(HttpsToolClientTest, AnswersStatusLocationAndCappedBody) {
  const test::TestPki pki = test::TestPki::create({"127.0.0.1"}, {"localhost"});
  test::HttpsServer server(pki, [](const test::HttpsServer::Request& r) {
    if (r.head.find("GET /moved ") == 0)
      return test::HttpsServer::Reply{test::HttpsServer::response("HTTP/1.1 302 Found", "", {"Location: /x"})};
    if (r.head.find("GET /big ") == 0)
      return test::HttpsServer::Reply{test::HttpsServer::response("HTTP/1.1 200 OK", std::string(100, 'b'))};
    return test::HttpsServer::Reply{test::HttpsServer::response("HTTP/1.1 200 OK", r.head)};
  });
  const std::string base = "https://localhost:" + std::to_string(server.port());
  auto client = https_tool_client("9.8.7", pki.ca_pem);
  auto echo = client->get(base + "/echo", 4096);
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->status, 200u);
  EXPECT_NE(std::string(echo->body.begin(), echo->body.end()).find("User-Agent: Pontra/9.8.7"), std::string::npos);
  auto moved = client->get(base + "/moved", 4096);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302u);
  EXPECT_EQ(moved->location, "/x");
  auto big = client->get(base + "/big", 10);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->body_over_cap);
  EXPECT_FALSE(client->get("https://127.0.0.1:1/none", 10));
}

}  // namespace
}  // namespace pontra::tools
