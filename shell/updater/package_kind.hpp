#pragma once

// The package-kind marker: a constant in the executable, a fixed prefix and a three-letter kind code that the
// packaging step writes into the finished file (cmake/package_kind.cmake). A build that no packaging step touched
// says "---": kind "unknown".

#include <string_view>

namespace pontra::updater {

// The marker's prefix, which the packaging step looks for.
inline constexpr std::string_view kPackageKindPrefix = "PONTRA-PACKAGE-KIND-MRK=";

// "deb" for DEB, "rpm" for RPM, "appimage" for APP, "msi" for MSI, "nsis" for NSS; "unknown" for anything else,
// or a marker of another length.
std::string_view package_kind_of_marker(std::string_view marker);
// The marker of this executable, read as its package kind.
std::string_view package_kind();

}  // namespace pontra::updater
