# Libraries each layer links, as variables that cmake/Targets.cmake uses for
# both platforms:
#   KORVO_BASE_DEPS       crypto, HTTP client, Boost URL/JSON, zlib
#   KORVO_PROVISION_DEPS  the tar.gz reader of the Linux runtime
# On Linux the HTTP client (libcurl) and the tar.gz reader (libarchive) are
# loaded at run time, so only their headers appear here.
find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/Windows.cmake)
else()
  find_package(OpenSSL 3 REQUIRED)
  find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url json)
  find_package(CURL REQUIRED)
  find_package(LibArchive REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(PkgConfig REQUIRED)
  # The plugin test reads archives back with libzip. Debian's libzip ships a
  # CMake package that names tools libzip-dev does not install, so it comes
  # through pkg-config.
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  # libcurl and libarchive are opened on first use (src/base/dynamic_library.h):
  # the build uses their headers, the program does not link them. Test
  # programs that call them directly link the libraries themselves.
  add_library(korvo_curl_headers INTERFACE)
  target_include_directories(korvo_curl_headers INTERFACE
    $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
  add_library(korvo_archive_headers INTERFACE)
  target_include_directories(korvo_archive_headers INTERFACE
    $<TARGET_PROPERTY:LibArchive::LibArchive,INTERFACE_INCLUDE_DIRECTORIES>)
  # Boost.URL and Boost.JSON are compiled into base (src/base/boost_libs.cc);
  # their packages supply the headers only.
  add_library(korvo_boost_headers INTERFACE)
  target_link_libraries(korvo_boost_headers INTERFACE Boost::headers)
  set(KORVO_BASE_DEPS Threads::Threads OpenSSL::Crypto korvo_boost_headers ZLIB::ZLIB
      korvo_curl_headers ${CMAKE_DL_LIBS})
  set(KORVO_PROVISION_DEPS korvo_archive_headers)
endif()
