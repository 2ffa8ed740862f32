// Whether the test runs under wine, for the few tests that meet something
// wine does not implement: they skip with the reason instead of passing.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvo::testing {

inline bool runningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace korvo::testing
