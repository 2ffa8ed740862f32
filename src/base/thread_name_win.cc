/*
 * Names the calling thread through a system function found at run time, and does nothing where
 * that function is absent.
 */
#include "base/thread_name.h"

#include <windows.h>

#include <string>

namespace korvo {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up rather than linked: older systems lack it and must still start.
SetThreadDescriptionFn setThreadDescription() {
  // The lookup runs once, on the first call, and a null result is kept too.
  static const SetThreadDescriptionFn fn = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<SetThreadDescriptionFn>(
                                   reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  }();
  return fn;
}

}  // namespace

void nameThisThread(const char* name) {
  SetThreadDescriptionFn fn = setThreadDescription();
  if (fn == nullptr) return;
  std::wstring wide;
  // Going through unsigned char keeps a byte of 0x80 or above from sign-extending: 0xE9 becomes
  // 0x00E9.
  for (const char* p = name; *p != '\0'; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  fn(GetCurrentThread(), wide.c_str());
}

}  // namespace korvo
