# Installing and packaging the program. `cmake --install` puts the one executable (the pages are inside it) in
# <prefix>/bin, with what a desktop needs around it: the menu entry, which also makes the program the handler of
# its links, the icon in the hicolor theme, the AppStream data, the manual page, the copyright file and the
# changelog (the sources are in dist/). A program installed that way, or run from its build tree, tells the updater
# "unknown" and offers the download page instead of installing releases. The package target (`cpack`, DEB by
# default) builds a .deb whose program says "deb", stripped, with its symbols in a .debug file beside the package;
# the `appimage` target, defined only where appimagetool is installed, builds an AppImage whose program says
# "appimage". Either marks the program only in its staged copy (cmake/package_kind.cmake).

include(GNUInstallDirs)
install(TARGETS pontra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The scheme of the program's links (appconfig/app_context.cpp) and the application identifier, formed from the
# maker's host as appconfig/hosts.cpp forms it.
set(PONTRA_DEEP_LINK_SCHEME pontra)
string(REPLACE "." ";" maker_labels "${PONTRA_MAKER_HOST}")
list(REVERSE maker_labels)
list(JOIN maker_labels "." PONTRA_APP_ID)
string(APPEND PONTRA_APP_ID ".remote")

# The changelog's newest entry names the version and the date of the release.
set(dist ${CMAKE_SOURCE_DIR}/dist)
file(STRINGS ${dist}/changelog changelog_top LIMIT_COUNT 1)
file(STRINGS ${dist}/changelog changelog_dates REGEX "^ -- ")
list(GET changelog_dates 0 changelog_date)
if(NOT changelog_top MATCHES "^pontra \\(([^)]+)\\)")
  message(FATAL_ERROR "dist/changelog: the first line is not an entry of pontra: ${changelog_top}")
endif()
set(PONTRA_CHANGELOG_VERSION ${CMAKE_MATCH_1})
if(NOT changelog_date MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "dist/changelog: the newest entry's date cannot be read: ${changelog_date}")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
if(month LESS 0)
  message(FATAL_ERROR "dist/changelog: no month ${CMAKE_MATCH_2} in the newest entry's date: ${changelog_date}")
endif()
math(EXPR month "${month} + 1")
if(month LESS 10)
  set(month 0${month})
endif()
if(day LESS 10)
  set(day 0${day})
endif()
set(PONTRA_RELEASE_DATE ${year}-${month}-${day})
if(NOT PONTRA_CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
  message(WARNING "dist/changelog: the newest entry is ${PONTRA_CHANGELOG_VERSION}, the project is ${PROJECT_VERSION}: "
    "no package is built until an entry for ${PROJECT_VERSION} is added")
endif()

set(staged ${CMAKE_BINARY_DIR}/dist)
configure_file(${dist}/pontra.desktop.in ${staged}/pontra.desktop @ONLY)
configure_file(${dist}/metainfo.xml.in ${staged}/${PONTRA_APP_ID}.metainfo.xml @ONLY)
add_custom_command(OUTPUT ${staged}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${dist}/changelog ${staged}/changelog
  COMMAND gzip -9 -n -f ${staged}/changelog
  DEPENDS ${dist}/changelog
  VERBATIM)
# The manual page from the built program's help; a sanitizer build's program ends without the leak report.
add_custom_command(OUTPUT ${staged}/pontra.1.gz
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
    ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:pontra> -DOUT=${staged}/pontra.1.gz -DVERSION=${PROJECT_VERSION}
      -DDATE=${PONTRA_RELEASE_DATE} -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
  DEPENDS pontra ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
  VERBATIM)
add_custom_target(pontra_desktop_files ALL DEPENDS ${staged}/changelog.gz ${staged}/pontra.1.gz)

install(FILES ${staged}/pontra.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${staged}/${PONTRA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${dist}/pontra.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 22 24 32 48 64 128 256 512)
  install(FILES ${dist}/icons/${size}x${size}/pontra.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${staged}/pontra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${dist}/copyright ${staged}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pontra)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pontra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote support for Linux desktops")
# The lines as the control file shows them: none longer than 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "One program plays both roles of remote support. On the helped person's
computer it keeps a nine-digit device ID and shares the screen, sound, input,
the clipboard and files once the person there agrees; on the technician's
computer it opens a window per connection to see and drive the remote desktop.
Peers prove their device identities and meet directly over WebRTC.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_FILE_NAME pontra_${PROJECT_VERSION}_amd64)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(PONTRA_PACKAGE_MAINTAINER "Pontra <packages@pontra.invalid>" CACHE STRING "The Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PONTRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${PONTRA_PRODUCT_HOST}/")
# The Depends field from the libraries the program links, with the tools it runs: the sound server's recorder and
# player, and xdg-open for recordings and folders. Recommended: what it loads or talks to at run time where present
# (the distribution's OpenH264 for video, the desktop portal and PipeWire for screen capture and input on Wayland,
# the indicator library for the tray icon), pkexec, with which the updater installs a release, and the desktop's
# MIME cache (desktop-file-utils), through which the menu entry's link scheme reaches the desktop.
find_program(PONTRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PONTRA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The sound tools and xdg-utils are recommended, not required: the updater installs a release with dpkg, which
# fetches nothing, and a new hard dependency would leave an updated package unconfigured; apt installs
# recommendations by default, and the program says in words when a tool is missing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio-utils, xdg-utils, libopenh264-7, xdg-desktop-portal, \
xdg-desktop-portal-gnome | xdg-desktop-portal-kde | xdg-desktop-portal-wlr | xdg-desktop-portal-backend, \
libpipewire-0.3-0, libayatana-appindicator3-1, pkexec, desktop-file-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")
set(CPACK_PONTRA_CHANGELOG_VERSION ${PONTRA_CHANGELOG_VERSION})
set(CPACK_PONTRA_OBJCOPY ${CMAKE_OBJCOPY})
# The package's own version is the release's: the updater compares it with the version a release announces.
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package_version.cmake
  ${CMAKE_SOURCE_DIR}/cmake/package_kind.cmake ${CMAKE_SOURCE_DIR}/cmake/package_strip.cmake)
include(CPack)

find_program(PONTRA_APPIMAGETOOL appimagetool)
if(PONTRA_APPIMAGETOOL)
  set(appdir ${CMAKE_BINARY_DIR}/appimage/Pontra.AppDir)
  add_custom_target(appimage
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${appdir}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${appdir}/usr
    COMMAND ${CMAKE_COMMAND} -DFILE=${appdir}/usr/bin/pontra -DCODE=APP -P ${CMAKE_SOURCE_DIR}/cmake/package_kind.cmake
    COMMAND ${CMAKE_COMMAND} -DAPPDIR=${appdir} -DICON=${dist}/icons/256x256/pontra.png
      -P ${CMAKE_SOURCE_DIR}/cmake/appdir.cmake
    COMMAND ${CMAKE_COMMAND} -E env ARCH=x86_64 ${PONTRA_APPIMAGETOOL} ${appdir}
      ${CMAKE_BINARY_DIR}/Pontra-${PROJECT_VERSION}-x86_64.AppImage
    DEPENDS pontra
    COMMENT "Building Pontra-${PROJECT_VERSION}-x86_64.AppImage"
    VERBATIM)
endif()
