// How the host side of the tool reports a failure: an exception that names
// the file concerned and says what is wrong with it, ready to be printed as
// "sct: photo.sct: not a valid SCT header (FLT_ERR_INVALID_FORMAT, -9)".
#ifndef LIBSCT_ERRORS_H
#define LIBSCT_ERRORS_H

#include <stdint.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "unicode.h"

namespace sct {

class FileError : public std::runtime_error {
 public:
  FileError(std::string path, const std::string& problem,
            std::optional<int32_t> filterStatus = std::nullopt)
      : std::runtime_error(printableName(path) + ": " + problem),
        path_(std::move(path)),
        problem_(problem),
        filterStatus_(filterStatus) {}

  // The name as given; what() shows it as printableName does.
  const std::string& path() const { return path_; }
  // The message without the path.
  const std::string& problem() const { return problem_; }
  // The status an entry point returned, when the failure came from one.
  std::optional<int32_t> filterStatus() const { return filterStatus_; }

 private:
  std::string path_;
  std::string problem_;
  std::optional<int32_t> filterStatus_;
};

// An output that already exists and was to be kept (--no-clobber): the
// conversion was skipped rather than failed.
class OutputExistsError : public FileError {
 public:
  explicit OutputExistsError(std::string path)
      : FileError(std::move(path), "exists; not overwritten (--no-clobber)") {}
};

// The filter module itself is unusable: nothing can be converted.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sct

#endif
