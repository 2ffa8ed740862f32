// Shared libraries opened on first use rather than at program start (Linux).
// The host uses a few large libraries (libcurl, libarchive and what they pull
// in) that most of its runs never call, and loading them up front costs their
// relocated pages in resident memory for the whole run. Any thread.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace korvo {

class DynamicLibrary {
 public:
  // Opens the library (a file name the system's loader searches for, such
  // as "libcurl.so.4") once for the life of the process and binds each
  // entry of `symbols` to the address of the function of that name:
  // `symbols` is a table of {name, where to store the address}. Fails,
  // binding nothing, when the library or one of the names is missing.
  struct Symbol {
    const char* name;
    void** address;
  };
  static Error bind(const char* file, const Symbol* symbols, size_t count);
};

// For a table of a library's functions listed as X(name): a member of that
// name typed like the function its header declares, and its Symbol entry in
// the table `api`.
#define KORVO_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
#define KORVO_FUNCTION_SYMBOL(name) DynamicLibrary::Symbol{#name, reinterpret_cast<void**>(&api.name)},

}  // namespace korvo
