// The checks every input gets before a reader or the module sees it.
#ifndef LIBSCT_INPUT_FILE_H
#define LIBSCT_INPUT_FILE_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <optional>
#include <string>

namespace sct {

// Why `path` cannot be read as a picture, or nothing when it can be tried:
// "cannot open: No such file or directory", "is a directory", "not a
// regular file" (a FIFO or a device could block forever or never end).
std::optional<std::string> inputFileProblem(const std::string& path);

// Throws FileError with inputFileProblem's answer.
void requireInputFile(const std::string& path);

// What a reader says of a file without a single byte, whatever its format.
extern const char* const kEmptyFile;  // "is empty"

// What a reader says of a file that ends before its format says it may:
// "truncated: the file ends after 1,234 bytes", to which the reader adds
// where that is in the format's terms.
std::string endsAfterText(uint64_t fileBytes);

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using InputStream = std::unique_ptr<FILE, FileCloser>;

// `path` opened for binary reading; throws FileError
// "cannot open: <reason>" when it cannot be.
InputStream openForReading(const std::string& path);
// The same, or null (errno set) when it cannot be opened.
InputStream tryOpenForReading(const std::string& path);

// The input a conversion reads, opened once. While the object lives, the
// filter module's opens of `path` on this thread (the probe's, the
// load's, through the kernel's hostRouteOpenToFile) and openForReading and
// tryOpenForReading of `path` get that one open file, at its start,
// instead of opening the name again. Where the file cannot be opened,
// every open goes its own way and says why itself. Within another
// OpenInput of the same path on the thread, it is that one.
class OpenInput {
 public:
  explicit OpenInput(const std::string& path);
  // For a thread that reads the input on behalf of `other`'s thread (which
  // keeps `other` alive meanwhile): this thread's opens of other's path get
  // other's file too, a duplicate at its start, rather than whatever the
  // name holds by then. Null, or an input that could not be opened, routes
  // nothing.
  explicit OpenInput(const OpenInput* other);
  // The OpenInput of `path` in force on the calling thread, or null.
  static const OpenInput* inForce(const std::string& path);
  OpenInput(const OpenInput&) = delete;
  OpenInput& operator=(const OpenInput&) = delete;
  ~OpenInput();

 private:
  friend InputStream tryOpenForReading(const std::string& path);
  std::string path_;
  std::u16string name_;  // as the module names it
  int file_ = -1;
  const OpenInput* previous_ = nullptr;  // the thread's route before this one
};

}  // namespace sct

#endif
