#include "shell/core/version.hpp"

namespace pontra::app {

std::string_view version() { return PONTRA_VERSION; }

}  // namespace pontra::app
