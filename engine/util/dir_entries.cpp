#include "engine/util/dir_entries.hpp"

#include <cerrno>
#include <string_view>

namespace pontra::util {

std::vector<DirEntry> collect_dir_entries(DIR* dir, int* read_error) {
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), ent->d_type});
  }
  if (read_error) *read_error = err;
  return out;
}

}  // namespace pontra::util
