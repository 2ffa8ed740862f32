// Program entry: host mode with --host as the first argument.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "not yet\n");
  return 2;
}
