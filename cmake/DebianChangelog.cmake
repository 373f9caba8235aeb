# Writes the Debian package's changelog, gzipped without a name or time in
# its header, when the package is installed (cmake/Packaging.cmake). Its one
# entry names the package's version, <project version>+sha256.<first 12
# hexadecimal digits of the allowed digest>, as cmake/PackageDigest.cmake
# gives it to the package; its date is SOURCE_DATE_EPOCH's when that is set.
#   HELPER_CHANGELOG_DIGEST_FILE  the digest file the build wrote
#   HELPER_CHANGELOG_OUTPUT       the changelog.gz to write
#   HELPER_CHANGELOG_PACKAGE, HELPER_CHANGELOG_VERSION, HELPER_CHANGELOG_MAINTAINER
string(REPEAT "[0-9a-f]" 64 _hex64)  # CMake's regular expressions have no {n}
file(READ "${HELPER_CHANGELOG_DIGEST_FILE}" _text)
string(REGEX MATCH "${_hex64}" _digest "${_text}")
if(_digest STREQUAL "")
  message(FATAL_ERROR "no allowed program digest in ${HELPER_CHANGELOG_DIGEST_FILE}")
endif()
string(SUBSTRING "${_digest}" 0 12 _prefix)
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)

get_filename_component(_dir "${HELPER_CHANGELOG_OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
file(WRITE "${_dir}/changelog"
"${HELPER_CHANGELOG_PACKAGE} (${HELPER_CHANGELOG_VERSION}+sha256.${_prefix}) stable; urgency=medium

  * Release ${HELPER_CHANGELOG_VERSION}. This build allows only the program
    whose SHA-256 digest is
    ${_digest}.

 -- ${HELPER_CHANGELOG_MAINTAINER}  ${_date}
")
execute_process(COMMAND gzip -9 -n -c "${_dir}/changelog"
                OUTPUT_FILE "${HELPER_CHANGELOG_OUTPUT}" RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed: ${_status}")
endif()
