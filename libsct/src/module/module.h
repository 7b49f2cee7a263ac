// The filter module as a host sees it: a shared library found by path, its
// three entry points looked up by name, and its load hook called once.
#ifndef LIBSCT_MODULE_H
#define LIBSCT_MODULE_H

#include <memory>
#include <string>

#include "host/filter.h"

namespace sct {

// Where the module and the tool's format library live: ../lib/sct beside
// the running executable in an installed tree, ../lib in the build tree.
std::string libraryFolder();

class FilterModule {
 public:
  // Loads the module at `path` and calls its load hook. Throws ModuleError
  // naming the path when the library cannot be loaded, an export is
  // missing, or the hook refuses.
  static std::unique_ptr<FilterModule> open(const std::string& path);

  // libraryFolder()/sctfilter.so
  static std::string defaultPath();

  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;
  ~FilterModule();

  const std::string& path() const { return path_; }
  int32_t info(FltInfoRequest* request) const { return info_(request); }
  int32_t load(FltLoadRequest* request) const { return load_(request); }
  int32_t save(FltSaveRequest* request) const { return save_(request); }

 private:
  FilterModule(std::string path, void* library);

  std::string path_;
  void* library_;
  FltInfoEntry info_ = nullptr;
  FltLoadEntry load_ = nullptr;
  FltSaveEntry save_ = nullptr;
};

}  // namespace sct

#endif
