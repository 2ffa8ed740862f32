# Windows targets of the base and platform layers and their tests. Included
# by cmake/windows/CMakeLists.txt (the cross build tested under wine); needs
# KORVO_ROOT. Only what builds without the Linux-only libraries is here.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
add_compile_options(-Wall -Wextra)
add_compile_definitions(NOMINMAX)

set(KORVO_WIN_BASE_SRCS
    ${KORVO_ROOT}/src/base/error.cc
    ${KORVO_ROOT}/src/base/strformat.cc
    ${KORVO_ROOT}/src/base/context.cc
    ${KORVO_ROOT}/src/base/codec.cc
    ${KORVO_ROOT}/src/base/crypto_win.cc)
add_library(korvo_base STATIC ${KORVO_WIN_BASE_SRCS})
target_include_directories(korvo_base PUBLIC ${KORVO_ROOT}/src)
target_link_libraries(korvo_base PUBLIC bcrypt)

# Every platform file except the POSIX ones. The Windows DLL functions the
# product binds by name are looked up at run time, so only kernel32 is linked.
file(GLOB KORVO_WIN_PLATFORM_ALL CONFIGURE_DEPENDS ${KORVO_ROOT}/src/platform/*.cc)
set(KORVO_WIN_PLATFORM_SRCS)
foreach(f ${KORVO_WIN_PLATFORM_ALL})
  if(NOT f MATCHES "_posix\\.cc$")
    list(APPEND KORVO_WIN_PLATFORM_SRCS ${f})
  endif()
endforeach()
add_library(korvo_platform STATIC ${KORVO_WIN_PLATFORM_SRCS})
target_link_libraries(korvo_platform PUBLIC korvo_base ws2_32)

if(KORVO_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # Under wine the build tree is reached through the Z: drive.
  if(CMAKE_CROSSCOMPILING)
    set(KORVO_SUPPORT_DIR_DEFAULT "Z:${CMAKE_BINARY_DIR}/support")
  else()
    set(KORVO_SUPPORT_DIR_DEFAULT "${CMAKE_BINARY_DIR}/support")
  endif()
  set(KORVO_TEST_SUPPORT_DIR ${KORVO_SUPPORT_DIR_DEFAULT} CACHE STRING "Helper programs as the tests see them")

  file(GLOB KORVO_WIN_PLATFORM_TESTS CONFIGURE_DEPENDS ${KORVO_ROOT}/tests/platform/*_test.cc)
  list(FILTER KORVO_WIN_PLATFORM_TESTS EXCLUDE REGEX "_posix_test\\.cc$")
  add_executable(platform_test ${KORVO_WIN_PLATFORM_TESTS})
  add_executable(base_test ${KORVO_ROOT}/tests/base/error_context_test.cc)
  foreach(t platform_test base_test)
    target_include_directories(${t} PRIVATE ${KORVO_ROOT}/tests)
    target_link_libraries(${t} PRIVATE korvo_platform gtest gtest_main)
    target_compile_definitions(${t} PRIVATE KORVO_TEST_SUPPORT_DIR="${KORVO_TEST_SUPPORT_DIR}")
  endforeach()

  file(GLOB KORVO_WIN_SUPPORT CONFIGURE_DEPENDS ${KORVO_ROOT}/tests/support/platform_*.cc)
  foreach(s ${KORVO_WIN_SUPPORT})
    get_filename_component(name ${s} NAME_WE)
    add_executable(${name} ${s})
    target_link_libraries(${name} PRIVATE korvo_platform)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/support)
    add_dependencies(platform_test ${name})
  endforeach()
endif()
