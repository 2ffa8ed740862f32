// Desktop shell services: open an item (URL, file, folder) with the user's
// default application, and report a start-up failure to the user. Any
// thread; concurrent calls are independent.
#pragma once

#include <string>

#include "base/error.h"

namespace korvo {

// Opens a URL, file or folder with the desktop's default "open" action
// (ShellExecuteW on Windows, xdg-open / open on POSIX, started detached).
// A local item that does not exist is an error.
Error shellOpen(const std::string& item);

// The same as shellOpen; the control panel's "open folder" route uses it.
Error openFolder(const std::string& path);

// Shows a modal error message (a message box on Windows; standard error on
// POSIX or when the box cannot be shown). NUL characters are removed. Never
// fails.
void showStartupError(const std::string& title, const std::string& text);

}  // namespace korvo
