#pragma once

// D-Bus for tests: a message bus of the test's own on a private address (one test may start one to stand for the
// session bus and another for the system bus), and python3-dbusmock services on it. Everything started here is
// stopped, and its process reaped, when its object goes.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/util/child_process.hpp"
#include "engine/util/result.hpp"
#include "support/temp_dir.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace pontra::test {

// Whether the bus starts the services the system's service files name when a call names one that is not running.
enum class BusActivation { standard, none };

class PrivateBus {
 public:
  // Starts dbus-daemon with the session configuration on a fresh address and connects to it. Without activation
  // only what the test starts itself is on the bus.
  static Result<std::unique_ptr<PrivateBus>> start(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                                   BusActivation activation = BusActivation::standard);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // A method call; the arguments and the answer in GVariant text form, for example "('Pontra', uint32 7)". An
  // error reply is a failure with the error's text.
  Result<std::string> call(const std::string& destination, const std::string& path, const std::string& interface,
                           const std::string& method, const std::string& args = "()",
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Waits until `name` has an owner on the bus.
  Result<void> wait_for_name(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

 private:
  PrivateBus(util::ChildProcess daemon, std::string address, GDBusConnection* conn)
      : daemon_(std::move(daemon)), address_(std::move(address)), conn_(conn) {}

  util::ChildProcess daemon_;
  std::string address_;
  GDBusConnection* conn_;
  std::unique_ptr<TempDir> config_;  // the configuration of a bus without activation
};

// A python3-dbusmock service (run with /usr/bin/python3).
class DbusMock {
 public:
  struct Object {
    std::string name;  // the bus name the mock owns
    std::string path;  // its main object
    std::string interface;
  };

  // A bare object with no methods yet; add them with add_method.
  static Result<std::unique_ptr<DbusMock>> start(const PrivateBus& bus, const Object& object);
  // One of dbusmock's templates with its parameters (a JSON object); `object` names what the template serves.
  static Result<std::unique_ptr<DbusMock>> start_template(const PrivateBus& bus, const std::string& name,
                                                          const std::string& parameters, const Object& object);
  ~DbusMock();
  DbusMock(const DbusMock&) = delete;
  DbusMock& operator=(const DbusMock&) = delete;

  // A method on the main object; `code` is Python run per call that may set `ret`.
  Result<void> add_method(const std::string& method, const std::string& in_sig, const std::string& out_sig,
                          const std::string& code) const;
  // Calls a method of the main object's interface (text forms as PrivateBus::call).
  Result<std::string> call(const std::string& method, const std::string& args = "()") const;
  // The methods called on the main object through add_method's entries, oldest first, each as its name and its
  // arguments in GVariant text form.
  Result<std::vector<std::pair<std::string, std::string>>> calls() const;

  // A stopped mock is still on the bus but answers nothing until it goes on.
  void stop_answering() const;
  void go_on() const;

 private:
  DbusMock(const PrivateBus& bus, util::ChildProcess process, Object object)
      : bus_(bus), process_(std::move(process)), object_(std::move(object)) {}
  static Result<std::unique_ptr<DbusMock>> launch(const PrivateBus& bus, std::vector<std::string> args,
                                                  const Object& object);

  const PrivateBus& bus_;
  util::ChildProcess process_;
  Object object_;
};

}  // namespace pontra::test
