#pragma once

// The one lister of a folder's entries: every part of the engine that reads a folder (the file check's walk, the
// remote file manager, the transfers) takes its entries from here.

#include <dirent.h>

#include <string>
#include <vector>

namespace pontra::util {

struct DirEntry {
  std::string name;
  // The type the listing reports (DT_REG, DT_DIR, DT_LNK, ..., DT_UNKNOWN when the file system does not say).
  unsigned char type = DT_UNKNOWN;
};

// The entries of the open listing `dir` that read without error, in the order the system returns them, without
// "." and "..". Reading stops at the first failing read; its errno goes to `read_error` when given (0 otherwise),
// so a caller that must not act on a partial listing can tell.
std::vector<DirEntry> collect_dir_entries(DIR* dir, int* read_error = nullptr);

}  // namespace pontra::util
