// Building a Windows command line from an argument vector, so that the
// child's C runtime (CommandLineToArgvW rules) gets back exactly the
// arguments given. Plain string code: built and tested on every platform.
#pragma once

#include <string>
#include <vector>

namespace korvo {

// Each argument quoted only when needed (empty, or holding a space, tab,
// newline, vertical tab or '"'), with backslashes doubled where they precede
// a quote. UTF-8 in, UTF-8 out.
std::string windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace korvo
