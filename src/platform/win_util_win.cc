/*
 * Converts text between UTF-8 and UTF-16 and resolves functions in system DLLs. Both conversions
 * call the Windows API twice, first to measure and then to fill a string of exactly that size.
 */
#include "platform/win_util.h"

#include "platform/native_error.h"

namespace korvo {

Result<std::wstring> toUtf16(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return errorf("%s contains a NUL character", what);
  }
  // MultiByteToWideChar fails on a zero length, so empty text returns here instead of being
  // reported as invalid UTF-8.
  if (text.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) {
    // Read before the message is built: its allocation may replace the thread's last error.
    const DWORD code = ::GetLastError();
    return nativeError(std::string(what) + " is not valid UTF-8", static_cast<long>(code));
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n);
  return out;
}

std::string fromUtf16(std::wstring_view text) {
  if (text.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  // There is no error channel here: a failed measurement gives the same empty string as empty
  // input.
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

FARPROC systemFunction(const wchar_t* dll, const char* name) {
  // Only the system directory is searched, so a planted DLL beside the
  // program or in the working directory is never loaded.
  HMODULE mod = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (mod == nullptr) return nullptr;
  return ::GetProcAddress(mod, name);  // the module stays loaded for the process
}

}  // namespace korvo
