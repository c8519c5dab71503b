// Shared libraries loaded on first use. Downloads (libcurl) and archive
// extraction (libarchive) are rare; loading those libraries and everything
// they depend on at every start would dominate the start-up time of short
// commands such as `kiln vm list`.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kiln::platform {

// The file name of shared library `name` with ABI version `version` on
// this platform: "libcurl.so.4" on Linux, "libcurl.4.dylib" on macOS.
std::string sharedLibraryName(std::string_view name, int version);

class SharedLibrary {
 public:
  // Loads the library (once per process; later calls give the same
  // handle). Failure: "load <file>: <loader message>".
  static Result<SharedLibrary> open(std::string_view name, int version);

  // The address of `symbol`. Failure: "<file>: symbol <name> not found".
  Result<void*> symbol(const char* name) const;

  // Resolves `name` into the function pointer `fn`.
  template <class F>
  Status bind(F*& fn, const char* name) const {
    void* p = KILN_TRY(symbol(name));
    fn = reinterpret_cast<F*>(p);
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}
  void* handle_ = nullptr;  // never closed: the library stays for the process's life
  std::string file_;
};

}  // namespace kiln::platform
