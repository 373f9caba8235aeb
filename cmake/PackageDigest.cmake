# Read by cpack when it makes the package (CPACK_PROJECT_CONFIG_FILE): the
# package names the digest of the one program the built service allows, so
# that `dpkg -s quorvantix-helper` tells an administrator which program that is.
#   Version:     1.0+sha256.<first 12 hexadecimal digits>
#   Description: the whole digest
set(_helper_digest "")
string(REPEAT "[0-9a-f]" 64 _hex64)  # CMake's regular expressions have no {n}
foreach(_file IN LISTS CPACK_HELPER_DIGEST_FILES)
  if(EXISTS "${_file}")
    file(READ "${_file}" _text)
    string(REGEX MATCH "${_hex64}" _helper_digest "${_text}")
    if(_helper_digest STREQUAL "")
      message(FATAL_ERROR "no allowed program digest in ${_file}")
    endif()
    break()
  endif()
endforeach()
if(_helper_digest STREQUAL "")
  message(FATAL_ERROR "the allowed program digest is not known yet (none of "
                      "${CPACK_HELPER_DIGEST_FILES} exists): build the service before packaging it")
endif()

string(SUBSTRING "${_helper_digest}" 0 12 _helper_digest_prefix)
set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}+sha256.${_helper_digest_prefix}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"runs the one allowed program for local clients
helper is a small privileged service that starts one particular program on
behalf of local clients, over HTTP on 127.0.0.1:47890, and keeps the last
lines that program wrote to its standard error. The program is fixed when
the service is built, by the SHA-256 digest of its file.

This package allows only the program whose SHA-256 digest is:
${_helper_digest}

The systemd unit quorvantix-helper.service is installed disabled.")
