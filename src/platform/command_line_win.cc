/*
 * Splits the process's UTF-16 command line and converts each argument to UTF-8.
 */
#include "platform/command_line.h"

#include "platform/win_util.h"

namespace korvo {

std::vector<std::string> programArguments(int argc, char** argv) {
  using CommandLineToArgvWFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  // Looked up once, on the first call; a failed lookup is remembered too, so later calls also use
  // argv.
  static const auto parse = systemFunctionAs<CommandLineToArgvWFn>(L"shell32.dll", "CommandLineToArgvW");
  int n = 0;
  LPWSTR* wide = parse != nullptr ? parse(::GetCommandLineW(), &n) : nullptr;
  if (wide == nullptr) return {argv, argv + argc};  // the ANSI form is better than none
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fromUtf16(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace korvo
