#include "engine/modules/travok/duplicates.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "engine/modules/travok/kinds.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules::travok {
namespace {

constexpr std::size_t kPiece = 1024 * 1024;
constexpr std::size_t kMaxGroups = 200;
constexpr std::size_t kMaxGroupNames = 20;

bool context_stopped(const ModuleCtx& ctx) { return !check_cancel(ctx); }

struct Group {
  std::uint64_t size = 0;
  std::vector<const ListedFile*> members;
  std::uint64_t wasted() const { return (members.size() - 1) * size; }
};

}  // namespace

bool path_less(std::string_view a, std::string_view b) {
  for (;;) {
    const auto ea = a.find('/'), eb = b.find('/');
    const std::string_view ca = a.substr(0, ea), cb = b.substr(0, eb);
    if (ca != cb) return ca < cb;
    if (ea == std::string_view::npos || eb == std::string_view::npos) return ea == std::string_view::npos && eb != ea;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

IoResult<Digest> file_content_digest(const std::string& path, const ModuleCtx& ctx) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return crypto::Unexpected<int>(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return crypto::Unexpected<int>(ENOMEM);
  // One buffer per thread: the hashing phase reads gigabytes through it without touching the allocator.
  thread_local std::vector<std::uint8_t> buf(kPiece);
  for (;;) {
    if (context_stopped(ctx)) return crypto::Unexpected<int>(EINTR);
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return crypto::Unexpected<int>(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    if (ctx.cancelled()) return crypto::Unexpected<int>(EINTR);
  }
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out.data(), &len) != 1 || len != out.size()) return crypto::Unexpected<int>(EIO);
  return out;
}

DuplicateOutcome find_duplicates(const std::vector<ListedFile>& files, std::string_view root,
                                 const std::optional<std::vector<std::string>>& types, bool names, std::size_t& budget,
                                 const ModuleCtx& ctx) {
  DuplicateOutcome out;
  std::map<std::uint64_t, std::vector<const ListedFile*>> by_size;
  for (const auto& f : files) {
    if (f.size == 0) continue;
    if (types) {
      const auto kind = file_kind_for_ext(f.path);
      if (!kind || !travok_kind_allowed(types, kind_name(*kind))) continue;
    }
    by_size[f.size].push_back(&f);
  }
  std::uint64_t total = 0;
  for (auto it = by_size.begin(); it != by_size.end();) {
    if (it->second.size() < 2) {
      it = by_size.erase(it);
    } else {
      total = sat_add(total, sat_mul(it->first, it->second.size()));
      ++it;
    }
  }
  total = std::max<std::uint64_t>(total, 1);

  std::map<std::pair<std::uint64_t, Digest>, Group> groups;
  std::uint64_t done = 0;
  int last_pct = -1;
  for (const auto& [size, list] : by_size) {
    for (const ListedFile* f : list) {
      auto digest = file_content_digest(f->path, ctx);
      if (!digest && digest.error() == EINTR) {
        auto why = check_cancel(ctx);
        out.stop = why ? std::string("cancelled") : why.error().message;
        break;
      }
      if (digest) {
        Group& g = groups[{size, *digest}];
        g.size = size;
        g.members.push_back(f);
      }
      done = sat_add(done, size);
      const int pct = static_cast<int>(90 + static_cast<unsigned __int128>(done) * 9 / total);
      if (pct != last_pct) {
        ctx.report(static_cast<std::uint8_t>(pct), "duplicates");
        last_pct = pct;
      }
    }
    if (out.stop) break;
  }

  std::vector<Group> kept;
  for (auto& [key, g] : groups) {
    if (g.members.size() < 2) continue;
    std::sort(g.members.begin(), g.members.end(),
              [](const ListedFile* a, const ListedFile* b) { return path_less(a->path, b->path); });
    kept.push_back(std::move(g));
  }
  std::sort(kept.begin(), kept.end(), [](const Group& a, const Group& b) {
    if (a.wasted() != b.wasted()) return a.wasted() > b.wasted();
    return path_less(a.members.front()->path, b.members.front()->path);
  });

  std::uint64_t n_files = 0, wasted = 0;
  bool truncated = false;
  json::Array list;
  for (const Group& g : kept) {
    n_files += g.members.size() - 1;
    wasted = sat_add(wasted, g.wasted());
    json::Value obj = json::Value::object();
    obj.add("size", json::Value(g.size));
    obj.add("count", json::Value(static_cast<std::uint64_t>(g.members.size())));
    if (names) {
      json::Array paths;
      for (std::size_t i = 0; i < g.members.size() && i < kMaxGroupNames; ++i) {
        paths.emplace_back(util::utf8_lossy(relative_to(root, g.members[i]->path)));
      }
      if (g.members.size() > kMaxGroupNames) truncated = true;
      obj.add("files", json::Value(std::move(paths)));
    }
    if (list.size() < kMaxGroups && fits_text_budget(budget, obj)) {
      list.push_back(std::move(obj));
    } else {
      truncated = true;
    }
  }
  json::Value s = json::Value::object();
  s.add("groups", json::Value(static_cast<std::uint64_t>(kept.size())));
  s.add("files", json::Value(n_files));
  s.add("wasted", json::Value(wasted));
  s.add("list", json::Value(std::move(list)));
  s.add("truncated", json::Value(truncated));
  out.summary = std::move(s);
  return out;
}

}  // namespace pontra::modules::travok
