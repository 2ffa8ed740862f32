# libFuzzer targets of the OAuth server (clang only). The libraries they link
# must be built with -fsanitize=fuzzer-no-link,address,undefined; fuzz/run.sh
# configures such a tree. Binaries land in <build>/fuzz.
foreach(name oauth_register_fuzz oauth_authorize_fuzz oauth_token_fuzz oauth_snapshot_fuzz)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cc)
  target_link_libraries(${name} PRIVATE korvo_oauth korvo_platform)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()
