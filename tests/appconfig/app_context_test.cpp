#include "appconfig/app_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "appconfig/hosts.hpp"

namespace pontra::appconfig {
namespace {

const AppContext& context() {
  static const AppContext c = [] {
    auto r = build_app_context(embedded_pages());
    EXPECT_TRUE(r) << r.error().message;
    return std::move(*r);
  }();
  return c;
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '=')));
  return out;
}

TEST(AppContext, SecurityPolicyHasItsElevenDirectives) {
  const std::string p(product_host());
  const std::string m(maker_host());
  const CspMap expected = {
      {"default-src", "'self'"},
      {"base-uri", "'none'"},
      {"connect-src", "'self' ipc: http://ipc.localhost wss://" + p + " https://" + p + "/api/ wss://" + m +
                          " https://" + m + "/remote/api/ https://" + m + "/status/status.json ws://127.0.0.1:*"},
      {"font-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self'"},
  };
  EXPECT_EQ(context().csp, expected);

  CspMap dev = expected;
  dev["connect-src"] = "'self' ipc: http://ipc.localhost ws://localhost:1420 wss://" + p + " https://" + p +
                       "/api/ wss://" + m + " https://" + m + "/remote/api/ https://" + m +
                       "/status/status.json ws://127.0.0.1:*";
  dev["style-src"] = "'self' 'unsafe-inline'";
  EXPECT_EQ(context().dev_csp, dev);
  EXPECT_EQ(context().capabilities, (std::vector<std::string>{"default", "ink", "help-popup"}));
}

TEST(AppContext, MainWindowDefinition) {
  ASSERT_EQ(context().windows.size(), 1u);
  const WindowDef* w = context().window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->create_at_start);
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(w->title, "Pontra");
  EXPECT_EQ(w->size, (LogicalSize{920, 640}));
  EXPECT_EQ(w->min_size, (LogicalSize{720, 520}));
  EXPECT_FALSE(w->max_size);
  EXPECT_FALSE(w->centered);
  EXPECT_TRUE(w->decorations && w->visible && w->focus && w->resizable);
  EXPECT_FALSE(w->transparent || w->always_on_top || w->visible_on_all_workspaces || w->skip_taskbar);
  EXPECT_FALSE(w->background_throttling);
}

TEST(AppContext, ProductFacilitiesAndIcon) {
  const AppContext& c = context();
  EXPECT_EQ(c.product_name, "Pontra");
  EXPECT_EQ(c.executable_name, "pontra");
  EXPECT_EQ(c.package_name, "dunmar-remote");
  auto v = parse_semver(c.version_text);
  ASSERT_TRUE(v);
  EXPECT_EQ(c.version, *v);
  EXPECT_EQ(std::count(c.identifier.begin(), c.identifier.end(), '.'),
            std::count(maker_host().begin(), maker_host().end(), '.') + 1);
  EXPECT_TRUE(c.identifier.ends_with(".remote"));

  EXPECT_EQ(c.deep_link_schemes(), std::vector<std::string>{"pontra"});
  EXPECT_EQ(c.updater_endpoints(),
            (std::vector<std::string>{"https://" + std::string(product_host()) + "/download/latest.json",
                                      "https://" + std::string(maker_host()) + "/remote/download/latest.json"}));
  const std::string key = c.updater_pubkey();
  ASSERT_EQ(key.size(), 152u);
  const std::string text = base64_decode(key);
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  EXPECT_EQ(newline, std::string("untrusted comment: minisign public key ").size() + 16);
  const std::string key_line = text.substr(newline + 1);
  EXPECT_EQ(key_line.size(), 57u);          // 56 characters of Base64 and the line end
  EXPECT_TRUE(key_line.starts_with("RW"));  // "Ed", the signature algorithm

  EXPECT_EQ(c.default_icon_size, 32);
  EXPECT_EQ(c.default_icon_rgba.size(), 4096u);
  EXPECT_EQ(c.pages, &embedded_pages());
}

TEST(SemVer, ParsesOnlyWellFormedVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"0.1.111", true}, {"1.2.3-rc.1+b5", true}, {"01.2.3", false}, {"1.2", false},
                        {"1.2.3-", false}, {"1.2.x", false},        {"1.2.3+", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
  auto v = parse_semver("0.1.111");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{0, 1, 111, "", ""}));
  auto pre = parse_semver("1.2.3-rc.1+b5");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->pre, "rc.1");
  EXPECT_EQ(pre->build, "b5");
}

}  // namespace
}  // namespace pontra::appconfig
