#pragma once

// One file or folder of a transfer, the same record in both directions of the peer protocol.

#include <cstdint>
#include <string>

#include "engine/util/json_writer.hpp"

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

}  // namespace pontra::session
