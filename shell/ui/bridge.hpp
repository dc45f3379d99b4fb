#pragma once

// The command bridge between the pages and native code. A page sends one JSON text per call:
//   {"cmd": "<name>", "args": {...}}                                  a command with JSON arguments
//   {"cmd": "<name>", "headers": {"k": "v", ...}, "body": "<base64>"}  a raw-body command
// and gets back one JSON text: {"ok": true, "value": <result>}, {"ok": true, "bytes": "<base64>"} for a binary
// answer (the page receives an ArrayBuffer), or {"ok": false, "error": "<text>"}.
// Commands run on the main thread and may answer later, from any thread, through their `Responder`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::ui {

struct Invocation {
  std::string window;   // label of the calling window
  std::string command;  // "open_viewer", "plugin:window|set_size"
  json::Value args;     // always an object; empty for raw-body commands
  bool raw = false;
  std::vector<std::pair<std::string, std::string>> headers;  // raw-body commands: the values, in page order
  std::string body;                                          // raw-body commands: the bytes

  // The first header of that name, compared without regard to ASCII case; nullptr when absent.
  const std::string* header(std::string_view name) const noexcept;
};

// Where an answer goes: the shell delivers the envelope to the calling page.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Called exactly once, from any thread.
  virtual void deliver(std::string envelope) = 0;
};

// The one answer of one call; move-only. Whichever of resolve/reject comes first wins. A responder dropped without
// an answer rejects with "err.unknown", so a page never waits forever.
class Responder {
 public:
  explicit Responder(std::shared_ptr<ReplySink> sink, std::string command = {});
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const json::Value& value);
  // `json_text` is a complete JSON value written by native code (a record writer).
  void resolve_json(std::string_view json_text);
  // A binary answer: the page receives the bytes as they are.
  void resolve_bytes(std::string_view bytes);
  void reject(std::string_view message);
  bool answered() const noexcept { return sink_ == nullptr; }

 private:
  std::shared_ptr<ReplySink> sink_;
  std::string command_;
};

using Command = std::function<void(Invocation, Responder)>;

// Commands by name. The dispatcher fills it once at start; the bridge looks names up for every call.
class CommandTable {
 public:
  void add(std::string name, Command command);
  const Command* find(std::string_view name) const noexcept;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Largest call text a page may send (raw bodies travel as Base64 inside it).
inline constexpr std::size_t kMaxCallBytes = 48 * 1024 * 1024;

// Reads one call text strictly: one JSON object with a string "cmd" and either an object "args" or an object
// "headers" of strings with a string "body" of unpadded standard Base64; any other key, a repeated key, or a
// value of the wrong kind is refused.
Result<Invocation> parse_call(std::string_view text, std::string window);

// The answer envelopes.
std::string ok_envelope(std::string_view value_json);
std::string bytes_envelope(std::string_view bytes);
std::string error_envelope(std::string_view message);

// The relay script the shell injects into its own script world; it carries calls from the page's module to the
// message handler and the answers back (each arrives as the reply's error text: see the shell's reply sink).
std::string_view relay_script() noexcept;
inline constexpr std::string_view kScriptWorld = "pontra-bridge";
inline constexpr std::string_view kMessageHandler = "pontra";

}  // namespace pontra::ui
