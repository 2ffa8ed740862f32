/*
 * Builds an Error from a Windows code: the system's message without its ending, or a numeric text
 * when nothing is left, follows the caller's prefix.
 */
#include "platform/native_error.h"

#include "platform/win_util.h"

namespace korvo {

Error nativeError(std::string_view what, long code) {
  // Going through DWORD keeps the stored code non-negative: -2147467259 becomes 2147500037.
  const DWORD c = static_cast<DWORD>(code);
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer in buf, hence the cast and the LocalFree
  // below. IGNORE_INSERTS is needed because no insert arguments are passed.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, c, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = fromUtf16(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // System texts end in ".\r\n"; messages here are embedded in longer ones.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = strformat("Windows error %d", static_cast<uint64_t>(c));
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += text;
  return Error::native(Error::Domain::kWindows, static_cast<int64_t>(c), std::move(msg));
}

Error lastNativeError(std::string_view what) {
  return nativeError(what, static_cast<long>(::GetLastError()));
}

}  // namespace korvo
