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

// Keeps every entry of a folder from being renamed, created or removed until `release` or the end of the object:
// mode 0555 for an ordinary user, the immutable attribute for root, whom modes do not stop. `held` is false when
// neither could be set (root without the capability, or a file system without the attribute).
class LockedFolder {
 public:
  explicit LockedFolder(std::filesystem::path dir);
  ~LockedFolder();
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;

  bool held() const { return held_; }
  void release();

 private:
  std::filesystem::path dir_;
  bool held_ = false;
  bool immutable_ = false;
};

// The whole file as bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);
// Writes `bytes` as the whole file.
void put(const std::filesystem::path& p, std::string_view bytes);

}  // namespace pontra::test
