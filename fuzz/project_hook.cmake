# Passed by fuzz/run.sh as CMAKE_PROJECT_INCLUDE so that a tree of its own
# gets the fuzz targets without an edit to the root CMakeLists.txt: the
# include runs once the root directory has defined every library.
if(NOT KORVO_FUZZ_HOOKED)
  set(KORVO_FUZZ_HOOKED ON)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
endif()
