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

korvo_library(base
  DEPS ${KORVO_BASE_DEPS}
  EXTRA_SOURCES ${CMAKE_BINARY_DIR}/generated/build_settings.cc ${CMAKE_BINARY_DIR}/generated/web_assets.cc)
target_compile_definitions(korvo_base PUBLIC BOOST_ASIO_NO_DEPRECATED)
korvo_library(platform DEPS korvo_base)
korvo_library(engine DEPS korvo_platform)
korvo_library(oauth DEPS korvo_platform)
korvo_library(provision DEPS korvo_platform ${KORVO_PROVISION_DEPS})
korvo_library(tunnel DEPS korvo_platform korvo_provision)
korvo_library(share DEPS korvo_platform korvo_tunnel)
korvo_library(plugin DEPS korvo_base)
korvo_library(core DEPS korvo_engine korvo_oauth korvo_provision korvo_tunnel korvo_share korvo_plugin)
# Everything the program is made of, for the program, tests and benchmarks.
set(KORVO_SUBSYSTEM_LIBS korvo_core)

# On Linux the program and the benchmarks (which stand in for it) leave out
# the code nothing calls, and carry their own copy of the C++ runtime: the
# shared libstdc++ costs about 1 MB of resident memory at every start for a
# few hundred KiB of code in use. The runtime stays shared under the
# sanitizers, whose runtimes replace the allocation functions, and in the
# tests, which load C++ libraries of their own. LLVM's linker, where there
# is one, also leaves out libm, which only the dropped code of the runtime
# asks for (GNU ld decides what is needed before it drops code): 0.3 MB
# more at every start.
set(KORVO_PROGRAM_LINK_OPTIONS)
if(NOT WIN32)
  list(APPEND KORVO_PROGRAM_LINK_OPTIONS -Wl,--gc-sections)
  if(NOT KORVO_SANITIZE AND NOT KORVO_TSAN)
    list(APPEND KORVO_PROGRAM_LINK_OPTIONS -static-libstdc++ -static-libgcc)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld KORVO_HAVE_LLD)
    if(KORVO_HAVE_LLD)
      list(APPEND KORVO_PROGRAM_LINK_OPTIONS -fuse-ld=lld -Wl,--as-needed)
    endif()
  endif()
endif()

add_executable(korvo-share src/core/main.cc)
target_link_libraries(korvo-share PRIVATE ${KORVO_SUBSYSTEM_LIBS})
target_link_options(korvo-share PRIVATE ${KORVO_PROGRAM_LINK_OPTIONS})
if(WIN32)
  # A windowless program: no console opens when the logon task starts it.
  # Its entry stays main (the command line is read as UTF-16 inside).
  target_link_options(korvo-share PRIVATE -mwindows)
endif()

if(KORVO_TESTS)
  enable_testing()
  if(WIN32)
    # GoogleTest from Debian's sources, built with the cross compiler. The
    # tests run under wine (scripts/test-windows.sh), which reaches the
    # build tree through the Z: drive.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    set(KORVO_TEST_PATH_PREFIX "Z:")
    set(KORVO_EXE_SUFFIX ".exe")
    # Test sources and helpers the Windows build leaves out, relative to
    # tests/ (scripts/test-windows.sh prints this list):
    # - they need OpenSSL, which the Windows build does not have: the TLS
    #   tunnel stand-in, the test authority and the share gateway stand-in
    #   (and the share and core tests that start it);
    # - the plugin test reads archives back with libzip;
    # - their fake programs are shell scripts (node_runtime, the provision
    #   engine checks) or they read /proc (the real-engine install test).
    set(KORVO_LINUX_ONLY_TESTS
        tunnel/tunnel_runner_test.cc plugin/plugin_package_test.cc
        share/enrollment_test.cc share/share_connect_test.cc share/share_install_test.cc
        share/share_scripts_test.cc share/desktop_entry_test.cc core/app_test.cc core/share_ops_test.cc
        core/share_api_test.cc share/share_api_test.cc
        provision/node_runtime_test.cc provision/engine_install_test.cc integration/engine_install_test.cc
        support/share_gateway.cc support/tunnel_standin.cc support/make_test_ca.cc support/test_host.cc)
    set(KORVO_OTHER_PLATFORM_TEST "_posix_test\\.cc$")
  else()
    find_package(GTest REQUIRED)
    include(GoogleTest)
    set(KORVO_TEST_PATH_PREFIX "")
    set(KORVO_EXE_SUFFIX "")
    set(KORVO_LINUX_ONLY_TESTS)
    set(KORVO_OTHER_PLATFORM_TEST "_win_test\\.cc$")
  endif()
  # Sources under tests/<sub> that this platform builds.
  function(korvo_test_sources out sub pattern)
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${sub}/${pattern})
    set(result)
    foreach(f ${all})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${f})
      if(rel IN_LIST KORVO_LINUX_ONLY_TESTS OR f MATCHES "${KORVO_OTHER_PLATFORM_TEST}")
        continue()
      endif()
      list(APPEND result ${f})
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
  endfunction()

  # One test binary per folder under tests/ (support/ holds helper programs).
  foreach(sub base platform core engine oauth tunnel provision share plugin integration)
    korvo_test_sources(tsrcs ${sub} "*_test.cc")
    if(tsrcs)
      add_executable(${sub}_test ${tsrcs})
      target_include_directories(${sub}_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      target_link_libraries(${sub}_test PRIVATE ${KORVO_SUBSYSTEM_LIBS} korvo_platform GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${sub}_test PRIVATE
        KORVO_BINARY="${KORVO_TEST_PATH_PREFIX}$<TARGET_FILE:korvo-share>"
        KORVO_TEST_SUPPORT_DIR="${KORVO_TEST_PATH_PREFIX}${CMAKE_BINARY_DIR}/support"
        KORVO_EXE_SUFFIX="${KORVO_EXE_SUFFIX}")
      if(NOT WIN32)
        gtest_discover_tests(${sub}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)
      endif()
      if(sub STREQUAL "integration" OR sub STREQUAL "share")
        add_dependencies(${sub}_test korvo-share)  # they start the built program
      endif()
      if((sub STREQUAL "share" OR sub STREQUAL "core") AND TARGET share_gateway)
        add_dependencies(${sub}_test share_gateway)
      endif()
    endif()
  endforeach()
  korvo_test_sources(support_srcs support "*.cc")
  foreach(s ${support_srcs})
    get_filename_component(name ${s} NAME_WE)
    add_executable(${name} ${s})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE korvo_platform)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/support)
  endforeach()
  if(NOT WIN32)
    # The tunnel stand-in terminates TLS; the test host is the whole program
    # built with test settings.
    target_link_libraries(tunnel_standin PRIVATE OpenSSL::SSL)
    target_link_libraries(test_host PRIVATE ${KORVO_SUBSYSTEM_LIBS})
    if(TARGET tunnel_test)
      target_link_libraries(tunnel_test PRIVATE OpenSSL::SSL)
      add_dependencies(tunnel_test tunnel_standin)
    endif()
    target_link_libraries(share_gateway PRIVATE OpenSSL::SSL)
    # The plugin test reads the archive back with libzip, a reader
    # independent of the writer under test.
    target_link_libraries(plugin_test PRIVATE PkgConfig::LIBZIP)
    # The provision tests write their test archives with libarchive.
    target_link_libraries(provision_test PRIVATE LibArchive::LibArchive)
  endif()
endif()

if(KORVO_BENCH)
  file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cc)
  foreach(b ${bench_srcs})
    get_filename_component(name ${b} NAME_WE)
    add_executable(bench_${name} ${b})
    target_link_libraries(bench_${name} PRIVATE ${KORVO_SUBSYSTEM_LIBS} korvo_platform)
    target_link_options(bench_${name} PRIVATE ${KORVO_PROGRAM_LINK_OPTIONS})
  endforeach()
endif()
