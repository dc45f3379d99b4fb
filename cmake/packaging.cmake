# Installing and packaging the program. `cmake --install` puts the one executable (the pages are inside it) in
# <prefix>/bin; a program installed that way, or run from its build tree, tells the updater "unknown" and offers the
# download page instead of installing releases. The package target (`cpack`, DEB by default) builds a .deb whose
# program says "deb"; the `appimage` target, defined only where appimagetool is installed, builds an AppImage
# whose program says "appimage". Either marks the program only in its staged copy (cmake/package_kind.cmake).

include(GNUInstallDirs)
install(TARGETS pontra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pontra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote support for Linux desktops")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_FILE_NAME pontra_${PROJECT_VERSION}_amd64)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(PONTRA_PACKAGE_MAINTAINER "Pontra <packages@pontra.invalid>" CACHE STRING "The Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PONTRA_PACKAGE_MAINTAINER}")
# The Depends field from the libraries the program links.
find_program(PONTRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PONTRA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The package's own version is the release's: the updater compares it with the version a release announces.
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package_kind.cmake)
include(CPack)

find_program(PONTRA_APPIMAGETOOL appimagetool)
if(PONTRA_APPIMAGETOOL)
  set(appdir ${CMAKE_BINARY_DIR}/appimage/Pontra.AppDir)
  add_custom_target(appimage
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${appdir}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${appdir}/usr
    COMMAND ${CMAKE_COMMAND} -DFILE=${appdir}/usr/bin/pontra -DCODE=APP -P ${CMAKE_SOURCE_DIR}/cmake/package_kind.cmake
    COMMAND ${CMAKE_COMMAND} -DAPPDIR=${appdir} -DICON=${CMAKE_SOURCE_DIR}/web/favicon-32.png
      -P ${CMAKE_SOURCE_DIR}/cmake/appdir.cmake
    COMMAND ${CMAKE_COMMAND} -E env ARCH=x86_64 ${PONTRA_APPIMAGETOOL} ${appdir}
      ${CMAKE_BINARY_DIR}/Pontra-${PROJECT_VERSION}-x86_64.AppImage
    DEPENDS pontra
    COMMENT "Building Pontra-${PROJECT_VERSION}-x86_64.AppImage"
    VERBATIM)
endif()
