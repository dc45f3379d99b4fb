#include "engine/platform/platform.hpp"

namespace pontra::platform {

Platform::~Platform() = default;

}  // namespace pontra::platform
