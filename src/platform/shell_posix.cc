#include "platform/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/child_process.h"
#include "platform/fd_posix.h"
#include "platform/native_error.h"

namespace korvo {

namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// "scheme:..." per RFC 3986 (at least two characters, so that nothing that
// looks like a Windows drive counts); anything else is a local path.
bool looksLikeUrl(const std::string& item) {
  size_t colon = item.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(item[0])) return false;
  return std::all_of(item.begin() + 1, item.begin() + static_cast<long>(colon), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

std::string withoutNul(const std::string& s) {
  std::string out = s;
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

}  // namespace

Error shellOpen(const std::string& item) {
  if (item.find('\0') != std::string::npos) return Error::make("item contains a NUL character");
  if (item.empty()) return Error::make("nothing to open");
  if (!looksLikeUrl(item)) {
    // The opener fails only after it was detached, where nobody sees it:
    // check what we can here.
    struct stat st;
    if (::stat(item.c_str(), &st) != 0) return lastNativeError("open " + item);
  }
  Result<std::string> opener = lookPath(kOpener);
  if (!opener.ok()) return wrap("no desktop opener: %w", opener.error());
  ChildOptions options;
  options.program = *opener;
  // A leading '-' would be taken for an option of the opener.
  options.args = {item.front() == '-' ? "./" + item : item};
  return startDetached(options);
}

Error openFolder(const std::string& path) { return shellOpen(path); }

void showStartupError(const std::string& title, const std::string& text) {
  std::string line = withoutNul(title) + ": " + withoutNul(text) + "\n";
  writeAllFd(STDERR_FILENO, line, "standard error").discard();
}

}  // namespace korvo
