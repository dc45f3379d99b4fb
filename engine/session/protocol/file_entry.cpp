#include "engine/session/protocol/file_entry.hpp"

namespace pontra::session {

void write_file_entry(json::Writer& w, const FileEntry& e) {
  w.begin_object();
  w.member("i", e.i).member("path", e.path).member("size", e.size).member("dir", e.dir);
  w.end_object();
}

}  // namespace pontra::session
