#include "shell/updater/manifest.hpp"

#include <gtest/gtest.h>

#include "engine/util/json_value.hpp"

namespace pontra::updater {
namespace {

constexpr std::string_view kUrl = R"("url":"https://pontra.example/p.deb")";
constexpr std::string_view kSig = R"("signature":"c2ln")";

Result<ReleaseManifest> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return fail("bad test JSON");
  return read_manifest(*v);
}

TEST(Manifest, ReadsOrRefusesWithTheExactText) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  const std::string url(kUrl), sig(kSig);
  const std::vector<Case> cases = {
      {R"({"version":"1.2.3",)" + sig + "}", "the `url` field was not set on the updater response"},
      {R"({"version":"1.2.3",)" + url + "}", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.2.3","pub_date":"2024-05-01",)" + url + "," + sig + "}",
       "invalid value for `pub_date`: premature end of input"},
      {R"({"version":"1.2.3","pub_date":"2024-02-30T12:00:00Z",)" + url + "," + sig + "}",
       "invalid value for `pub_date`: input is out of range"},
      {R"({"version":"1.2.3","name":"1.2.3",)" + url + "," + sig + "}", "duplicate field `version`"},
      {R"({"notes":"x",)" + url + "," + sig + "}", "missing field `version`"},
      {R"({"version":"1.2",)" + url + "," + sig + "}", "invalid version: 1.2"},
      {R"({"version":"1.2.3","url":"not a url",)" + sig + "}", "invalid value for `url`: not a URL"},
      {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
       "invalid platform `linux-x86_64`: missing field `signature`"},
      {R"({"name":"1.2.3",)" + url + "," + sig + "}", ""},
      {R"({"version":"vv1.2.3","pub_date":"2024-05-01T12:00:00.25+02:00","notes":null,"extra":[1],)" + url + "," + sig +
           "}",
       ""},
      {R"({"version":"1.2.3","platforms":{}})", ""},
  };
  for (const Case& c : cases) {
    auto m = read(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.json << ": " << m.error().message;
    } else {
      ASSERT_FALSE(m) << c.json;
      EXPECT_EQ(m.error().message, c.error) << c.json;
    }
  }
  auto stripped = read(R"({"version":"vv1.2.3",)" + url + "," + sig + "}");
  ASSERT_TRUE(stripped);
  EXPECT_EQ(version_text(stripped->version), "1.2.3");
}

TEST(Manifest, PlatformsWinOverTheTopLevelPackageAndTheKindKeyOverTheCommonOne) {
  auto m = read(R"({"version":"2.0.0","url":"https://top/p","signature":"top","platforms":{
      "linux-x86_64":{"url":"https://common/p","signature":"common"},
      "linux-x86_64-deb":{"url":"https://deb/p","signature":"deb"}}})");
  ASSERT_TRUE(m);
  struct Case {
    std::string kind;
    std::string url;
  };
  for (const Case& c : std::vector<Case>{{"deb", "https://deb/p"},
                                         {"rpm", "https://common/p"},
                                         {"appimage", "https://common/p"},
                                         {"unknown", "https://common/p"}}) {
    auto entry = find_package(*m, platform_keys(c.kind));
    ASSERT_TRUE(entry) << c.kind;
    EXPECT_EQ(entry->url, c.url) << c.kind;
  }
  auto other = read(R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"https://w/p","signature":"s"}}})");
  ASSERT_TRUE(other);
  EXPECT_FALSE(find_package(*other, platform_keys("deb")));
  auto single = read(R"({"version":"2.0.0","url":"https://top/p","signature":"top"})");
  ASSERT_TRUE(single);
  EXPECT_EQ(find_package(*single, platform_keys("rpm"))->signature, "top");
}

TEST(Versions, OrderByNumbersThenPreReleaseThenBuild) {
  // Each version orders strictly below the next.
  const std::vector<std::string> ascending = {"1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                              "1.0.0+build.1", "1.0.0+build.2", "1.0.0+build.10",   "1.0.0+build.a",
                                              "1.0.1",         "1.2.0",         "1.10.0",           "2.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = read_version(ascending[i]);
    auto b = read_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(compare_versions(*read_version("v1.2.3"), *read_version("1.2.3")), std::strong_ordering::equal);
}

TEST(Endpoints, PlaceholdersPlainAndPercentEncoded) {
  EXPECT_EQ(fill_endpoint("https://h/{{target}}/{{arch}}/{{bundle_type}}/latest.json?v={{current_version}}",
                          "1.2.3+b\xc3\xa9", "deb"),
            "https://h/linux/x86_64/deb/latest.json?v=1.2.3%2Bb%C3%A9");
  EXPECT_EQ(
      fill_endpoint("https://h/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D?k=%7B%7Bbundle_type%7D%7D", "1.0.0", "unknown"),
      "https://h/linux-x86_64?k=unknown");
  EXPECT_EQ(encode_version("1.0.0-rc.1"), "1.0.0-rc.1");
}

TEST(PackageKind, MarkerCodesAndAnythingElseUnknown) {
  const std::string prefix = "PONTRA-PACKAGE-KIND-MRK=";
  struct Case {
    std::string marker;
    std::string kind;
  };
  for (const Case& c : std::vector<Case>{{prefix + "DEB", "deb"},
                                         {prefix + "RPM", "rpm"},
                                         {prefix + "APP", "appimage"},
                                         {prefix + "MSI", "msi"},
                                         {prefix + "NSS", "nsis"},
                                         {prefix + "---", "unknown"},
                                         {prefix + "DEBX", "unknown"},
                                         {"PONTRA-PACKAGE-KIND-MRX=DEB", "unknown"}}) {
    EXPECT_EQ(package_kind_of_marker(c.marker), c.kind) << c.marker;
  }
  // A build that the packaging step has not touched.
  EXPECT_EQ(package_kind(), "unknown");
  EXPECT_EQ(platform_keys("unknown"), std::vector<std::string>{"linux-x86_64"});
}

}  // namespace
}  // namespace pontra::updater
