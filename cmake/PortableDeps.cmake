# The dependencies of a portable-only build (TORVIK_PORTABLE_ONLY), which compiles the
# libraries that must build on every system and links nothing.
#
# Boost and OpenSSL come as headers only, from Debian's Linux packages: Boost's headers
# serve every system, and so do OpenSSL's, except its build configuration, which lives
# apart in /usr/include/x86_64-linux-gnu/openssl and describes 64-bit Linux (long is 64 bits).
# cmake/mingw/include/openssl holds our own configuration for 64-bit Windows (LLP64) instead.
# /usr/include itself is never put on the include path, or the Linux C library's headers
# would shadow the target's: a folder in the build tree links to just the two libraries.
set(deps_dir ${CMAKE_BINARY_DIR}/portable-deps)
file(MAKE_DIRECTORY ${deps_dir})
foreach(library boost openssl)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${library} ${deps_dir}/${library} SYMBOLIC)
endforeach()

add_library(torvik_portable_deps INTERFACE)
target_include_directories(torvik_portable_deps SYSTEM INTERFACE
  ${PROJECT_SOURCE_DIR}/cmake/mingw/include ${deps_dir})
foreach(name Boost::headers Boost::json Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  add_library(${name} ALIAS torvik_portable_deps)
endforeach()
