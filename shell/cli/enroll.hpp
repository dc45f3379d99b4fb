#pragma once

// Registration with the signalling server and enrolment with a one-time token for the command line.

#include "shell/cli/cli.hpp"

namespace pontra::cli {

// The service's binding of this computer for one that already has its device ID.
EnrollWithTokenFn default_enroll_with_token();

// A short-lived host service on its own single-threaded runtime: registers, waits up to 60 seconds for the
// device ID, then binds the computer with the token when one is given, and stops the service again.
CliEnrollFn default_cli_enroll();

}  // namespace pontra::cli
