// The library state: opening, loading, switching on and off, and the status, with queued threads and a manual clock.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "engine/capture/h264lib_download.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "engine/util/json_writer.hpp"
#include "h264lib_test_support.hpp"

namespace pontra::capture {
namespace {

using namespace std::chrono_literals;
using test::LibFixture;

std::string state_of(const H264Lib& lib) {
  const json::Value status = lib.status();
  return std::string(*status.if_object()->at(1).value.as_string());
}
std::string status_json(const H264Lib& lib) {
  return json::write(lib.status(), json::Style::compact, json::KeyOrder::as_built);
}

TEST(H264LibOpen, VerifiedFileOpensWithItsEntryPoints) {
  LibFixture f;
  f.install_library();
  H264Lib lib(f.config());
  test::LogCapture::get().take();
  auto opened = lib.open(f.library_path(), f.digest);
  ASSERT_TRUE(opened.has_value());
  for (std::size_t i = 0; i < kOpenH264EntryNames.size(); ++i)
    EXPECT_TRUE(opened->entry(static_cast<OpenH264Entry>(i)).has_value()) << kOpenH264EntryNames[i];
  ASSERT_TRUE(opened->version().has_value());
  EXPECT_EQ(opened->version()->major, 2u);
  const auto logs = test::LogCapture::get().take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "OpenH264 2.6.0 od Cisco zaladowany (" + f.library_path().string() + ")");
  // Opening is not loading: nothing is recorded.
  EXPECT_FALSE(lib.state());
}

TEST(H264LibOpen, ChangedByteDeletesTheFileAndMissingFileIsSilent) {
  LibFixture f;
  auto bytes = test::system_library();
  bytes[bytes.size() / 2] ^= 1;
  test::write_bytes(f.library_path(), bytes);
  H264Lib lib(f.config());
  test::LogCapture::get().take();
  EXPECT_FALSE(lib.open(f.library_path(), f.digest).has_value());
  EXPECT_FALSE(std::filesystem::exists(f.library_path()));
  auto logs = test::LogCapture::get().take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::warn);
  EXPECT_EQ(logs[0].message, "OpenH264: " + f.library_path().string() + " ma niepoprawny SHA-256 - usuwam");

  EXPECT_FALSE(lib.open(f.library_path(), f.digest).has_value());
  EXPECT_TRUE(test::LogCapture::get().take().empty());
}

TEST(H264LibOpen, FileOthersCanWriteIsNotLoaded) {
  // The right bytes in a file another user could rewrite after the check are not loaded, and not deleted either.
  LibFixture f;
  f.install_library();
  std::filesystem::permissions(f.library_path(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  H264Lib lib(f.config());
  test::LogCapture::get().take();
  EXPECT_FALSE(lib.open(f.library_path(), f.digest).has_value());
  EXPECT_TRUE(std::filesystem::exists(f.library_path()));
  const auto logs = test::LogCapture::get().take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message,
            "OpenH264: " + f.library_path().string() + " nie jest zwyklym plikiem tego uzytkownika - pomijam");

  std::filesystem::permissions(f.library_path(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  EXPECT_TRUE(lib.open(f.library_path(), f.digest).has_value());
}

// Without a data directory there is no codecs folder at all (never one in a shared temporary folder another user
// could make first): nothing is opened or fetched, and the status says why.
TEST(H264LibOpen, CodecsFolderOnlyInTheDataDirectory) {
  LibFixture f;
  EXPECT_EQ(H264Lib(f.config()).codecs_dir(), f.dir.path() / "codecs");
  const char* old = getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", f.dir.path().c_str(), 1);
  f.install_library();  // where a temporary-folder fallback would look
  for (auto data_dir : {std::function<std::optional<std::filesystem::path>()>(nullptr),
                        std::function<std::optional<std::filesystem::path>()>([] { return std::nullopt; })}) {
    H264LibConfig c = f.config();
    c.data_dir = data_dir;
    H264Lib lib(c);
    EXPECT_FALSE(lib.codecs_dir().has_value());
    lib.enable(true);
    f.spawner.run_all();
    EXPECT_FALSE(lib.load().has_value());
    EXPECT_EQ(f.spawner.pending(), 0u) << "no download without a folder to put it in";
    EXPECT_EQ(status_json(lib), R"({"version":"2.6.0","state":"missing","error":"brak katalogu danych"})");
    auto got = lib.download(kOpenH264FileName, f.digest);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "brak katalogu danych");
  }
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(H264LibLoad, SwitchedOffTouchesNothing) {
  LibFixture f;
  auto bytes = test::system_library();
  bytes[0] ^= 1;
  test::write_bytes(f.library_path(), bytes);
  H264Lib lib(f.config());
  EXPECT_FALSE(lib.load().has_value());
  EXPECT_TRUE(std::filesystem::exists(f.library_path()));
  EXPECT_EQ(f.spawner.pending(), 0u);
  EXPECT_EQ(status_json(lib), R"({"version":"2.6.0","state":"disabled","error":null})");
}

TEST(H264LibLoad, SwitchingOnWithValidFileBecomesReadyThenOffDisables) {
  LibFixture f;
  f.install_library();
  H264Lib lib(f.config());
  lib.enable(true);
  EXPECT_EQ(state_of(lib), "missing");  // the check thread has not run yet
  ASSERT_EQ(f.spawner.pending(), 1u);
  f.spawner.run_all();
  // The version is that of the file in use, which here is Debian's build in the vendor file's place.
  EXPECT_EQ(status_json(lib), R"({"version":"2.3.1","state":"ready","error":null})");
  EXPECT_TRUE(lib.state());

  lib.enable(true);
  EXPECT_EQ(f.spawner.pending(), 0u);
  EXPECT_TRUE(lib.load().has_value());

  lib.enable(false);
  EXPECT_FALSE(lib.load().has_value());
  EXPECT_EQ(state_of(lib), "disabled");
  EXPECT_FALSE(lib.state());
}

TEST(H264LibLoad, ChangedByteStartsOneDownloadAndTheRetryInstantHolds) {
  LibFixture f;
  auto bytes = test::system_library();
  bytes[100] ^= 0x40;
  test::write_bytes(f.library_path(), bytes);
  H264Lib lib(f.config());
  lib.enable(true);
  f.spawner.run_one();  // the check thread: deletes the file and queues one download
  EXPECT_FALSE(std::filesystem::exists(f.library_path()));
  ASSERT_EQ(f.spawner.pending(), 1u);
  EXPECT_EQ(state_of(lib), "downloading");
  EXPECT_FALSE(lib.load().has_value());
  EXPECT_EQ(f.spawner.pending(), 1u);  // no second download while one runs

  f.spawner.run_one();  // the download fails: nothing listens on the port
  const json::Value status = lib.status();
  EXPECT_EQ(state_of(lib), "missing");
  ASSERT_TRUE(status.if_object()->at(2).value.is_string());

  f.clock.advance(599s);
  EXPECT_FALSE(lib.load().has_value());
  EXPECT_EQ(f.spawner.pending(), 0u);
  f.clock.advance(1s);
  EXPECT_FALSE(lib.load().has_value());
  EXPECT_EQ(f.spawner.pending(), 1u);
  f.spawner.run_all();
}

TEST(H264LibLoad, FileTheLoaderRefusesBlocksForGood) {
  LibFixture f;
  const std::vector<std::uint8_t> not_a_library = {'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'};
  test::write_bytes(f.library_path(), not_a_library);
  H264LibConfig c = f.config();
  c.sha256 = sha256_hex(not_a_library);
  H264Lib lib(c);
  lib.enable(true);
  f.spawner.run_all();
  EXPECT_EQ(f.spawner.pending(), 0u);  // no download for a blocked library
  const json::Value status = lib.status();
  EXPECT_EQ(state_of(lib), "blocked");
  const auto error = status.if_object()->at(2).value.as_string();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(f.library_path().string()), std::string::npos);  // the loader's text names the file

  lib.enable(false);
  EXPECT_EQ(state_of(lib), "blocked");
  lib.enable(true);
  f.spawner.run_all();
  EXPECT_FALSE(lib.load().has_value());
  EXPECT_EQ(f.spawner.pending(), 0u);
  // Blocked stays, but an explicit open still goes to the loader (and refuses again).
  EXPECT_FALSE(lib.open(f.library_path(), c.sha256).has_value());
}

TEST(H264LibLoad, RecordedPathWhoseFileVanishedLoadsNothingAndStartsNoDownload) {
  LibFixture f;
  f.install_library();
  H264Lib lib(f.config());
  lib.enable(true);
  f.spawner.run_all();
  ASSERT_TRUE(lib.state());
  std::filesystem::remove(f.library_path());
  EXPECT_FALSE(lib.load().has_value());
  EXPECT_EQ(f.spawner.pending(), 0u);
  EXPECT_TRUE(lib.state());
}

TEST(H264LibDownloadHelpers, Bzip2DecoderAndItsFailures) {
  const std::vector<std::uint8_t> data(100000, 'x');
  const auto packed = test::bz2_compress(data);
  auto corrupt = packed;
  corrupt[packed.size() / 2] ^= 0xff;
  const std::vector<std::uint8_t> cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  std::vector<std::uint8_t> trailing = packed;
  trailing.push_back('z');
  struct Case {
    const char* what;
    std::vector<std::uint8_t> input;
    std::size_t cap;
    const char* error;  // null: decodes to `data`
  };
  const Case cases[] = {
      {"whole stream", packed, data.size(), nullptr},
      {"bytes after the stream", trailing, data.size(), nullptr},
      {"corrupt", corrupt, data.size(), "bzip2: invalid data"},
      {"not bzip2", data, data.size(), "bzip2: bz2 header missing"},
      {"cut short", cut, data.size(), "decompression not finished but EOF reached"},
      {"empty", {}, data.size(), "decompression not finished but EOF reached"},
      {"over the cap", packed, data.size() - 1, "bzip2: output larger than 99999 B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = bz2_decompress(c.input, c.cap);
    if (c.error == nullptr) {
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(*out, data);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message, c.error);
    }
  }
}

TEST(H264LibDownloadHelpers, ContentLengthValues) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"123", 123},
      {" 7 ", 7},
      {"+5", 5},
      {"0", 0},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"+", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_content_length(text), want) << text;
}

}  // namespace
}  // namespace pontra::capture
