/*
 * Loads shared libraries by platform file name and looks up their symbols, turning loader failures
 * into error results.
 */
#include "platform/dynload.h"

#include <dlfcn.h>

namespace kiln::platform {

std::string sharedLibraryName(std::string_view name, int version) {
#ifdef __APPLE__
  return fmt::format("lib{}.{}.dylib", name, version);
#else
  return fmt::format("lib{}.so.{}", name, version);
#endif
}

Result<SharedLibrary> SharedLibrary::open(std::string_view name, int version) {
  std::string file = sharedLibraryName(name, version);
  // dlopen counts references: a second open gives the same handle.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, which must not reach the formatter as a string.
    const char* why = ::dlerror();
    return failf("load {}: {}", file, why != nullptr ? why : "unknown error");
  }
  return SharedLibrary(handle, std::move(file));
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  // A symbol whose address is null counts as not found, so callers get a usable pointer or an
  // error.
  if (p == nullptr) return failf("{}: symbol {} not found", file_, name);
  return p;
}

}  // namespace kiln::platform
