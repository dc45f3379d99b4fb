#pragma once

// Registration with the signalling server and enrolment with a one-time token for the command line.

#include "engine/net/tls.hpp"
#include "shell/cli/cli.hpp"

namespace pontra::cli {

// What the connections to the service trust: the built-in public authorities unless a test program names its own.
struct CliNetOptions {
  net::TrustAnchors anchors;
};

// The service's binding of this computer for one that already has its device ID.
EnrollWithTokenFn default_enroll_with_token(CliNetOptions options = {});

// A short-lived host service on its own single-threaded runtime: registers, waits up to 60 seconds for the
// device ID, then binds the computer with the token when one is given, and stops the service again.
CliEnrollFn default_cli_enroll(CliNetOptions options = {});

}  // namespace pontra::cli
