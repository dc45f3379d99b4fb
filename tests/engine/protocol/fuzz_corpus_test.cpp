// Replays the saved fuzzing inputs (fuzz/corpus) through the properties the fuzz targets check, so a reader
// change that breaks one of them fails here without running the fuzzer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "proto_checks.hpp"

namespace pontra::fuzz {
namespace {

namespace fs = std::filesystem;

template <class Check>
void replay(std::string_view target, Check check) {
  const fs::path dir = fs::path(PONTRA_FUZZ_CORPUS) / target;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_TRUE(check(bytes.str())) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0u) << dir;
}

TEST(ProtoFuzzCorpus, ViewerMessages) { replay("viewer_msg", viewer_msg_holds); }

TEST(ProtoFuzzCorpus, BlobHeadersAndScripts) {
  replay("bin_msg", [](std::string_view b) { return bin_msg_holds(b) && blob_script_holds(b); });
}

}  // namespace
}  // namespace pontra::fuzz
