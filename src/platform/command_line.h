// Command lines: building a Windows command line from an argument vector so
// that the child's parser (CommandLineToArgvW rules) gets back exactly the
// arguments given, and reading this program's own arguments as UTF-8.
// Stateless; any thread.
#pragma once

#include <string>
#include <vector>

namespace korvo {

// Each argument quoted only when needed (empty, or holding a space, tab,
// newline, vertical tab or '"'), with backslashes doubled where they precede
// a quote. UTF-8 in, UTF-8 out.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// This program's arguments in UTF-8, argv[0] included. On Windows they are
// read again from the UTF-16 command line: main's argv is in the ANSI code
// page and loses every character outside it.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace korvo
