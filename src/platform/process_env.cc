/*
 * Overrides and looks up variables in NAME=value lists handed in by the caller. Both functions cut
 * names with envName and fold case with equalFoldAscii, so they agree on which entries match.
 */
#include "platform/process_env.h"

#include <algorithm>

namespace korvo {

namespace {

// Folds A to Z only, whatever the locale; other bytes must be identical.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

// Without '=' the whole entry is returned, which envValue uses to recognise such entries.
std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> mergedEnv(const std::vector<std::string>& env, const std::vector<EnvVar>& vars) {
  std::vector<std::string> out;
  out.reserve(env.size() + vars.size());
  for (const std::string& entry : env) {
    const std::string_view name = envName(entry);
    const bool replaced =
        std::any_of(vars.begin(), vars.end(), [&](const EnvVar& v) { return equalFoldAscii(name, v.first); });
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : vars) {
    // An empty value therefore removes a variable: "Path=x" with {"PATH", ""} leaves nothing.
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  const std::string* folded = nullptr;
  for (const std::string& e : env) {
    const std::string_view n = envName(e);
    if (n.size() == e.size()) continue;  // no '='
    if (n == name) return e.substr(n.size() + 1);
    // Only remembered, because a later exact match wins: for "PATH", "Path=a" followed by "PATH=b"
    // gives "b".
    if (folded == nullptr && equalFoldAscii(n, name)) folded = &e;
  }
  // The length of name fits here since folded matches have equal length.
  return folded != nullptr ? folded->substr(name.size() + 1) : std::string();
}

}  // namespace korvo
