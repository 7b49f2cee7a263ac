#include "module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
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

FilterModule::~FilterModule() { dlclose(library_); }

std::unique_ptr<FilterModule> FilterModule::open(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    throw ModuleError("cannot load the filter module " + path + ": " +
                      (reason != nullptr ? reason : "unknown error"));
  }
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
  if (registered < 1) {
    throw ModuleError(path + ": the module's load hook failed with status " +
                      std::to_string(registered));
  }
  return module;
}

std::string libraryFolder() {
  // The folder of the object this code is linked into: the sct executable
  // in bin/, or libsct in lib/ when a program uses the library. The
  // loader names a library by the path it loaded; the main program only
  // by how it was started, so that one is asked of the system.
  static const char anchor = 0;  // an address inside this object
  std::string object;
  Dl_info self;
  struct link_map* map = nullptr;
  if (dladdr1(&anchor, &self,
              reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    object = map->l_name;
  } else {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length =
        readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length > 0) object.assign(buffer.data(), static_cast<size_t>(length));
  }
  const size_t slash = object.rfind('/');
  const std::string directory =
      slash != std::string::npos ? object.substr(0, slash) : ".";
  // An installed tree keeps the tool's own libraries apart from the
  // system's, in lib/sct; the build tree has them in lib.
  struct stat status;
  for (const char* candidate : {"/sct", "/../lib/sct", "/../lib", ""}) {
    const std::string folder = directory + candidate;
    if (stat((folder + "/sctfilter.so").c_str(), &status) == 0) return folder;
  }
  return directory + "/../lib";
}

std::string FilterModule::defaultPath() {
  return libraryFolder() + "/sctfilter.so";
}

}  // namespace sct
