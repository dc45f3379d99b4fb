#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pontra::test {

// A fresh folder under the system's temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);
// Writes `bytes` as the whole file.
void put(const std::filesystem::path& p, std::string_view bytes);

}  // namespace pontra::test
