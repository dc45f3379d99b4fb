#include "engine/journal/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "crypto/encoding.hpp"
#include "crypto/primitives.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::journal {

namespace {

constexpr std::size_t kTagChars = 64;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

std::optional<std::uint64_t> unsigned_of(const json::Value* v) noexcept {
  return v != nullptr ? v->as_u64() : std::nullopt;
}

// Sets `key` in an object, replacing the first member of that name.
void put_member(json::Object& obj, std::string_view key, json::Value value) {
  for (auto& m : obj) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  obj.emplace_back(std::string(key), std::move(value));
}

// Creates the missing folders of `folder`, each private; failures show when the file is opened.
void make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    (void)::mkdir(prefix.c_str(), 0700);
  }
}

std::string sha256_hex(std::string_view text) { return crypto::hex_encode(crypto::sha256(crypto::as_bytes(text))); }

// Where the terms file of `journal_path` lives: beside the journal, or in the current folder for a bare name.
std::filesystem::path terms_path(const std::filesystem::path& journal_path, std::string_view h) {
  return journal_path.parent_path() / journal_terms_file_name(h);
}

bool terms_file_matches(const std::filesystem::path& file, std::string_view h, std::string* text) {
  auto content = util::read_file_bounded(file, kTermsFileMaxBytes);
  if (!content || !util::is_valid_utf8(*content) || sha256_hex(*content) != h) return false;
  if (text != nullptr) *text = std::move(*content);
  return true;
}

bool is_soft_kind(std::string_view kind) {
  return std::find(std::begin(kSoftCapKinds), std::end(kSoftCapKinds), kind) != std::end(kSoftCapKinds);
}

json::Value soft_kinds_array() {
  json::Array kinds;
  for (std::string_view k : kSoftCapKinds) kinds.emplace_back(k);
  return json::Value(std::move(kinds));
}

json::Value counts_object(const std::map<std::string, std::uint64_t>& map) {
  json::Object obj;
  for (const auto& [key, n] : map) obj.emplace_back(key, json::Value(n));
  return json::Value(std::move(obj));
}

}  // namespace

JournalWriter::JournalWriter(std::optional<std::filesystem::path> p, json::Value h, const util::Clock& clock)
    : path(std::move(p)), header(std::move(h)), clock_(&clock) {}

JournalWriter::~JournalWriter() {
  journal_flush_summary(*this, journal_time_ms(*clock_));
  close();
}

JournalWriter::JournalWriter(JournalWriter&& other) noexcept
    : watch_buffer(std::move(other.watch_buffer)),
      path(std::move(other.path)),
      header(std::move(other.header)),
      bytes(other.bytes),
      counts(std::move(other.counts)),
      activity(std::move(other.activity)),
      from(other.from),
      failed(other.failed),
      soft(other.soft),
      hard(other.hard),
      watch(other.watch),
      write_fn(std::move(other.write_fn)),
      clock_(other.clock_),
      fd_(std::exchange(other.fd_, -1)),
      header_pending_(other.header_pending_) {
  // The moved-from writer has nothing left to summarise or write.
  other.counts.clear();
  other.activity.clear();
  other.path.reset();
}

JournalWriter& JournalWriter::operator=(JournalWriter&& other) noexcept {
  if (this != &other) {
    journal_flush_summary(*this, journal_time_ms(*clock_));
    close();
    watch_buffer = std::move(other.watch_buffer);
    path = std::move(other.path);
    header = std::move(other.header);
    bytes = other.bytes;
    counts = std::move(other.counts);
    activity = std::move(other.activity);
    from = other.from;
    failed = other.failed;
    soft = other.soft;
    hard = other.hard;
    watch = other.watch;
    write_fn = std::move(other.write_fn);
    clock_ = other.clock_;
    fd_ = std::exchange(other.fd_, -1);
    header_pending_ = other.header_pending_;
    other.counts.clear();
    other.activity.clear();
    other.path.reset();
  }
  return *this;
}

void JournalWriter::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool JournalWriter::ensure_open() {
  if (fd_ >= 0) return true;
  if (failed || !path) return false;
  make_private_folders(path->parent_path());
  fd_ = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    failed = true;
    return false;
  }
  struct stat st {};
  header_pending_ = ::fstat(fd_, &st) == 0 && st.st_size == 0;
  return true;
}

bool JournalWriter::write_whole(std::string_view line) {
  struct stat st {};
  const bool sized = ::fstat(fd_, &st) == 0;
  std::size_t done = 0;
  while (done < line.size()) {
    const void* data = line.data() + done;
    const std::size_t left = line.size() - done;
    const ssize_t n = write_fn ? write_fn(fd_, data, left) : ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Half a line would glue itself to the next one and spoil both; only this line may be lost.
      if (done > 0 && sized) (void)::ftruncate(fd_, st.st_size);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t journal_time_ms(const util::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

JournalWriter journal_open(const std::optional<std::filesystem::path>& folder, std::string_view role,
                           std::string_view session, const json::Value& extra, const util::Clock& clock) {
  const std::uint64_t t = journal_time_ms(clock);
  json::Object header;
  header.emplace_back("k", json::Value("journal"));
  header.emplace_back("role", json::Value(util::utf8_lossy(role)));
  header.emplace_back("session", json::Value(util::utf8_lossy(session)));
  header.emplace_back("t", json::Value(t));
  header.emplace_back("v", json::Value(std::uint64_t{1}));
  json::Value limited = journal_value_limit(extra);
  if (auto* members = limited.if_object()) {
    for (auto& m : *members) put_member(header, m.key, std::move(m.value));
  }
  std::optional<std::filesystem::path> path;
  if (folder) path = *folder / journal_file_name(role, t, session);
  return JournalWriter(std::move(path), json::Value(std::move(header)), clock);
}

JournalWriter journal_open_file(const std::filesystem::path& path, const json::Value& extra, const util::Clock& clock) {
  JournalWriter w = journal_open(std::nullopt, "viewer", "", extra, clock);
  w.path = path;
  struct stat st {};
  w.bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  w.soft = w.bytes > kSoftCapBytes;
  w.hard = w.bytes > kHardCapBytes;
  return w;
}

void journal_write_line(JournalWriter& w, const json::Value& value) {
  if (w.ensure_open()) {
    if (w.header_pending_) {
      const std::string head = json::write(w.header) + '\n';
      if (w.write_whole(head)) {
        w.bytes += head.size();
        w.header_pending_ = false;
      }
    }
    // Without its header a new journal would not be listed; the line waits for the header to be written.
    if (!w.header_pending_) {
      const std::string line = json::write(value) + '\n';
      if (w.write_whole(line)) w.bytes += line.size();
    }
  }
  if (w.watch || w.watch_buffer.size() < kWatchBufferUnwatched) w.watch_buffer.push_back(value);
}

void journal_flush_summary(JournalWriter& w, std::uint64_t t) {
  if (w.counts.empty()) return;
  json::Object line;
  line.emplace_back("activity", counts_object(w.activity));
  line.emplace_back("counts", counts_object(w.counts));
  line.emplace_back("from", json::Value(w.from));
  line.emplace_back("k", json::Value("summarized"));
  line.emplace_back("t", json::Value(t));
  line.emplace_back("to", json::Value(t));
  w.counts.clear();
  w.activity.clear();
  journal_write_line(w, json::Value(std::move(line)));
}

bool journal_write_entry(JournalWriter& w, std::uint64_t t, std::string_view kind, const json::Value& data) {
  const bool always = (kind == "report" || kind == "outcome") && data.find("src") == nullptr;

  json::Object entry;
  entry.emplace_back("t", json::Value(t));
  entry.emplace_back("k", json::Value(kind));

  json::Value prepared = data;
  if (json::Value* terms = prepared.find("terms"); terms != nullptr && terms->is_object()) {
    if (const json::Value* text = terms->find("text"); text != nullptr && text->is_string()) {
      const std::string cleaned = journal_value_trim(*text->if_string());
      const std::string h = sha256_hex(cleaned);
      if (w.path) {
        const std::filesystem::path file = terms_path(*w.path, h);
        // Failures are left alone: the entry still carries the hash.
        if (!terms_file_matches(file, h, nullptr)) (void)util::write_file_atomic(file, cleaned);
      }
      json::Object replaced;
      replaced.emplace_back("sha256", json::Value(h));
      const auto v = unsigned_of(terms->find("v"));
      replaced.emplace_back("v", v ? json::Value(*v) : json::Value());
      *terms = json::Value(std::move(replaced));
    }
  }
  prepared = journal_value_limit(prepared);
  if (auto* members = prepared.if_object()) {
    const bool clipboard = kind == "clipboard";
    for (auto& m : *members) {
      if (m.key == "t" || m.key == "k") continue;
      if (clipboard && (m.key == "text" || m.key == "masked" || m.key == "preview")) continue;
      entry.push_back(std::move(m));
    }
  }

  if (kind == "end") journal_flush_summary(w, t);
  const bool never_counted = kind == "end" || always || kind == "cap" || kind == "summarized";
  const bool write = never_counted || !(w.hard || (w.soft && is_soft_kind(kind)));

  if (write) {
    journal_write_line(w, json::Value(std::move(entry)));
    if (!w.soft && w.bytes >= kSoftCapBytes + 1) {
      w.soft = true;
      json::Object cap;
      cap.emplace_back("bytes", json::Value(w.bytes));
      cap.emplace_back("k", json::Value("cap"));
      cap.emplace_back("kind", soft_kinds_array());
      cap.emplace_back("level", json::Value("soft"));
      cap.emplace_back("t", json::Value(t));
      journal_write_line(w, json::Value(std::move(cap)));
    }
    if (!w.hard && w.bytes >= kHardCapBytes + 1) {
      w.hard = true;
      json::Object cap;
      cap.emplace_back("bytes", json::Value(w.bytes));
      cap.emplace_back("k", json::Value("cap"));
      cap.emplace_back("level", json::Value("hard"));
      cap.emplace_back("t", json::Value(t));
      journal_write_line(w, json::Value(std::move(cap)));
    }
    return true;
  }

  if (w.counts.empty()) w.from = t;
  ++w.counts[std::string(kind)];
  if (kind == "activity") {
    for (const auto& m : entry) {
      if (m.key == "t") continue;
      if (const auto n = m.value.as_u64()) w.activity[m.key] += *n;
    }
  }
  std::uint64_t total = 0;
  for (const auto& [k, n] : w.counts) total += n;
  if (total >= kSummaryEvery) journal_flush_summary(w, t);
  return false;
}

std::string journal_file_name(std::string_view role, std::uint64_t t, std::string_view tag) {
  std::string kept;
  for (const char c : tag) {
    if (kept.size() == kTagChars) break;
    if (util::is_word_char(c)) kept.push_back(c);
  }
  if (kept.empty()) kept = "s";
  return std::string(role == "viewer" ? "v-" : "h-") + std::to_string(t) + "-" + kept + ".jsonl";
}

json::Value journal_value_limit(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::string: {
      std::string text = util::utf8_lossy(*value.if_string());
      if (util::char_count(text) <= kValueChars) return json::Value(std::move(text));
      std::string cut(util::utf8_prefix(text, kValueChars));
      cut += kEllipsis;
      return json::Value(std::move(cut));
    }
    case json::Kind::array: {
      const json::Array& in = *value.if_array();
      json::Array out;
      const std::size_t keep = std::min(in.size(), kValueElements);
      out.reserve(keep + 1);
      for (std::size_t i = 0; i < keep; ++i) out.push_back(journal_value_limit(in[i]));
      if (in.size() > keep) {
        json::Object more;
        more.emplace_back("more", json::Value(static_cast<std::uint64_t>(in.size() - keep)));
        out.emplace_back(std::move(more));
      }
      return json::Value(std::move(out));
    }
    case json::Kind::object: {
      json::Object out;
      out.reserve(value.if_object()->size());
      for (const auto& m : *value.if_object()) out.emplace_back(util::utf8_lossy(m.key), journal_value_limit(m.value));
      return json::Value(std::move(out));
    }
    default:
      return value;
  }
}

std::string journal_value_trim(std::string_view text) {
  const std::string valid = util::utf8_lossy(text);
  std::string out;
  out.reserve(std::min(valid.size(), kTermsChars * 4));
  std::size_t kept = 0;
  std::string_view rest(valid);
  while (!rest.empty() && kept < kTermsChars) {
    if (rest.starts_with("\r\n")) {
      out += '\n';
      ++kept;
      rest.remove_prefix(2);
      continue;
    }
    const std::size_t len = util::utf8_sequence_length(rest);
    const std::string_view ch = rest.substr(0, len);
    rest.remove_prefix(len);
    const auto lead = static_cast<unsigned char>(ch[0]);
    // U+0080 to U+009F are the two-byte forms C2 80 to C2 9F.
    const bool c1 = len == 2 && lead == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
    if ((lead < 0x20 && ch[0] != '\n') || lead == 0x7F || c1) continue;
    out.append(ch);
    ++kept;
  }
  return std::string(util::trim(out));
}

std::string journal_terms_file_name(std::string_view sha256_hex) { return "terms-" + std::string(sha256_hex) + ".txt"; }

std::optional<std::string> journal_terms_read(const std::filesystem::path& folder, std::string_view h) {
  if (h.size() != 64) return std::nullopt;
  for (const char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::string text;
  if (!terms_file_matches(folder / journal_terms_file_name(h), h, &text)) return std::nullopt;
  return text;
}

}  // namespace pontra::journal
