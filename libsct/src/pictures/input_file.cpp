#include "input_file.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "byte_counts.h"
#include "errors.h"

namespace sct {

std::optional<std::string> inputFileProblem(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    return std::string("cannot open: ") + strerror(errno);
  }
  if (S_ISDIR(status.st_mode)) return std::string("is a directory");
  if (!S_ISREG(status.st_mode)) return std::string("not a regular file");
  return std::nullopt;
}

void requireInputFile(const std::string& path) {
  if (std::optional<std::string> problem = inputFileProblem(path)) {
    throw FileError(path, *problem);
  }
}

const char* const kEmptyFile = "is empty";

std::string endsAfterText(uint64_t fileBytes) {
  return "truncated: the file ends after " + groupedNumber(fileBytes) +
         (fileBytes == 1 ? " byte" : " bytes");
}

InputStream openForReading(const std::string& path) {
  InputStream file(fopen(path.c_str(), "rb"));
  if (!file)
    throw FileError(path, std::string("cannot open: ") + strerror(errno));
  return file;
}

}  // namespace sct
