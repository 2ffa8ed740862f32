/*
 * Opens items through ShellExecuteW and shows start-up failures in a message box, with the system
 * functions looked up at run time. Each lookup result, good or bad, stays in a function-local
 * static, so it is made once per process. shellOpen needs COM on the calling thread and sets it up
 * and down around the one call; showStartupError falls back to standard error when the box cannot
 * be shown.
 */
#include "platform/shell.h"

#include <algorithm>
#include <cstdio>

#include "platform/child_registry.h"
#include "platform/native_error.h"
#include "platform/win_util.h"

#include <objbase.h>
#include <shellapi.h>

namespace korvo {

namespace {

using CoInitializeExFn = HRESULT(WINAPI*)(LPVOID, DWORD);
using CoUninitializeFn = void(WINAPI*)();
using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

template <class Fn>
Result<Fn> bind(const wchar_t* dll, const char* name) {
  auto fn = systemFunctionAs<Fn>(dll, name);
  if (fn == nullptr) {
    // Taken at once, before building the error can change it.
    const DWORD code = ::GetLastError();
    return nativeCallError(name, nativeError("", static_cast<long>(code)));
  }
  return fn;
}

std::string withoutNul(const std::string& s) {
  std::string out = s;
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

}  // namespace

Error shellOpen(const std::string& item) {
  ASSIGN_OR_RETURN(std::wstring target, toUtf16(item, "item"));
  static const Result<CoInitializeExFn> coInit = bind<CoInitializeExFn>(L"ole32.dll", "CoInitializeEx");
  static const Result<CoUninitializeFn> coUninit = bind<CoUninitializeFn>(L"ole32.dll", "CoUninitialize");
  static const Result<ShellExecuteWFn> execute = bind<ShellExecuteWFn>(L"shell32.dll", "ShellExecuteW");
  // A failed lookup is reported here, before the results are dereferenced below.
  for (const Error* e : {&coInit.error(), &coUninit.error(), &execute.error()}) {
    if (!e->ok()) return *e;
  }
  // The apartment belongs to this thread, which runs the whole call.
  const HRESULT hr = (*coInit)(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // S_FALSE means COM was already initialized on this thread; it still adds a count and so needs
  // the matching CoUninitialize, as S_OK does. A failure adds none and returns before uninit
  // exists.
  if (hr != S_OK && hr != S_FALSE) {
    return errorf("initialize Windows shell: HRESULT 0x%08x", static_cast<uint32_t>(hr));
  }
  struct Uninit {
    CoUninitializeFn fn;
    ~Uninit() { fn(); }
  } uninit{*coUninit};
  const INT_PTR code = reinterpret_cast<INT_PTR>((*execute)(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns no real handle: values over 32 mean success, and a lower one is the
  // error, such as 2 for a file not found.
  if (code > 32) return Error();
  return errorf("Windows could not open the requested item (ShellExecute error %d)", static_cast<int64_t>(code));
}

Error openFolder(const std::string& path) { return shellOpen(path); }

void showStartupError(const std::string& title, const std::string& text) {
  // MessageBoxW reads up to the first NUL, so one inside the text would cut off the rest.
  const std::string cleanTitle = withoutNul(title);
  const std::string cleanText = withoutNul(text);
  static const Result<MessageBoxWFn> box = bind<MessageBoxWFn>(L"user32.dll", "MessageBoxW");
  Result<std::wstring> wTitle = toUtf16(cleanTitle, "title");
  Result<std::wstring> wText = toUtf16(cleanText, "text");
  if (box.ok() && wTitle.ok() && wText.ok()) {
    // 0 is the documented failure; without a desktop some systems return -1.
    if ((*box)(nullptr, wText->c_str(), wTitle->c_str(), MB_ICONERROR | MB_SETFOREGROUND) > 0) return;
  }
  const std::string line = cleanTitle + ": " + cleanText + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvo
