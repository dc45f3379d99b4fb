#pragma once

// The facts the about box shows: what program and build this is, and what the newest release says about itself.

#include <string>
#include <string_view>
#include <vector>

#include "engine/net/tls.hpp"
#include "engine/util/result.hpp"
#include "shell/core/records.hpp"

namespace pontra::updater {

// The build date, year-month-day, fixed when the program is built.
std::string_view build_date();

// The about record for this version; "os" is what the system worker reported ("" when it failed).
commands::AboutInfo about_info(std::string_view version, std::string os);

// The name of the operating system, as the system reports it in lower case ("linux").
Result<std::string> os_name();

// Reads "version" and "notes" of the first manifest whose body can be read, in the order of `urls`; blocking.
// Fails with the last request failure when none could be read, or at once with the JSON reader's text.
Result<commands::ReleaseNotes> release_notes(const std::vector<std::string>& urls, const net::TrustAnchors& anchors,
                                             std::string_view version);

}  // namespace pontra::updater
