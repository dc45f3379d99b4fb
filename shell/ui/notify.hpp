#pragma once

// Desktop notifications through the session bus's notification service. A notification is sent without waiting
// for its answer; the call gives up after five seconds, and a failure is only logged.

#include <string_view>

namespace pontra::ui {

// Until this is called, `notify` shows nothing.
void enable_notifications();
void notify(std::string_view title, std::string_view body);

}  // namespace pontra::ui
