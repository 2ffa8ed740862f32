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

korvo_sources(KORVO_BASE_SRCS base)
add_library(korvo_base STATIC ${KORVO_BASE_SRCS}
            ${CMAKE_BINARY_DIR}/generated/build_settings.cc
            ${CMAKE_BINARY_DIR}/generated/web_assets.cc)
target_include_directories(korvo_base PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(korvo_base PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(korvo_base PUBLIC Threads::Threads OpenSSL::Crypto Boost::url Boost::json CURL::libcurl)

korvo_sources(KORVO_PLATFORM_SRCS platform)
add_library(korvo_platform STATIC ${KORVO_PLATFORM_SRCS})
target_link_libraries(korvo_platform PUBLIC korvo_base)

# Subsystems above the platform layer, in dependency order.
set(KORVO_SUBSYSTEMS engine oauth tunnel provision share plugin core)
set(KORVO_SUBSYSTEM_LIBS)
foreach(sub ${KORVO_SUBSYSTEMS})
  korvo_sources(srcs ${sub})
  if(srcs)
    add_library(korvo_${sub} STATIC ${srcs})
    target_link_libraries(korvo_${sub} PUBLIC korvo_platform ${KORVO_SUBSYSTEM_LIBS})
    list(APPEND KORVO_SUBSYSTEM_LIBS korvo_${sub})
  endif()
endforeach()
if(TARGET korvo_provision)
  target_link_libraries(korvo_provision PUBLIC LibArchive::LibArchive)
endif()
if(TARGET korvo_plugin)
  target_link_libraries(korvo_plugin PUBLIC PkgConfig::LIBZIP)
endif()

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
      target_link_libraries(${sub}_test PRIVATE ${KORVO_SUBSYSTEM_LIBS} korvo_platform GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${sub}_test PRIVATE
        KORVO_BINARY="$<TARGET_FILE:korvo-share>"
        KORVO_TEST_SUPPORT_DIR="${CMAKE_BINARY_DIR}/support")
      gtest_discover_tests(${sub}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)
      if(sub STREQUAL "integration")
        add_dependencies(integration_test korvo-share)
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
    target_link_libraries(${name} PRIVATE korvo_platform)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/support)
  endforeach()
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
