#include "engine/protocol/file_entry.hpp"

#include "engine/util/json_reader.hpp"

namespace pontra::session {

void write_file_entry(json::Writer& w, const FileEntry& e) {
  w.begin_object();
  w.member("i", e.i).member("path", e.path).member("size", e.size).member("dir", e.dir);
  w.end_object();
}

Result<FileEntry> read_file_entry(const json::Value& v) {
  FileEntry e;
  json::Record r(v, "FileEntry", json::Form::object_or_array);
  r.field("i", e.i, json::required).field("path", e.path, json::required).field("size", e.size).field("dir", e.dir);
  return r.finish(std::move(e));
}

}  // namespace pontra::session
