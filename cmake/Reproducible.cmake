# Two builds of one commit give the same bytes, wherever and whenever they
# run, so anyone can check a package against its source:
# - the tree and the build directory are named relatively in everything the
#   compiler writes (__FILE__, debug information), so neither directory
#   reaches the binaries, nor, through the build ID, their stripped copies.
#   GCC applies the last matching map, so the build directory (often inside
#   the tree) comes after the tree (and a prebuilt nghttp2's prefix after
#   both: cmake/windows.cmake);
# - Windows executables carry no link time in their header.
# Nothing else in the build reads the clock; the packaging scripts set
# SOURCE_DATE_EPOCH for the times packages hold.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-Wl,--no-insert-timestamp)
endif()
