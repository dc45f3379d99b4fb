#include "shell/ui/page_server.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <set>
#include <string>

#include "shell/ui/test_pages.hpp"

namespace pontra::ui {
namespace {

const appconfig::AppContext& context() {
  static const appconfig::AppContext c = std::move(*appconfig::build_app_context(test::test_pages()));
  return c;
}

Result<PageResponse> serve(std::string_view address) { return serve_page(test::test_pages(), &context().csp, address); }

// The sources of one directive of a policy header.
std::vector<std::string> sources_of(const std::string& header, const std::string& directive) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < header.size()) {
    auto end = header.find("; ", at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    if (part.starts_with(directive + " ")) {
      std::string rest = part.substr(directive.size() + 1);
      for (std::size_t s = 0; s <= rest.size();) {
        auto space = std::min(rest.find(' ', s), rest.size());
        out.push_back(rest.substr(s, space - s));
        s = space + 1;
      }
    }
    at = end + 2;
  }
  return out;
}

// The digits of the first nonce="..." attribute of a page.
std::string body_nonce(const std::string& body) {
  const std::string mark = "nonce=\"";
  const auto at = body.find(mark);
  if (at == std::string::npos) return {};
  const auto end = body.find('"', at + mark.size());
  std::string digits = body.substr(at + mark.size(), end - at - mark.size());
  return digits.find_first_not_of("0123456789") == std::string::npos ? digits : std::string();
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(ServePage, PathsFallBackToPages) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"pontra-app://localhost", "/index.html"},
      {"pontra-app://localhost/", "/index.html"},
      {"/viewer", "/viewer.html"},
      {"/viewer/", "/viewer.html"},
      {"/%76iewer", "/viewer.html"},
      {"pontra-app://localhost/viewer.html?target=123#x", "/viewer.html"},
      {"/accept.html?session=abc", "/accept.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/no/such/page", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/%ff%fe", "/index.html"},
      {"/assets/bridge.js", "/assets/bridge.js"},
  };
  for (const Case& c : cases) {
    auto r = serve(c.address);
    ASSERT_TRUE(r) << c.address;
    EXPECT_EQ(r->key, c.key) << c.address;
  }

  const appconfig::PageTable empty{};
  auto none = serve_page(empty, &context().csp, "/viewer");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "asset not found: viewer");
}

TEST(ServePage, HtmlCarriesEveryScriptHashAndOtherFilesNoPolicy) {
  const appconfig::PageTable& pages = test::test_pages();
  std::set<std::string> script_hashes;
  for (const appconfig::PageEntry& e : pages.entries) {
    if (e.path.ends_with(".js")) script_hashes.insert(sha256_source(*pages.get(e.path)));
  }
  ASSERT_FALSE(script_hashes.empty());

  for (const char* page : {"/index.html", "/frame.html", "/probe.html"}) {
    auto r = serve(page);
    ASSERT_TRUE(r && r->csp) << page;
    EXPECT_EQ(r->mime, "text/html");
    std::vector<std::string> script_src = sources_of(*r->csp, "script-src");
    ASSERT_GE(script_src.size(), 2u);
    EXPECT_EQ(script_src[0], "'self'");
    EXPECT_EQ(script_src[1], "'wasm-unsafe-eval'");
    std::set<std::string> listed;
    for (const std::string& s : script_src) {
      if (s.starts_with("'sha256-")) listed.insert(s);
    }
    EXPECT_EQ(listed, script_hashes) << page;
    EXPECT_EQ(sources_of(*r->csp, "object-src"), std::vector<std::string>{"'none'"});
  }

  struct Plain {
    const char* path;
    const char* mime;
  };
  for (const Plain& p : {Plain{"/assets/bridge.js", "text/javascript"}, Plain{"/assets/base.css", "text/css"},
                         Plain{"/favicon-32.png", "image/png"}}) {
    auto r = serve(p.path);
    ASSERT_TRUE(r) << p.path;
    EXPECT_EQ(r->mime, p.mime);
    EXPECT_FALSE(r->csp) << p.path;
  }
  auto no_policy = serve_page(pages, nullptr, "/index.html");
  ASSERT_TRUE(no_policy);
  EXPECT_FALSE(no_policy->csp);
}

TEST(ServePage, NoncesAreFreshAndMatchTheBody) {
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto r = serve("/frame.html");
    ASSERT_TRUE(r && r->csp);
    const std::string nonce = body_nonce(r->body);
    ASSERT_FALSE(nonce.empty());
    EXPECT_EQ(r->body.find(kStyleNoncePlaceholder), std::string::npos);
    const std::vector<std::string> style = sources_of(*r->csp, "style-src");
    EXPECT_EQ(style, (std::vector<std::string>{"'self'", "'nonce-" + nonce + "'"}));
    seen.push_back(nonce);
  }
  EXPECT_NE(seen[0], seen[1]);

  // Script nonces go to script-src ahead of the hashes, one per placeholder.
  std::uint64_t next = 41;
  auto inline_page = serve_page(test::test_pages(), &context().csp, "/inline.html", [&] { return ++next; });
  ASSERT_TRUE(inline_page && inline_page->csp);
  EXPECT_NE(inline_page->body.find(R"(nonce="42")"), std::string::npos);
  const std::vector<std::string> script = sources_of(*inline_page->csp, "script-src");
  ASSERT_GE(script.size(), 3u);
  EXPECT_EQ(script[2], "'nonce-42'");
}

TEST(ServePage, MissingScriptDirectiveIsCreatedWithSelf) {
  const appconfig::CspMap bare = {{"default-src", "'none'"}};
  auto r = serve_page(test::test_pages(), &bare, "/frame.html", [] { return 7; });
  ASSERT_TRUE(r && r->csp);
  const std::vector<std::string> script = sources_of(*r->csp, "script-src");
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script.front(), "'self'");
  EXPECT_EQ(sources_of(*r->csp, "style-src"), (std::vector<std::string>{"'self'", "'nonce-7'"}));
  EXPECT_EQ(sources_of(*r->csp, "default-src"), std::vector<std::string>{"'none'"});
}

}  // namespace
}  // namespace pontra::ui
