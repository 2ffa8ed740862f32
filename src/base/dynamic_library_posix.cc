#include <dlfcn.h>

#include <vector>

#include "base/dynamic_library.h"

namespace korvo {

Error DynamicLibrary::bind(const char* file, const Symbol* symbols, size_t count) {
  // The handle stays open for the life of the process: the bound functions
  // are used until it ends.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return errorf("load %s: %s", file, why != nullptr ? why : "not found");
  }
  std::vector<void*> found(count);
  for (size_t i = 0; i < count; ++i) {
    found[i] = ::dlsym(handle, symbols[i].name);
    if (found[i] == nullptr) return errorf("load %s: no function %s", file, symbols[i].name);
  }
  for (size_t i = 0; i < count; ++i) *symbols[i].address = found[i];
  return Error();
}

}  // namespace korvo
