#include "shell/secrets/keyring.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "engine/util/run_program.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::secrets {
namespace {

bool name_char(char c) noexcept { return util::is_ascii_alnum(c) || c == '_'; }

std::vector<std::string> address_args(const KeyringEntry& entry) {
  return {"service", entry.service, "account", entry.account};
}

std::vector<std::string> with_address(std::vector<std::string> head, const KeyringEntry& entry) {
  for (std::string& a : address_args(entry)) head.push_back(std::move(a));
  return head;
}

// Reads the file under the lock, lets `change` alter the store and writes it back when it says so.
template <class F>
Result<void> change_file(const SecretFiles& files, F change) {
  std::lock_guard lock(secrets_lock());
  auto store = read_secrets_file(files);
  if (!store) return fail(store.error());
  if (!change(*store)) return {};
  return write_secrets_file(files, *store);
}

}  // namespace

KeyringAccess process_keyring() {
  KeyringAccess access;
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) access.bus_address = bus;
  return access;
}

Result<KeyringEntry> keyring_entry(std::string_view scope, std::string_view name) {
  if (name.empty() || name.size() > 64) return fail("err.unknown");
  for (char c : name) {
    if (!name_char(c)) return fail("err.unknown");
  }
  return KeyringEntry{std::string(scope), std::string(name)};
}

std::mutex& secrets_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<SecretToolOutput> run_secret_tool(const KeyringAccess& keyring, const std::vector<std::string>& args,
                                                const std::optional<std::string>& secret) {
  if (keyring.bus_address.empty()) return std::nullopt;
  util::RunSpec spec;
  spec.argv.push_back(keyring.program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address}};
  spec.input = secret;
  spec.deadline = keyring.deadline;
  auto ran = util::run_program(spec);
  if (spec.input) crypto::wipe_text(*spec.input);
  if (!ran) return std::nullopt;
  return SecretToolOutput{ran->exited_zero(), std::move(ran->out)};
}

Result<std::optional<std::string>> keyring_lookup(const SecretPlace& place, const KeyringEntry& entry) {
  if (auto found = run_secret_tool(place.keyring, with_address({"lookup"}, entry)); found && found->ok) {
    std::string value = util::utf8_lossy(found->out);
    crypto::wipe_text(found->out);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (!value.empty()) return std::optional<std::string>(std::move(value));
  }
  std::lock_guard lock(secrets_lock());
  auto store = read_secrets_file(place.files);
  if (!store) return fail(store.error());
  auto it = store->find(entry.account);
  if (it == store->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> keyring_store(const SecretPlace& place, const KeyringEntry& entry, const std::string& value) {
  if (value.size() < kKeyringValueLimit) {
    auto label = fmt::format("--label=Pontra ({})", entry.account);
    if (auto stored = run_secret_tool(place.keyring, with_address({"store", label}, entry), value);
        stored && stored->ok) {
      // The secret now lives in the keyring alone; a file that cannot be changed keeps only an older copy.
      (void)change_file(place.files, [&](Store& store) { return store.erase(entry.account) > 0; });
      return {};
    }
  } else {
    // A cut copy in the keyring would win over the whole value in the file.
    (void)run_secret_tool(place.keyring, with_address({"clear"}, entry));
  }
  return change_file(place.files, [&](Store& store) {
    store.insert_or_assign(entry.account, value);
    return true;
  });
}

Result<void> keyring_clear(const SecretPlace& place, const KeyringEntry& entry) {
  (void)run_secret_tool(place.keyring, with_address({"clear"}, entry));
  return change_file(place.files, [&](Store& store) { return store.erase(entry.account) > 0; });
}

}  // namespace pontra::secrets
