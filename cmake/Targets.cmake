# Libraries per subsystem, the program, tests and benchmarks.

# Build settings and embedded web files become generated sources.
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.cc.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.cc @ONLY)

file(GLOB KORVO_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/web_assets.cc
  COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_BINARY_DIR}/generated/web_assets.cc
          -DWEB_DIR=${CMAKE_SOURCE_DIR}/web -P ${CMAKE_SOURCE_DIR}/cmake/EmbedWeb.cmake
  DEPENDS ${KORVO_WEB_FILES} ${CMAKE_SOURCE_DIR}/cmake/EmbedWeb.cmake
  COMMENT "Embedding web/")

# One static library per folder of src/, each declaring the layers it may
# use. A library sees only its own headers and those of the libraries it
# links: every folder is exposed through an include root of its own, so an
# include that climbs up the layers fails to compile.
#   base
#   platform   -> base
#   engine     -> platform
#   oauth      -> platform
#   provision  -> platform
#   tunnel     -> platform, provision
#   share      -> platform, tunnel
#   plugin     -> base
#   core       -> every library above
function(korvo_library folder)
  cmake_parse_arguments(arg "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  korvo_sources(srcs ${folder})
  add_library(korvo_${folder} STATIC ${srcs} ${arg_EXTRA_SOURCES})
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(korvo_${folder} PUBLIC ${root})
  target_link_libraries(korvo_${folder} PUBLIC ${arg_DEPS})
endfunction()

# libcurl, libarchive and libzip are opened on first use (base/dynamic_library.h):
# their headers are used at build time, the libraries are not linked.
korvo_library(base
  DEPS Threads::Threads OpenSSL::Crypto Boost::url Boost::json ${CMAKE_DL_LIBS}
  EXTRA_SOURCES ${CMAKE_BINARY_DIR}/generated/build_settings.cc ${CMAKE_BINARY_DIR}/generated/web_assets.cc)
target_include_directories(korvo_base PRIVATE ${CURL_INCLUDE_DIRS})
target_compile_definitions(korvo_base PUBLIC BOOST_ASIO_NO_DEPRECATED)
korvo_library(platform DEPS korvo_base)
korvo_library(engine DEPS korvo_platform)
korvo_library(oauth DEPS korvo_platform)
korvo_library(provision DEPS korvo_platform)
target_include_directories(korvo_provision PRIVATE ${LibArchive_INCLUDE_DIRS})
korvo_library(tunnel DEPS korvo_platform korvo_provision)
korvo_library(share DEPS korvo_platform korvo_tunnel)
# Debian's libzip ships a CMake package that names tools libzip-dev does not
# install, so libzip comes through pkg-config (cmake/Dependencies.cmake).
korvo_library(plugin DEPS korvo_base)
target_include_directories(korvo_plugin PRIVATE ${LIBZIP_INCLUDE_DIRS})
korvo_library(core DEPS korvo_engine korvo_oauth korvo_provision korvo_tunnel korvo_share korvo_plugin)
# Everything the program is made of, for the program, tests and benchmarks.
set(KORVO_SUBSYSTEM_LIBS korvo_core)

add_executable(korvo-share src/core/main.cc)
target_link_libraries(korvo-share PRIVATE ${KORVO_SUBSYSTEM_LIBS})
if(WIN32)
  set_target_properties(korvo-share PROPERTIES OUTPUT_NAME KorvoShare)
endif()

if(KORVO_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # One test binary per folder under tests/ (support/ holds helper programs).
  foreach(sub base platform core engine oauth tunnel provision share plugin integration)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${sub}/*_test.cc)
    if(tsrcs)
      add_executable(${sub}_test ${tsrcs})
      target_include_directories(${sub}_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      # Tests also call libcurl, libarchive and libzip directly (raw
      # connections, test archives, reading packages back).
      target_link_libraries(${sub}_test PRIVATE ${KORVO_SUBSYSTEM_LIBS} korvo_platform CURL::libcurl
                            LibArchive::LibArchive PkgConfig::LIBZIP
                            GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${sub}_test PRIVATE
        KORVO_BINARY="$<TARGET_FILE:korvo-share>"
        KORVO_TEST_SUPPORT_DIR="${CMAKE_BINARY_DIR}/support")
      gtest_discover_tests(${sub}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)
      if(sub STREQUAL "integration" OR sub STREQUAL "share")
        add_dependencies(${sub}_test korvo-share)  # they start the built program
      endif()
      if(sub STREQUAL "share" OR sub STREQUAL "core")
        add_dependencies(${sub}_test share_gateway)
      endif()
    endif()
  endforeach()
  file(GLOB support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cc)
  foreach(s ${support_srcs})
    get_filename_component(name ${s} NAME_WE)
    add_executable(${name} ${s})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE korvo_platform)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/support)
  endforeach()
  # The tunnel stand-in terminates TLS; the test host is the whole program
  # built with test settings.
  target_link_libraries(tunnel_standin PRIVATE OpenSSL::SSL)
  target_link_libraries(test_host PRIVATE ${KORVO_SUBSYSTEM_LIBS})
  if(TARGET tunnel_test)
    target_link_libraries(tunnel_test PRIVATE OpenSSL::SSL)
    add_dependencies(tunnel_test tunnel_standin)
  endif()
  target_link_libraries(share_gateway PRIVATE OpenSSL::SSL)
endif()

if(KORVO_BENCH)
  file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cc)
  foreach(b ${bench_srcs})
    get_filename_component(name ${b} NAME_WE)
    add_executable(bench_${name} ${b})
    target_link_libraries(bench_${name} PRIVATE ${KORVO_SUBSYSTEM_LIBS} korvo_platform)
  endforeach()
endif()
