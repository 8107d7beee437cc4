# Shared compile settings live in INTERFACE targets that every vesk library links,
# never in global flags, so that third-party code is built as its authors intended.

add_library(vesk_options INTERFACE)
target_compile_options(vesk_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VESK_WERROR)
  target_compile_options(vesk_options INTERFACE -Werror)
endif()
target_compile_definitions(vesk_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  OPENSSL_NO_DEPRECATED
  OPENSSL_API_COMPAT=30000)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 warns about coroutine frames and Asio's internals in ways that are not ours to fix.
  target_compile_options(vesk_options INTERFACE -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()

if(VESK_SANITIZE STREQUAL "address")
  target_compile_options(vesk_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(vesk_options INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(vesk_options INTERFACE -fno-sanitize=function)
  endif()
elseif(VESK_SANITIZE STREQUAL "thread")
  target_compile_options(vesk_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vesk_options INTERFACE -fsanitize=thread)
elseif(NOT VESK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VESK_SANITIZE must be empty, address or thread")
endif()

# vesk_module(NAME DEPS ...): one static library per source folder; the DEPS list is the
# allowed-dependency graph between modules.
function(vesk_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(vesk_${name} STATIC ${sources})
  target_include_directories(vesk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vesk_${name} PUBLIC vesk_options ${ARG_DEPS})
endfunction()

# vesk_test(NAME SOURCES... DEPS ... LABELS ...): one GoogleTest binary, its cases discovered.
function(vesk_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vesk_test_support GTest::gtest GTest::gmock
    GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()
