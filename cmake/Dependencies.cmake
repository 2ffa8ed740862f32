# Libraries each layer links, as variables that cmake/Targets.cmake uses for
# both platforms:
#   KORVO_BASE_DEPS       crypto, HTTP client, Boost URL/JSON, zlib
#   KORVO_PROVISION_DEPS  the tar.gz reader of the Linux runtime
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
  set(KORVO_BASE_DEPS Threads::Threads OpenSSL::Crypto Boost::url Boost::json CURL::libcurl ZLIB::ZLIB)
  set(KORVO_PROVISION_DEPS LibArchive::LibArchive)
endif()
