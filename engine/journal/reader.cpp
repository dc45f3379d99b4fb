#include "engine/journal/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <system_error>

#include "engine/journal/writer.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::journal {

namespace {

constexpr std::size_t kNameMinBytes = 6;
constexpr std::size_t kNameMaxBytes = 120;
constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kTailBytes = 8192;
// A journal stops growing past the hard cap except for summaries and a few entry kinds; a file this large is not
// one the program wrote and is not read whole.
constexpr std::size_t kReadMaxBytes = 64 * 1024 * 1024;

// The object lines of `bytes`: decoded lossily, split at "\n" with a trailing "\r" removed; lines that are not a
// JSON object (a partial first or last line among them) are skipped.
std::vector<json::Value> parse_lines(std::string_view bytes) {
  const std::string text = util::utf8_lossy(bytes);
  std::vector<json::Value> out;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto v = json::parse(line);
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

// Up to `size` bytes at `offset`; stops early at the end of the file or at an error.
std::string read_at(int fd, std::uint64_t offset, std::size_t size, bool* complete) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  if (complete != nullptr) *complete = done == size;
  return out;
}

std::uint64_t unsigned_t(const json::Value& obj) {
  const json::Value* t = obj.find("t");
  return t != nullptr ? t->as_u64().value_or(0) : 0;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::optional<json::Value> list_item(const std::filesystem::path& folder, const std::string& name) {
  // Non-blocking, so a FIFO put under a journal's name cannot stop the listing.
  const FileDescriptor fd(::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);

  bool whole = false;
  const std::string head =
      read_at(fd.get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes)), &whole);
  if (!whole) return std::nullopt;
  std::vector<json::Value> head_lines = parse_lines(head);
  if (head_lines.empty()) return std::nullopt;
  const json::Value& header = head_lines.front();
  const json::Value* k = header.find("k");
  if (k == nullptr || k->as_string() != "journal") return std::nullopt;

  const std::uint64_t tail_at = size > kTailBytes ? size - kTailBytes : 0;
  const std::vector<json::Value> tail = parse_lines(read_at(fd.get(), tail_at, size - tail_at, nullptr));
  const json::Value* end = nullptr;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    const json::Value* kind = it->find("k");
    if (kind != nullptr && kind->as_string() == "end") {
      end = &*it;
      break;
    }
  }
  const std::uint64_t started = unsigned_t(header);
  const std::uint64_t last_t = tail.empty() ? 0 : unsigned_t(tail.back());
  std::uint64_t ended = last_t;
  if (end != nullptr) {
    if (const json::Value* t = end->find("t"); t != nullptr && t->as_u64()) ended = *t->as_u64();
  }
  ended = std::max(ended, started);
  json::Value reason;
  if (end != nullptr) {
    if (const json::Value* r = end->find("reason")) reason = *r;
  }

  static constexpr std::string_view kOwn[] = {"k",          "t",        "file",   "started", "ended",
                                              "duration_s", "complete", "reason", "bytes"};
  json::Object item;
  for (const auto& m : *header.if_object()) {
    if (std::find(std::begin(kOwn), std::end(kOwn), m.key) == std::end(kOwn)) item.push_back(m);
  }
  item.emplace_back("file", json::Value(name));
  item.emplace_back("started", json::Value(started));
  item.emplace_back("ended", json::Value(ended));
  item.emplace_back("duration_s", json::Value((ended - started) / 1000));
  item.emplace_back("complete", json::Value(end != nullptr));
  item.emplace_back("reason", std::move(reason));
  item.emplace_back("bytes", json::Value(size));
  return json::Value(std::move(item));
}

// Gives every entry whose "terms" names a stored text that text; each hash is looked up once.
void expand_terms(const std::filesystem::path& folder, std::vector<json::Value>& entries) {
  std::map<std::string, std::optional<std::string>, std::less<>> found;
  for (auto& entry : entries) {
    json::Value* terms = entry.find("terms");
    if (terms == nullptr || !terms->is_object()) continue;
    const json::Value* sha = terms->find("sha256");
    if (sha == nullptr || !sha->is_string()) continue;
    const std::string h = *sha->if_string();
    auto it = found.find(h);
    if (it == found.end()) it = found.emplace(h, journal_terms_read(folder, h)).first;
    if (!it->second) continue;
    if (json::Value* text = terms->find("text")) {
      *text = json::Value(*it->second);
    } else {
      terms->add("text", json::Value(*it->second));
    }
  }
}

json::Value error_object(const Error& e) {
  json::Object obj;
  obj.emplace_back("error", json::Value(e.message));
  return json::Value(std::move(obj));
}

}  // namespace

bool journal_name_ok(std::string_view name) {
  if (name.size() < kNameMinBytes || name.size() > kNameMaxBytes) return false;
  if (!(name.starts_with("h-") || name.starts_with("v-")) || !name.ends_with(".jsonl")) return false;
  for (const char c : name) {
    if (!util::is_word_char(c) && c != '.') return false;
  }
  return name.find("..") == std::string_view::npos;
}

std::vector<json::Value> journal_files_list(const std::filesystem::path& folder) {
  std::vector<json::Value> items;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return items;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = util::utf8_lossy(it->path().filename().native());
    if (!journal_name_ok(name)) continue;
    if (auto item = list_item(folder, name)) items.push_back(std::move(*item));
  }
  std::stable_sort(items.begin(), items.end(), [](const json::Value& a, const json::Value& b) {
    return a.find("started")->raw_u64() > b.find("started")->raw_u64();
  });
  return items;
}

Result<std::vector<json::Value>> journal_file_read(const std::filesystem::path& folder, std::string_view name) {
  if (!journal_name_ok(name)) return fail(std::string(kBadName));
  const auto text = util::read_file_bounded(folder / name, kReadMaxBytes);
  if (!text) return fail(std::string(kNotFound));
  std::vector<json::Value> entries = parse_lines(*text);
  expand_terms(folder, entries);
  return entries;
}

Result<json::Value> journal_read_page(const std::filesystem::path& folder, std::string_view name, std::uint64_t start,
                                      std::uint64_t budget) {
  auto entries = journal_file_read(folder, name);
  if (!entries) return fail(entries.error());
  json::Array page;
  json::Value next;
  if (start < entries->size()) {
    std::uint64_t used = 0;
    std::size_t i = static_cast<std::size_t>(start);
    for (; i < entries->size(); ++i) {
      const std::uint64_t len = json::write((*entries)[i]).size();
      if (!page.empty() && used + len > budget) break;
      used += len;
      page.push_back(std::move((*entries)[i]));
    }
    if (i < entries->size()) next = json::Value(static_cast<std::uint64_t>(i));
  }
  json::Object out;
  out.emplace_back("entries", json::Value(std::move(page)));
  out.emplace_back("next", std::move(next));
  return json::Value(std::move(out));
}

Result<void> journal_append_entries(const std::filesystem::path& folder, std::string_view name,
                                    const json::Value& extra, const json::Array& entries, const util::Clock& clock) {
  if (!journal_name_ok(name)) return fail(std::string(kBadName));
  JournalWriter writer = journal_open_file(folder / name, extra, clock);
  for (const auto& entry : entries) {
    const json::Value* k = entry.find("k");
    if (k == nullptr || !k->is_string() || *k->if_string() == "journal") continue;
    const json::Value* t = entry.find("t");
    const std::uint64_t when = t != nullptr && t->as_u64() ? *t->as_u64() : journal_time_ms(clock);
    journal_write_entry(writer, when, *k->if_string(), entry);
  }
  journal_flush_summary(writer, journal_time_ms(clock));
  if (writer.failed) return fail(std::string(kWriteFailed));
  return {};
}

json::Value journal_list_job(const std::optional<std::filesystem::path>& folder) {
  return json::Value(folder ? journal_files_list(*folder) : json::Array{});
}

json::Value journal_page_job(const std::optional<std::filesystem::path>& folder, std::string_view name,
                             std::uint64_t start) {
  if (!folder) return error_object(Error(std::string(kNotFound)));
  auto page = journal_read_page(*folder, name, start, kHostPageBudget);
  if (!page) return error_object(page.error());
  return std::move(*page);
}

}  // namespace pontra::journal
