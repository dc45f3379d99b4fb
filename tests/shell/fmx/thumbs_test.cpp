#include "shell/thumbs/thumbs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "crypto/encoding.hpp"
#include "engine/util/json.hpp"
#include "fmx_fixture.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;

class ThumbStore : public FmxTest {
 protected:
  fs::path thumbs() const { return dir_.path() / "thumbs"; }
  std::string save(std::string_view target, const std::string& bytes) {
    std::string list = "[";
    for (unsigned char b : bytes) list += fmt::format("{}{}", list.size() > 1 ? "," : "", unsigned(b));
    list += "]";
    return call("thumb_save", fmt::format(R"({{"target":"{}","jpeg":{}}})", target, list));
  }
  std::string save_direct(std::string_view target, const std::string& bytes) {
    auto done = thumbs::thumb_save(dir_.path(), target,
                                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return done ? "ok" : done.error().message;
  }
  std::map<std::string, std::string> all() {
    std::map<std::string, std::string> out;
    auto v = json::parse(thumbs::thumbs_all(dir_.path()));
    EXPECT_TRUE(v && v->if_object());
    if (!v || !v->if_object()) return out;
    for (const auto& m : *v->if_object()) out[m.key] = std::string(m.value.as_string().value_or("?"));
    return out;
  }
  static std::string jpeg(std::size_t n, char fill = 'j') {
    std::string out(n, fill);
    out[0] = '\xFF';
    if (n > 1) out[1] = '\xD8';
    return out;
  }
  static std::string url(const std::string& bytes) {
    std::string b64 =
        crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    while (b64.size() % 4 != 0) b64 += '=';
    return "data:image/jpeg;base64," + b64;
  }
};

TEST_F(ThumbStore, PicturesAreBoundedJpegsReadBackAsDataUrls) {
  EXPECT_EQ(call("thumbs_all"), ok("{}"));
  const std::string largest = jpeg(204'800);
  EXPECT_EQ(save_direct("123456789", largest), "ok");
  EXPECT_EQ(save("two", "\xFF\xD8"), ok("null"));
  EXPECT_EQ(save_direct("x", jpeg(204'801)), "bad thumbnail");
  EXPECT_EQ(save("x", "\xFF"), err("bad thumbnail"));
  EXPECT_EQ(save("x", "\xFF\xD9"), err("bad thumbnail"));
  EXPECT_NE(call("thumb_save", R"({"target":"x","jpeg":[255,216,256]})").find("invalid args"), std::string::npos);
  EXPECT_FALSE(fs::exists(thumbs() / "x.jpg"));
  EXPECT_EQ(all(), (std::map<std::string, std::string>{{"123456789", url(largest)}, {"two", url("\xFF\xD8")}}));
}

TEST_F(ThumbStore, TargetsBecomeSafeFileNames) {
  const std::string pic = jpeg(10);
  const std::pair<std::string, std::string> cases[] = {
      {"user:42", "ok"},     {"a.b", "ok"},         {"../x", "bad target"},       {".hidden", "bad target"},
      {"/:/", "bad target"}, {"żół", "bad target"}, {std::string(80, 'k'), "ok"}, {std::string(81, 'k'), "bad target"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(save_direct(target, pic), want) << target;
  EXPECT_TRUE(fs::exists(thumbs() / "user42.jpg"));
  const auto stored = all();
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored.count("user42") && stored.count("a.b") && stored.count(std::string(80, 'k')));
}

TEST_F(ThumbStore, OnlyLowerCaseJpgFilesWithinTheBoundAreRead) {
  fs::create_directories(thumbs());
  put(thumbs() / "X.JPG", jpeg(4));
  put(thumbs() / "X.jpeg", jpeg(4));
  put(thumbs() / "huge.jpg", jpeg(204'801));
  put(thumbs() / ".jpg", jpeg(4));
  put(thumbs() / "fine.jpg", jpeg(4));
  EXPECT_EQ(all(), (std::map<std::string, std::string>{{"fine", url(jpeg(4))}}));
}

TEST_F(ThumbStore, SavingAgainReplacesAndDeletionNeverFails) {
  EXPECT_EQ(save_direct("pc", jpeg(5, 'a')), "ok");
  EXPECT_EQ(save_direct("pc", jpeg(7, 'b')), "ok");
  EXPECT_EQ(slurp(thumbs() / "pc.jpg"), jpeg(7, 'b'));
  EXPECT_EQ(std::distance(fs::directory_iterator(thumbs()), fs::directory_iterator()), 1);
  EXPECT_EQ(call("thumb_del", R"({"target":"::"})"), ok("null"));
  EXPECT_EQ(call("thumb_del", R"({"target":"other"})"), ok("null"));
  EXPECT_TRUE(fs::exists(thumbs() / "pc.jpg"));
  EXPECT_EQ(call("thumb_del", R"({"target":"p:c"})"), ok("null"));
  EXPECT_FALSE(fs::exists(thumbs() / "pc.jpg"));
  EXPECT_EQ(save_direct("pc", jpeg(5)), "ok");
  EXPECT_EQ(call("thumbs_clear"), ok("null"));
  EXPECT_FALSE(fs::exists(thumbs()));
  EXPECT_EQ(call("thumbs_clear"), ok("null"));
}

}  // namespace
}  // namespace pontra::test
