// The distribution's codec library found in the system folders and checked there, and the two interface
// generations: Debian's 2.3.1 build for the first, a stand-in built by the tests that speaks 2.6 for the second,
// and one that reports 3.0 for a version neither covers.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/capture/encoder.hpp"
#include "engine/capture/openh264_decoder.hpp"
#include "h264lib_test_support.hpp"

namespace pontra::capture {
namespace {

struct FakeRecord {
  int initialised;
  int params_wrong;
  int width, height;
  int pictures;
  int picture_wrong;
  unsigned char copy[80];
};

// A folder that stands for a system library folder: owned by the test's user, who the library's owner is here.
struct SystemFolder {
  pontra::test::TempDir root;
  test::QueuedSpawner spawner;
  std::filesystem::path dir = root.path() / "lib";

  SystemFolder() {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
  }
  // Copies a library in under the soname, readable by all and writable by its owner only.
  std::filesystem::path install(const std::filesystem::path& from, const std::string& soname, mode_t mode = 0644) {
    const std::filesystem::path to = dir / soname;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
    return to;
  }
  H264LibConfig config() {
    H264LibConfig c;
    c.system_dirs = {dir};
    c.system_owner = ::geteuid();
    c.spawn = spawner.fn();
    c.download.host = "127.0.0.1";
    c.download.port = 1;
    return c;
  }
};

// Whether a log line since the last look holds `part`.
bool logged(std::string_view part) {
  bool found = false;
  for (const test::LogRecord& r : test::LogCapture::get().take())
    if (r.message.find(part) != std::string::npos) found = true;
  return found;
}

std::string status_field(const H264Lib& lib, const char* key) {
  const json::Value status = lib.status();
  const json::Value* v = status.find(key);
  if (v == nullptr || v->is_null()) return "null";
  return std::string(v->as_string().value_or("?"));
}

TEST(OpenH264SystemLibrary, DebiansBuildIsFoundInTheRealSystemFolders) {
  (void)logged("");
  test::QueuedSpawner spawner;
  H264LibConfig c;  // the real folders and owner; no data folder, so only the system can serve
  c.spawn = spawner.fn();
  H264Lib lib(c);
  lib.enable(true);
  spawner.run_all();
  ASSERT_TRUE(lib.state());
  EXPECT_EQ(status_field(lib, "state"), "ready");
  EXPECT_EQ(status_field(lib, "version"), "2.3.1");
  EXPECT_EQ(status_field(lib, "error"), "null");
  EXPECT_TRUE(lib.load().has_value());
  EXPECT_TRUE(logged("OpenH264 2.3.1 z systemu zaladowany (/usr/lib/x86_64-linux-gnu/libopenh264.so.7)"));
}

TEST(OpenH264SystemLibrary, OnlyAFileAndFolderNobodyElseMayWriteAreTaken) {
  struct Case {
    const char* what;
    mode_t file_mode;
    mode_t dir_mode;
    bool link_outside;
    bool taken;
  };
  const Case cases[] = {
      {"owner writes only", 0644, 0755, false, true},
      {"group may write the file", 0664, 0755, false, false},
      {"others may write the file", 0646, 0755, false, false},
      {"group may write the folder", 0644, 0775, false, false},
      {"a link to a file in another folder", 0644, 0755, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    (void)logged("");
    SystemFolder sys;
    std::filesystem::path file = sys.install(PONTRA_TEST_OPENH264_SO, "libopenh264.so.2.3.1", k.file_mode);
    if (k.link_outside) {
      const std::filesystem::path elsewhere = sys.root.path() / "elsewhere";
      std::filesystem::create_directories(elsewhere);
      std::filesystem::rename(file, elsewhere / file.filename());
      file = elsewhere / file.filename();
    }
    std::filesystem::create_symlink(file, sys.dir / "libopenh264.so.7");
    ::chmod(sys.dir.c_str(), k.dir_mode);
    H264Lib lib(sys.config());
    lib.enable(true);
    sys.spawner.run_one();  // the check; a download it may queue is not run
    EXPECT_EQ(lib.state(), k.taken);
    EXPECT_EQ(logged("nie jest plikiem systemu, ktorego nikt inny nie zmieni - pomijam"), !k.taken);
    ::chmod(sys.dir.c_str(), 0755);
  }
}

TEST(OpenH264SystemLibrary, NewerSonameFirstAndAnUnknownVersionIsPassedOver) {
  struct Case {
    const char* what;
    const char* soname8;  // the file installed under each soname, or none
    const char* soname7;
    const char* state;
    const char* version;
    const char* error;
    bool refusal_logged;
  };
  const Case cases[] = {
      {"2.6 before 2.3", PONTRA_TEST_FAKE_OPENH264_26, PONTRA_TEST_OPENH264_SO, "ready", "2.6.0", "null", false},
      {"3.0 passed over for 2.3", PONTRA_TEST_FAKE_OPENH264_30, PONTRA_TEST_OPENH264_SO, "ready", "2.3.1", "null",
       true},
      {"3.0 alone", PONTRA_TEST_FAKE_OPENH264_30, nullptr, "missing", "2.6.0",
       "OpenH264 3.0.0: nieznany uklad struktur biblioteki", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    (void)logged("");
    SystemFolder sys;
    sys.install(k.soname8, "libopenh264.so.8");
    if (k.soname7 != nullptr) sys.install(k.soname7, "libopenh264.so.7");
    H264Lib lib(sys.config());
    lib.enable(true);
    sys.spawner.run_one();  // the check; a download it may queue is not run
    EXPECT_EQ(lib.load().has_value(), std::string_view(k.state) == "ready");
    EXPECT_EQ(status_field(lib, "state"), k.state);
    EXPECT_EQ(status_field(lib, "version"), k.version);
    EXPECT_EQ(status_field(lib, "error"), k.error);
    EXPECT_EQ(logged("OpenH264 3.0.0: nieznany uklad struktur biblioteki - pomijam"), k.refusal_logged);
  }
}

// ---- the 2.6 interface --------------------------------------------------------------------------------------

class Generation26 : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path file = sys_.install(PONTRA_TEST_FAKE_OPENH264_26, "libopenh264.so.8");
    lib_ = std::make_unique<H264Lib>(sys_.config());
    lib_->enable(true);
    sys_.spawner.run_all();
    ASSERT_TRUE(lib_->state());
    // Held for the test, so that the stand-in stays loaded and its record with it.
    held_ = lib_->load();
    ASSERT_TRUE(held_.has_value());
    void* handle = dlopen(std::filesystem::canonical(file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    record_ = reinterpret_cast<FakeRecord* (*)()>(dlsym(handle, "fake_openh264_record"))();
    dlclose(handle);
    *record_ = {};
  }
  LibrarySource source() {
    return [lib = lib_.get()] { return lib->load(); };
  }

  SystemFolder sys_;
  std::unique_ptr<H264Lib> lib_;
  std::optional<OpenH264Library> held_;
  FakeRecord* record_ = nullptr;
};

TEST_F(Generation26, EncoderHandsOverWholeBlocksAndReadsTheFrameAtItsOffsets) {
  auto enc = openh264_encoder_new({64, 48, 500'000, 30, CodecProfile::H264ConstrainedBaseline}, 40, source());
  ASSERT_TRUE(enc.has_value()) << enc.error().message;
  const I420Frame picture{std::vector<std::uint8_t>(64 * 48 * 3 / 2, 90), 64, 48, {}};
  auto out = enc->encode(picture, true);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const std::vector<std::uint8_t> want = {0, 0,    0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0,
                                          1, 0x65, 1, 2, 0,    0,    1,    0x65, 3, 4, 5};
  EXPECT_EQ(out->bytes, want);
  EXPECT_TRUE(out->key);
  EXPECT_EQ(record_->initialised, 1);
  EXPECT_EQ(record_->params_wrong, 0);
  EXPECT_EQ(record_->width, 64);
  EXPECT_EQ(record_->height, 48);
  EXPECT_EQ(record_->pictures, 1);
  EXPECT_EQ(record_->picture_wrong, 0);

  // A new size goes to the running codec as a whole parameter block again.
  const I420Frame larger{std::vector<std::uint8_t>(96 * 64 * 3 / 2, 90), 96, 64, {}};
  ASSERT_TRUE(enc->encode(larger, false).has_value());
  EXPECT_EQ(record_->initialised, 2);
  EXPECT_EQ(record_->width, 96);
  EXPECT_EQ(record_->picture_wrong, 0);
}

TEST_F(Generation26, DecoderIsBuiltOverIt) {
  auto lib = lib_->load();
  ASSERT_TRUE(lib.has_value());
  auto decoder = OpenH264Decoder::create(std::move(*lib));
  ASSERT_TRUE(decoder.has_value()) << decoder.error().message;
  const std::uint8_t unit[] = {0, 0, 0, 1, 0x67};
  auto picture = (*decoder)->decode(unit);
  ASSERT_TRUE(picture.has_value());
  EXPECT_FALSE(picture->has_value());
}

}  // namespace
}  // namespace pontra::capture
