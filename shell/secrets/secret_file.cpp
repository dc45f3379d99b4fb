#include "shell/secrets/secret_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"

namespace pontra::secrets {
namespace {

constexpr std::string_view kEncLabel = "dfx-uzxbyb-nra-j7";
constexpr std::string_view kMacLabel = "qmk-bbllhg-urr-q3";

Error os_error(const std::filesystem::path& path, int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{}: {}", path.string(), text), err);
}

// The whole file; nothing when it does not exist. A file over `max` bytes is an error, never read whole.
Result<std::optional<std::string>> read_whole(const std::filesystem::path& path, std::size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error(path, errno));
  }
  std::string out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) <= max) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      crypto::wipe_text(out);
      return fail(os_error(path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max) {
      ::close(fd);
      crypto::wipe_text(out);
      return fail(fmt::format("{}: plik za duży", path.string()));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  crypto::wipe(buf, sizeof buf);
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

void put_le(crypto::Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

crypto::Digest hmac(const crypto::Digest& key, std::span<const std::uint8_t> data) {
  return crypto::hmac_sha256(key, data);
}

// XORs `data` with the keystream in place.
void apply_keystream(const crypto::Digest& enc, const Nonce& nonce, std::span<std::uint8_t> data) {
  crypto::Bytes block_input(nonce.begin(), nonce.end());
  block_input.resize(nonce.size() + 8);
  for (std::size_t off = 0, i = 0; off < data.size(); off += 32, ++i) {
    for (int b = 0; b < 8; ++b) block_input[nonce.size() + b] = static_cast<std::uint8_t>(i >> (8 * b));
    crypto::Digest block = hmac(enc, block_input);
    std::size_t n = std::min<std::size_t>(32, data.size() - off);
    for (std::size_t j = 0; j < n; ++j) data[off + j] ^= block[j];
    crypto::wipe(block.data(), block.size());
  }
}

std::span<const std::uint8_t> bytes_of(std::string_view s) { return crypto::as_bytes(s); }

}  // namespace

Binding process_binding() { return Binding{"/etc/machine-id", ::geteuid()}; }

SecretKeys::~SecretKeys() {
  crypto::wipe(enc.data(), enc.size());
  crypto::wipe(mac.data(), mac.size());
}

Result<std::filesystem::path> app_data_dir(const SecretFiles& files) {
  if (files.dir.empty()) return fail("brak HOME");
  return files.dir;
}

Result<std::filesystem::path> secrets_file_path(const SecretFiles& files) {
  auto dir = app_data_dir(files);
  if (!dir) return dir;
  return *dir / fmt::format("secrets-{}.bin", files.scope);
}

Result<std::filesystem::path> vault_key_path(const SecretFiles& files) {
  auto dir = app_data_dir(files);
  if (!dir) return dir;
  return *dir / fmt::format(".vault-{}.key", files.scope);
}

Result<std::filesystem::path> legacy_file_path(const SecretFiles& files) {
  auto dir = app_data_dir(files);
  if (!dir) return dir;
  return *dir / fmt::format("secrets-{}.json", files.scope);
}

crypto::Bytes machine_binding(const Binding& binding) {
  crypto::Bytes out;
  put_le(out, binding.uid, 4);
  if (auto id = read_whole(binding.machine_id, 64 * 1024); id && *id)
    out.insert(out.end(), (*id)->begin(), (*id)->end());
  return out;
}

void derive_secret_keys(const crypto::Digest& bound, std::string_view scope, const Nonce& nonce, SecretKeys& out) {
  crypto::Bytes info(scope.begin(), scope.end());
  info.push_back(0);
  info.insert(info.end(), nonce.begin(), nonce.end());
  crypto::Digest prk = hmac(bound, info);
  out.enc = hmac(prk, bytes_of(kEncLabel));
  out.mac = hmac(prk, bytes_of(kMacLabel));
  crypto::wipe(prk.data(), prk.size());
}

Result<crypto::Digest> load_or_create_vault_key(const SecretFiles& files) {
  auto path = vault_key_path(files);
  if (!path) return fail(path.error());
  auto read = read_whole(*path, kMaxFileSize);
  if (!read) return fail(read.error());
  std::string key;
  if (*read && (*read)->size() == 32) {
    key = std::move(**read);
  } else {
    auto fresh = crypto::random_bytes(32);
    if (!fresh) return fail(fresh.error());
    key.assign(fresh->begin(), fresh->end());
    crypto::wipe(*fresh);
    if (auto written = util::write_file_atomic(*path, key); !written) {
      crypto::wipe_text(key);
      return fail(written.error());
    }
  }
  if (*read) crypto::wipe_text(**read);
  crypto::Digest k{};
  std::copy(key.begin(), key.end(), k.begin());
  crypto::wipe_text(key);
  crypto::Digest bound = hmac(k, machine_binding(files.binding));
  crypto::wipe(k.data(), k.size());
  return bound;
}

std::string store_json(const Store& store) {
  json::Object members;
  members.reserve(store.size());
  for (const auto& [name, value] : store) members.emplace_back(name, json::Value(value));
  return json::write(json::Value(std::move(members)));
}

Result<Store> parse_store(std::string_view text) {
  auto parsed = json::parse(text, json::ReadOptions{.max_bytes = kMaxFileSize});
  if (!parsed) return fail(parsed.error());
  const json::Object* object = parsed->if_object();
  if (!object) return fail(json::invalid_type(*parsed, "a map"));
  Store store;
  for (const json::Member& m : *object) {
    auto value = json::read<std::string>(m.value);
    if (!value) return fail(value.error());
    store.insert_or_assign(m.key, std::move(*value));
  }
  return store;
}

std::string seal_store(const crypto::Digest& bound, std::string_view scope, const Nonce& nonce,
                       std::string_view plain) {
  SecretKeys keys;
  derive_secret_keys(bound, scope, nonce, keys);
  std::string file;
  file.reserve(kHeaderSize + plain.size() + kTagSize);
  file.append(kMagic);
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.append(plain);
  auto* body = reinterpret_cast<std::uint8_t*>(file.data() + kHeaderSize);
  apply_keystream(keys.enc, nonce, std::span<std::uint8_t>(body, plain.size()));
  crypto::Digest tag = hmac(keys.mac, bytes_of(file));
  file.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return file;
}

Result<Store> open_store(const crypto::Digest& bound, std::string_view scope, std::string_view file) {
  if (file.size() <= kHeaderSize + kTagSize - 1 || !file.starts_with(kMagic)) {
    return fail("uszkodzony plik sekretów");
  }
  Nonce nonce{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(file.data()) + kMagic.size(), nonce.size(), nonce.begin());
  SecretKeys keys;
  derive_secret_keys(bound, scope, nonce, keys);
  std::string_view signed_part = file.substr(0, file.size() - kTagSize);
  crypto::Digest tag = hmac(keys.mac, bytes_of(signed_part));
  if (!crypto::constant_time_equal(tag, bytes_of(file.substr(file.size() - kTagSize)))) {
    return fail("niezgodny podpis pliku sekretów");
  }
  std::string plain(signed_part.substr(kHeaderSize));
  apply_keystream(keys.enc, nonce,
                  std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()));
  auto store = parse_store(plain);
  crypto::wipe_text(plain);
  return store;
}

Result<void> write_secrets_file(const SecretFiles& files, const Store& store) {
  auto path = secrets_file_path(files);
  if (!path) return fail(path.error());
  std::string plain = store_json(store);
  // A file beyond the cap could not be read back: every secret in it would be lost, so the file stays as it was.
  if (kHeaderSize + plain.size() + kTagSize > kMaxFileSize) {
    crypto::wipe_text(plain);
    return fail(fmt::format("{}: plik za duży", path->string()), EFBIG);
  }
  auto bound = load_or_create_vault_key(files);
  if (!bound) {
    crypto::wipe_text(plain);
    return fail(bound.error());
  }
  auto random = crypto::random_bytes(24);
  if (!random) {
    crypto::wipe_text(plain);
    return fail(random.error());
  }
  Nonce nonce{};
  std::copy(random->begin(), random->end(), nonce.begin());
  std::string file = seal_store(*bound, files.scope, nonce, plain);
  crypto::wipe_text(plain);
  crypto::wipe(bound->data(), bound->size());
  return util::write_file_atomic(*path, file);
}

Result<Store> read_secrets_file(const SecretFiles& files) {
  auto path = secrets_file_path(files);
  if (!path) return fail(path.error());
  auto read = read_whole(*path, kMaxFileSize);
  if (!read) return fail(read.error());
  if (!*read) {
    auto legacy_path = legacy_file_path(files);
    if (!legacy_path) return fail(legacy_path.error());
    auto legacy = read_whole(*legacy_path, kMaxFileSize);
    if (!legacy) return fail(legacy.error());
    if (!*legacy) return Store{};
    auto store = parse_store(**legacy);
    crypto::wipe_text(**legacy);
    if (!store) return store;
    if (auto written = write_secrets_file(files, *store); !written) return fail(written.error());
    wipe_file(*legacy_path);
    return store;
  }
  auto bound = load_or_create_vault_key(files);
  if (!bound) return fail(bound.error());
  auto store = open_store(*bound, files.scope, **read);
  crypto::wipe(bound->data(), bound->size());
  return store;
}

void wipe_file(const std::filesystem::path& path) {
  struct stat info {};
  int fd = -1;
  if (::stat(path.c_str(), &info) == 0) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), kWipeBytes);
    std::vector<char> zeros(n, 0);
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, zeros.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
}

}  // namespace pontra::secrets
