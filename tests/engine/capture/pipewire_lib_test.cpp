// The PipeWire loader against stub libraries built beside this test (PW_STUB_FULL, PW_STUB_PARTIAL).

#include "engine/capture/pipewire_lib.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace pontra::capture {
namespace {

namespace fs = std::filesystem;

class PipeWireLoader : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PONTRA_PW_STUB_LOG", log_path().c_str(), 1); }
  void TearDown() override { ::unsetenv("PONTRA_PW_STUB_LOG"); }

  fs::path log_path() const { return dir_ / "init.log"; }
  std::string init_log() const { return test::slurp(log_path()); }
  // A private copy of a stub, so that no other test has it loaded already.
  fs::path copy_of(const char* stub, const std::string& name) const {
    fs::copy_file(stub, dir_ / name);
    return dir_ / name;
  }
  static bool mapped(const fs::path& file) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find(file.string()) != std::string::npos) return true;
    return false;
  }

  test::TempDir dir_;
};

TEST_F(PipeWireLoader, LibraryLackingOneEntryIsAbsentAfterItsInitRanAndIsClosed) {
  const fs::path stub = copy_of(PW_STUB_PARTIAL, "libpipewire-old.so");
  PipeWireSlot slot(stub.string());
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(init_log(), "pw_init null\n");
  EXPECT_FALSE(mapped(stub));
  // Final: a second use neither opens nor initialises it again.
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(init_log(), "pw_init null\n");
  EXPECT_FALSE(mapped(stub));
}

TEST_F(PipeWireLoader, MissingFileIsAbsentWithoutAnyCallAndIsNotTriedAgain) {
  const fs::path later = dir_ / "libpipewire-later.so";
  PipeWireSlot slot(later.string());
  EXPECT_EQ(slot.get(), nullptr);
  // A library that appears afterwards is not looked at: the slot's answer is final.
  fs::copy_file(PW_STUB_FULL, later);
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(init_log(), "");
  EXPECT_FALSE(mapped(later));
}

TEST_F(PipeWireLoader, ConcurrentFirstCallersShareOneLoad) {
  const fs::path stub = copy_of(PW_STUB_FULL, "libpipewire-full.so");
  PipeWireSlot slot(stub.string());
  std::vector<const PipeWireLibrary*> seen(8, nullptr);
  {
    std::vector<std::jthread> callers;
    for (auto& s : seen) callers.emplace_back([&slot, &s] { s = slot.get(); });
  }
  ASSERT_NE(seen[0], nullptr);
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(init_log(), "pw_init null\n");
  EXPECT_TRUE(mapped(stub));

  const PipeWireLibrary& lib = *seen[0];
  EXPECT_EQ(reinterpret_cast<void*>(lib.stream_update_params), dlsym(lib.handle, "pw_stream_update_params"));
  EXPECT_EQ(reinterpret_cast<void*>(lib.properties_new), dlsym(lib.handle, "pw_properties_new"));
  EXPECT_EQ(reinterpret_cast<void*>(lib.thread_loop_new), dlsym(lib.handle, "pw_thread_loop_new"));

  auto missing = pipewire_symbol(lib.handle, "pw_no_such_entry");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("pw_no_such_entry"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace pontra::capture
