/*
 * Reads the host name and the executable's path through wide-character calls; a failure gives an
 * empty name but an error for the path.
 */
#include "platform/system_info.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/native_error.h"

namespace korvo {

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return "";
  // This first call only measures; size excludes the terminating NUL, so out gets no NUL of its
  // own.
  int n = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace korvo

namespace korvo {

Result<std::string> programPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastNativeError("GetModuleFileNameW");
    // A truncated path returns the full buffer size, so n equal to it means another try with
    // double the room: 260, 520 and so on up to 33280, where the loop gives up.
    if (n < buf.size()) return utf8Path(std::filesystem::path(std::wstring(buf.data(), n)));
    if (buf.size() >= 32768) return nativeError("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace korvo
