#pragma once

// One file or folder of a transfer, the same record in both directions of the peer protocol.

#include <cstdint>
#include <string>

#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/result.hpp"

namespace pontra::session {

struct FileEntry {
  std::uint32_t i = 0;     // index within the transfer
  std::string path;        // relative, "/" separated
  std::uint64_t size = 0;  // bytes
  bool dir = false;

  bool operator==(const FileEntry&) const = default;
};

// {"i","path","size","dir"}, every key always written.
void write_file_entry(json::Writer& w, const FileEntry& e);

// An object {"i","path","size","dir"} or an array [i, path, size, dir]; `i` and `path` are required. The path is
// not checked here: the transfer side refuses a bad one with its own code.
Result<FileEntry> read_file_entry(const json::Value& v);

}  // namespace pontra::session
