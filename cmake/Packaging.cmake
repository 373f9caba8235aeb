# Installation and the Debian package.
#
# `cmake --install build --prefix <prefix>` and the package (scripts/package.sh,
# prefix /usr) install the same files:
#   <prefix>/libexec/quorvantix-helper/helper               the service
#   <prefix>/lib/systemd/system/quorvantix-helper.service   its unit, disabled
#   <prefix>/share/man/man8/helper.8.gz                     its manual page
#   <prefix>/share/doc/quorvantix-helper/README.md
#   <prefix>/share/doc/quorvantix-helper/docs/...           the pages it links
# The service is started by systemd, not by users, so it lives in a libexec
# directory of its own: off PATH, and under the package's name, where nothing
# else called helper can collide with it.
#
# The package's version and description name the allowed digest, which the
# build fixes: cmake/PackageDigest.cmake reads it when the package is made.

if(WIN32)
  # The Windows package is a zip made by scripts/package-windows.sh.
  install(TARGETS helper RUNTIME DESTINATION bin)
  return()
endif()

set(HELPER_PACKAGE_NAME quorvantix-helper)
# The vendor's own contact goes here; the default is a role address in a
# domain reserved for examples, which no mail reaches. A build tree that
# still holds the earlier default (root@localhost, which lintian rejects)
# takes the new one.
if(HELPER_PACKAGE_MAINTAINER STREQUAL "helper maintainers <root@localhost>")
  unset(HELPER_PACKAGE_MAINTAINER CACHE)
endif()
set(HELPER_PACKAGE_MAINTAINER "Quorvantix Helper Maintainers <helper-maintainers@quorvantix.example>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")
set(HELPER_LIBEXEC_DIR libexec/${HELPER_PACKAGE_NAME})
set(HELPER_UNIT_NAME ${HELPER_PACKAGE_NAME}.service)
file(GLOB HELPER_DOC_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.yaml)

install(TARGETS helper RUNTIME DESTINATION ${HELPER_LIBEXEC_DIR})

# The unit's ExecStart is the path the service is installed at, known only
# when installing (cpack installs with DESTDIR and the package prefix).
install(CODE "
  set(HELPER_INSTALLED_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${HELPER_LIBEXEC_DIR}/helper\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/quorvantix-helper.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/${HELPER_UNIT_NAME}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${CMAKE_BINARY_DIR}/packaging/${HELPER_UNIT_NAME}\")
")

# Manual pages are installed compressed, without a name or time stamp in the
# gzip header, so the package is the same from one build to the next. The
# command makes its directory itself: Ninja creates output directories, but
# the Makefile generators do not.
set(HELPER_MAN_PAGE_DIR ${CMAKE_BINARY_DIR}/packaging)
set(HELPER_MAN_PAGE ${HELPER_MAN_PAGE_DIR}/helper.8.gz)
add_custom_command(OUTPUT ${HELPER_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HELPER_MAN_PAGE_DIR}
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/helper.8 > ${HELPER_MAN_PAGE}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/helper.8 VERBATIM)
add_custom_target(helper-man-page ALL DEPENDS ${HELPER_MAN_PAGE})
install(FILES ${HELPER_MAN_PAGE} DESTINATION share/man/man8)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/${HELPER_PACKAGE_NAME})
# What Debian policy asks of every package: the copyright (machine-readable)
# and a changelog. The changelog names the package's version, which names
# the allowed digest, so it is written when installing, once the build has
# fixed the digest; its date is SOURCE_DATE_EPOCH's (string(TIMESTAMP)
# honours it), so a rebuild gives the same bytes.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION share/doc/${HELPER_PACKAGE_NAME})
install(CODE "
  set(HELPER_CHANGELOG_DIGEST_FILE \"${CMAKE_BINARY_DIR}/helper_allowed_digest.txt\")
  set(HELPER_CHANGELOG_OUTPUT \"${CMAKE_BINARY_DIR}/packaging/changelog.gz\")
  set(HELPER_CHANGELOG_PACKAGE ${HELPER_PACKAGE_NAME})
  set(HELPER_CHANGELOG_VERSION ${PROJECT_VERSION})
  set(HELPER_CHANGELOG_MAINTAINER \"${HELPER_PACKAGE_MAINTAINER}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/DebianChangelog.cmake\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/doc/${HELPER_PACKAGE_NAME}\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${CMAKE_BINARY_DIR}/packaging/changelog.gz\")
")
# The rest of the documentation, beside the README whose links lead there.
install(FILES ${HELPER_DOC_PAGES} DESTINATION share/doc/${HELPER_PACKAGE_NAME}/docs)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${HELPER_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with DESTDIR, so that CMAKE_INSTALL_PREFIX is /usr when the unit's
# ExecStart is written.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HELPER_PACKAGE_MAINTAINER}")
# Depends: from the shared libraries the service links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts enable and start nothing: the unit ships disabled.
# They reload systemd's view of the units, stop the service before its files
# go, and on purge forget whatever enabling an administrator did.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Where cmake/PackageDigest.cmake finds the allowed digest: the text file
# the build writes beside the service (helper_add_service).
set(CPACK_HELPER_DIGEST_FILES ${CMAKE_BINARY_DIR}/helper_allowed_digest.txt)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/PackageDigest.cmake)

include(CPack)
