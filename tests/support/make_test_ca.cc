// `make_test_ca DIR`: writes a new test certificate authority as DIR/ca.pem
// and DIR/ca-key.pem, for end-to-end tests that trust the tunnel stand-in.
#include <cstdio>

#include "support/test_ca.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_test_ca DIR\n", stderr);
    return 2;
  }
  if (!korvo::testing::makeTestCa(argv[1])) {
    std::fprintf(stderr, "make_test_ca: cannot write a CA into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
