/*
 * Loads a filter module from a shared library and finds where the tool's own libraries live.
 * Opening runs in a fixed order: load the library, resolve its info, load and save entries, then
 * run its load hook. A failure at any step throws ModuleError, so a caller gets a module only
 * after its hook has succeeded.
 */
#include "module.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "errors.h"

namespace sct {

namespace {

void* findExport(void* library, const std::string& path, const char* name) {
  dlerror();
  void* address = dlsym(library, name);
  if (address == nullptr) {
    throw ModuleError(path + ": not a filter module: it does not export '" +
                      name + "'");
  }
  return address;
}

template <typename Function>
Function asFunction(void* address) {
  // dlsym hands out code addresses as object pointers; POSIX guarantees the
  // round trip.
  Function function;
  static_assert(sizeof function == sizeof address, "code pointer size");
  __builtin_memcpy(&function, &address, sizeof function);
  return function;
}

}  // namespace

FilterModule::FilterModule(std::string path, void* library)
    : path_(std::move(path)), library_(library) {}

// The entry pointers lead into the library, so none may be called after this.
FilterModule::~FilterModule() { dlclose(library_); }

std::unique_ptr<FilterModule> FilterModule::open(const std::string& path) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // module's symbols from resolving references in libraries loaded afterwards.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    throw ModuleError("cannot load the filter module " + path + ": " +
                      (reason != nullptr ? reason : "unknown error"));
  }
  // From here the object owns the handle, so each throw below also closes the library.
  std::unique_ptr<FilterModule> module(new FilterModule(path, library));
  module->info_ =
      asFunction<FltInfoEntry>(findExport(library, path, FLT_EXPORT_INFO));
  module->load_ =
      asFunction<FltLoadEntry>(findExport(library, path, FLT_EXPORT_LOAD));
  module->save_ =
      asFunction<FltSaveEntry>(findExport(library, path, FLT_EXPORT_SAVE));
  const auto loadHook =
      asFunction<FltLoadHook>(findExport(library, path, FLT_EXPORT_LOAD_HOOK));
  const int32_t registered = loadHook();
  // Zero counts as failure too, not just negative values.
  if (registered < 1) {
    throw ModuleError(path + ": the module's load hook failed with status " +
                      std::to_string(registered));
  }
  return module;
}

std::string libraryFolder() {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink adds no terminator, so the path is built from the returned length. If it fails, the
  // folder stays relative to the working directory.
  const ssize_t length =
      readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  std::string directory = ".";
  if (length > 0) {
    const std::string executable(buffer.data(), static_cast<size_t>(length));
    const size_t slash = executable.rfind('/');
    if (slash != std::string::npos) directory = executable.substr(0, slash);
  }
  // An installed tree keeps the tool's own libraries apart from the
  // system's, in lib/sct; the build tree has them in lib.
  const std::string installed = directory + "/../lib/sct";
  struct stat status;
  // The filter library itself marks an installed tree: for /opt/bin/sct this tests
  // /opt/bin/../lib/sct/sctfilter.so, and without it the result is /opt/bin/../lib.
  if (stat((installed + "/sctfilter.so").c_str(), &status) == 0) {
    return installed;
  }
  return directory + "/../lib";
}

std::string FilterModule::defaultPath() {
  return libraryFolder() + "/sctfilter.so";
}

}  // namespace sct
