#pragma once

// The transfer error kinds of failed file-system calls, as the file-manager commands answer them.

#include <string>

#include "engine/util/fs.hpp"
#include "engine/util/result.hpp"

namespace pontra::fmx {

// A failure whose text is the transfer error kind of `sys_errno` ("not_found", "access_denied", "exists",
// "no_space", "io_error") and which carries the number.
inline Unexpected<Error> io_fail(int sys_errno) {
  return fail(std::string(util::io_error_kind(Error("", sys_errno))), sys_errno);
}

}  // namespace pontra::fmx
