// Stand-ins for the list-file readers and writers of the host records (h9's), so that the passes work here.
#include <cerrno>
#include <fstream>
#include <set>

#include "engine/host/handlers.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "engine/util/json_reader.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::host {

// h9: the passes reader.
Result<PassMap> read_pass_map(const std::filesystem::path& path) {
  auto text = util::read_file_bounded(path, 4 << 20);
  if (!text) return fail("unreadable");
  auto v = json::parse(*text);
  if (!v) return fail(std::move(v).error());
  if (!v->is_object()) return fail("not an object");
  PassMap out;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : *v->if_object()) {
    if (!seen.insert(m.key).second) return fail("duplicate pass");
    Pass p;
    json::Record rec(m.value, "Pass");
    rec.field("key", p.key, json::required)
        .field("perm", p.perm, session::read_permissions, json::required)
        .field("last", p.last, json::required)
        .field("owner_basis", p.owner_basis);
    if (auto r = rec.finish(); !r) return fail(std::move(r).error());
    out.emplace(m.key, std::move(p));
  }
  return out;
}

// h9: the passes writer.
std::string pass_map_json(const PassMap& passes) {
  json::Writer w;
  w.begin_object();
  for (const auto& [id, p] : passes) {
    w.key(id).begin_object();
    w.member("key", p.key);
    w.key("perm");
    session::write_permissions(w, p.perm);
    w.member("last", p.last);
    if (p.owner_basis) w.member("owner_basis", *p.owner_basis);
    w.end_object();
  }
  w.end_object();
  return std::move(w).take();
}

// h9: the plain writer.
Result<void> write_plain(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail("open failed", errno);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) return fail("write failed", errno);
  return {};
}

// h11: the remembered computers' file.

}  // namespace pontra::host
