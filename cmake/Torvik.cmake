# Project-wide compile settings and helpers for declaring libraries and tests.

# The service's own address, used when neither the settings nor TORVIK_API_URL name one.
set(TORVIK_DEFAULT_BASE_URL "https://torvik.lan" CACHE STRING "Default base URL of the service API")

# The Ed25519 public key (64 hexadecimal digits) that the client verifies release offers
# with; "torvik-server release-key" makes a pair. Empty: the client installs no update. Only
# ever the public half: the secret key stays with the service.
set(TORVIK_RELEASE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (hex) that verifies release offers; empty disables updates")
string(LENGTH "${TORVIK_RELEASE_PUBLIC_KEY}" torvik_release_key_length)
if(NOT TORVIK_RELEASE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]*$" OR
   NOT torvik_release_key_length MATCHES "^(0|64)$")
  message(FATAL_ERROR "TORVIK_RELEASE_PUBLIC_KEY: an Ed25519 public key is 64 hexadecimal digits")
endif()

# The folder of this system's code under src/platform.
if(WIN32)
  set(TORVIK_OS windows)
else()
  set(TORVIK_OS linux)
endif()

add_library(torvik_options INTERFACE)
target_compile_options(torvik_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(TORVIK_WERROR)
  target_compile_options(torvik_options INTERFACE -Werror)
endif()
# Unity builds (CMAKE_UNITY_BUILD, which test.sh turns on) compile a target's files a few at a
# time in one unit, so the Asio and Beast templates they share are made once per unit rather
# than once per file. In such a unit every file but the first is an included one to GCC, which
# then warns about coroutine frames of types from an anonymous namespace.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(torvik_options INTERFACE -Wno-subobject-linkage)
endif()
# Asio and Beast are compiled once (src/base/asio_impl.cpp) instead of in every file.
target_compile_definitions(torvik_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  TORVIK_VERSION="${PROJECT_VERSION}" TORVIK_DEFAULT_BASE_URL="${TORVIK_DEFAULT_BASE_URL}")
target_include_directories(torvik_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(WIN32)
  # Windows 10 and later; no min/max macros from windows.h.
  target_compile_definitions(torvik_options INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX
                                                      WIN32_LEAN_AND_MEAN)
endif()
if(TORVIK_SANITIZE)
  # Not the dynamic type check: WebKitGTK's script engine releases its own shared_ptr control
  # blocks through our program's copy of libstdc++'s inline code, where the check cannot know
  # those types and stops the client. AddressSanitizer still sees bad objects.
  target_compile_options(torvik_options INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr
                                                  -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(torvik_options INTERFACE -fsanitize=address,undefined)
endif()
# ThreadSanitizer cannot be combined with AddressSanitizer, so it gets a build of its own
# (test.sh builds only the concurrency tests there).
option(TORVIK_TSAN "Build with ThreadSanitizer" OFF)
if(TORVIK_TSAN)
  if(TORVIK_SANITIZE)
    message(FATAL_ERROR "TORVIK_TSAN and TORVIK_SANITIZE cannot be combined: use two build directories")
  endif()
  # GCC warns that TSan does not model std::atomic_thread_fence, which Asio's fenced blocks
  # use; Asio's queues are guarded by mutexes as well, so the fences add no ordering TSan
  # would miss.
  target_compile_options(torvik_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(torvik_options INTERFACE -fsanitize=thread)
endif()

# Test builds let the end-to-end tests put stand-ins in place of system programs (see
# src/platform/linux/update_handoff.cpp); on by default except in release builds, and the
# packages refuse to be made with it (cmake/Packaging.cmake).
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(torvik_test_hooks_default OFF)
else()
  set(torvik_test_hooks_default ON)
endif()
option(TORVIK_TEST_HOOKS "Honour the test-only environment variables of the end-to-end tests"
       ${torvik_test_hooks_default})

# For work in progress only: a target whose source files are not all written yet is left out
# with a warning instead of failing the whole configure step. CI builds without it.
option(TORVIK_ALLOW_MISSING "Skip targets whose sources do not exist yet" OFF)
function(torvik_sources_missing out)
  set(missing FALSE)
  if(TORVIK_ALLOW_MISSING)
    foreach(source ${ARGN})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      if(NOT EXISTS ${source})
        message(WARNING "skipping a target: ${source} does not exist")
        set(missing TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${missing} PARENT_SCOPE)
endfunction()

# torvik_library(<name> SOURCES <files...> DEPS <targets...>)
function(torvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  torvik_sources_missing(missing ${ARG_SOURCES})
  if(missing)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC torvik_options ${ARG_DEPS})
endfunction()

# torvik_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>])
# Every test also carries its executable's name as a label, so `ctest -L relay_test` runs one
# executable's tests.
# Tests are left out of a portable-only build.
function(torvik_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TORVIK_PORTABLE_ONLY)
    return()
  endif()
  torvik_sources_missing(missing ${ARG_SOURCES})
  if(missing)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE torvik_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${name};${ARG_LABELS}")
endfunction()
