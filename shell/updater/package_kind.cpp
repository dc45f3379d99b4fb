#include "shell/updater/package_kind.hpp"

#include <cstddef>
#include <string>

namespace pontra::updater {

static_assert(kPackageKindPrefix.size() == 24);

std::string_view package_kind_of_marker(std::string_view marker) {
  if (marker.size() != kPackageKindPrefix.size() + 3 || !marker.starts_with(kPackageKindPrefix)) return "unknown";
  const std::string_view code = marker.substr(kPackageKindPrefix.size());
  if (code == "DEB") return "deb";
  if (code == "RPM") return "rpm";
  if (code == "APP") return "appimage";
  if (code == "MSI") return "msi";
  if (code == "NSS") return "nsis";
  return "unknown";
}

// The packaging step finds the prefix followed by "---" in the finished executable and writes the kind code in
// place of the dashes; the reads go through a volatile view, so the compiler cannot fold the build's own "---" in.
extern "C" [[gnu::used]] volatile const char pontra_package_kind_marker[28] = "PONTRA-PACKAGE-KIND-MRK=---";

std::string_view package_kind() {
  std::string marker;
  for (std::size_t i = 0; i < sizeof pontra_package_kind_marker - 1; ++i)
    marker.push_back(pontra_package_kind_marker[i]);
  return package_kind_of_marker(marker);
}

}  // namespace pontra::updater
