# Dependencies of the Windows build (cross-compiled with cmake/mingw-w64.cmake).
# The system supplies crypto (CNG), HTTP (WinHTTP), sockets and DPAPI; Boost
# is used header-only (URL and JSON compiled into base from their src.hpp);
# zlib comes from Debian's libz-mingw-w64-dev. Everything links statically.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN)

# Only Boost from the host's include folder: a folder holding nothing but a
# link to it, so no other Linux header can be picked up by mistake.
set(KORVO_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${KORVO_WIN_INCLUDE})
file(CREATE_LINK /usr/include/boost ${KORVO_WIN_INCLUDE}/boost SYMBOLIC)
add_library(korvo_boost_headers INTERFACE)
target_include_directories(korvo_boost_headers SYSTEM INTERFACE ${KORVO_WIN_INCLUDE})
target_compile_definitions(korvo_boost_headers INTERFACE BOOST_URL_NO_LIB BOOST_JSON_NO_LIB)

find_library(KORVO_ZLIB NAMES libz.a z REQUIRED)
find_path(KORVO_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(korvo_zlib INTERFACE)
target_link_libraries(korvo_zlib INTERFACE ${KORVO_ZLIB})
target_include_directories(korvo_zlib INTERFACE ${KORVO_ZLIB_INCLUDE})

set(KORVO_BASE_DEPS Threads::Threads korvo_boost_headers korvo_zlib bcrypt crypt32 winhttp ws2_32 mswsock)
set(KORVO_PROVISION_DEPS)
