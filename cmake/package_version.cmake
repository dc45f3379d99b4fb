# CPack runs this before it builds a package from the staged files: a package whose changelog does not begin with
# its own version is not built.
if(NOT CPACK_PONTRA_CHANGELOG_VERSION STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "package: dist/changelog begins with ${CPACK_PONTRA_CHANGELOG_VERSION}, not with "
    "${CPACK_PACKAGE_VERSION}: add an entry for this release")
endif()
