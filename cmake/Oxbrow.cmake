# Shared build rules: every component library and test executable goes through these helpers,
# so warnings, sanitizers and include roots stay the same everywhere.

# g++ 12 reports maybe-uninitialized (std::optional) and mismatched-new-delete (coroutine
# frames) falsely, and, once libstdc++'s string and vector code is inlined at -O2, restrict,
# array-bounds and stringop warnings about paths that cannot run.
set(OXBROW_WARNINGS -Wall -Wextra -Werror -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
if(NOT OXBROW_SANITIZE)
  list(APPEND OXBROW_WARNINGS -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
# The thread sanitizer does not model std::atomic_thread_fence, which Asio's handler fences use;
# g++ warns of each one, while what the sanitizer misses there shows as a report to read.
if(OXBROW_SANITIZE STREQUAL "thread")
  list(APPEND OXBROW_WARNINGS -Wno-tsan)
endif()
# clang builds only the fuzz targets; g++ is the compiler whose warnings gate the code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(OXBROW_WARNINGS -Wall -Wextra)
endif()
set(OXBROW_SANITIZER_FLAGS)
if(OXBROW_FUZZ)
  # The libraries get coverage instrumentation; each fuzz target links the fuzzer's own main.
  # clang 14 cannot emit the function check's prologue data for split coroutines.
  set(OXBROW_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(OXBROW_SANITIZE STREQUAL "thread")
  set(OXBROW_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(OXBROW_SANITIZE)
  set(OXBROW_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

# oxbrow_library(<name> SOURCES ... [DEPS ...])
# Creates the static library oxbrow_<name>; DEPS are public link dependencies, each oxbrow_*
# one a component of this build (checked by oxbrow_check_dependencies once all are declared).
function(oxbrow_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target oxbrow_${name})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "${target} has no sources")
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE ${OXBROW_WARNINGS})
  target_compile_options(${target} PUBLIC ${OXBROW_SANITIZER_FLAGS})
  target_link_options(${target} PUBLIC ${OXBROW_SANITIZER_FLAGS})
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^oxbrow_")
      set_property(GLOBAL APPEND PROPERTY OXBROW_COMPONENT_DEPENDENCIES "${target}>${dep}")
    endif()
  endforeach()
endfunction()

# Components may name one declared later, so their dependencies are checked once every component
# is declared: a misspelt or missing one fails the configure instead of linking as a bare -l flag.
function(oxbrow_check_dependencies)
  get_property(edges GLOBAL PROPERTY OXBROW_COMPONENT_DEPENDENCIES)
  foreach(edge IN LISTS edges)
    string(REPLACE ">" ";" pair "${edge}")
    list(GET pair 0 target)
    list(GET pair 1 dep)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${target} depends on ${dep}, which is not a component of this build")
    endif()
  endforeach()
endfunction()

# oxbrow_test(<name> SOURCES ... [DEPS ...])
# One GoogleTest executable per component, registered with CTest test by test; every one links
# the shared test support (tests/support).
function(oxbrow_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target oxbrow_${name}_tests)
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "${target} has no sources")
  endif()
  # Every library is declared before the first suite.
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^oxbrow_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "${target} depends on ${dep}, which is not a component of this build")
    endif()
  endforeach()
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${OXBROW_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} oxbrow_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # The label lets a run pick whole suites (ctest -L), as the thread sanitizer run does.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()

include(GoogleTest)
