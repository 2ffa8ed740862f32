#include "platform/system_info.h"

#include <windows.h>

#include <string>

namespace korvo {

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace korvo
