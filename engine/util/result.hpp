#pragma once

// Result<T>: a value or a pontra::Error, shaped like std::expected.

#include <string>
#include <utility>

#include "crypto/result.hpp"

namespace pontra {

// The error of a fallible operation. `message` is the text callers log or hand on (for errors that reach pages
// or peers it is the exact key or code); `sys_errno` is the operating system's error number when one caused it.
struct Error {
  std::string message;
  int sys_errno = 0;

  Error() = default;
  explicit Error(std::string msg, int err = 0) : message(std::move(msg)), sys_errno(err) {}

  bool operator==(const Error&) const = default;
};

using crypto::Unexpected;

template <class T, class E = Error>
using Result = crypto::Expected<T, E>;

// Shorthand for `return fail("text");` and `return fail("text", errno_value);`.
inline Unexpected<Error> fail(std::string message, int sys_errno = 0) {
  return Unexpected<Error>(Error(std::move(message), sys_errno));
}
inline Unexpected<Error> fail(Error e) { return Unexpected<Error>(std::move(e)); }

}  // namespace pontra
