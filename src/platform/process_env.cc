#include "platform/process_env.h"

#include <algorithm>
#include <string_view>

namespace korvo {

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> mergedEnv(const std::vector<std::string>& hostEnv, const std::vector<EnvVar>& vars) {
  std::vector<std::string> env;
  env.reserve(hostEnv.size() + vars.size());
  for (const std::string& entry : hostEnv) {
    const std::string_view name = envName(entry);
    const bool replaced =
        std::any_of(vars.begin(), vars.end(), [&](const EnvVar& v) { return equalFoldAscii(name, v.first); });
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : vars) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

}  // namespace korvo
