// Windows-only helpers shared by the *_win.cc files of this folder: the
// HANDLE owner, UTF-8 <-> UTF-16 conversion and run-time function lookup.
// Any thread.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/scoped_handle.h"

namespace korvo {

// Owns a kernel HANDLE. Both null and INVALID_HANDLE_VALUE count as empty:
// adoptHandle() maps the latter, which some creators return on failure.
struct WinHandleTraits {
  using Type = HANDLE;
  static HANDLE invalid() { return nullptr; }
  static void close(HANDLE h) { ::CloseHandle(h); }
};
using ScopedWinHandle = ScopedHandle<WinHandleTraits>;
inline HANDLE adoptHandle(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

// UTF-8 to UTF-16. Text with a NUL character cannot become a C string and
// fails; so does invalid UTF-8. `what` names the text in the error.
Result<std::wstring> toUtf16(std::string_view text, std::string_view what);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string fromUtf16(std::wstring_view text);

// A function from a system DLL, looked up by name on first use. Returns null
// with the Windows error set when the DLL or the function is missing.
FARPROC systemFunction(const wchar_t* dll, const char* name);

// The same, typed: Fn is the function's pointer type.
template <class Fn>
Fn systemFunctionAs(const wchar_t* dll, const char* name) {
  // Through void*: FARPROC has no parameters, so a direct cast would warn.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(systemFunction(dll, name)));
}

}  // namespace korvo
