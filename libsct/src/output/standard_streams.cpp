/*
 * Lets code that opens files by name work with standard input and output, by way of temporary
 * files. Input is copied whole in the constructor and can then be opened through its /proc path
 * for as long as the object lives. For output the writer fills path() first, and copyOut then
 * sends that file on and deletes it. Both directions share one copy loop, which tells whether
 * reading or writing failed so that the message can name the right side.
 */
#include "standard_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "errors.h"

namespace sct {

const char* const kStandardInputName = "standard input";
const char* const kStandardOutputName = "standard output";

namespace {

std::string temporaryDirectory() {
  const char* directory = getenv("TMPDIR");
  return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

std::string systemError(int error) { return strerror(error); }

// Writes all `count` bytes, through interruptions and short writes.
bool writeAll(int descriptor, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t written = write(descriptor, data, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only a part: if 300 of 1000 bytes go, the next call starts at byte 300 with
    // 700 left.
    data += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// Copies `from` to its end into `to`. Returns 0, or the errno of the
// failure with *readFailed telling which side it was.
int copyDescriptor(int from, int to, bool* readFailed) {
  std::vector<char> buffer(size_t{1} << 20);
  for (;;) {
    const ssize_t count = read(from, buffer.data(), buffer.size());
    if (count == 0) return 0;
    if (count < 0) {
      if (errno == EINTR) continue;
      *readFailed = true;
      return errno;
    }
    if (!writeAll(to, buffer.data(), static_cast<size_t>(count))) {
      *readFailed = false;
      return errno;
    }
  }
}

// An unlinked file in the temporary folder, open for reading and writing.
int unnamedFile() {
  const std::string directory = temporaryDirectory();
#ifdef O_TMPFILE
  // Such a file has no name from the start; a failure here, whatever its cause, leads to the named
  // file below.
  const int descriptor =
      open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor >= 0) return descriptor;
#endif
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string name = directory + "/sct-input-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  // mkostemp has replaced the X's in name, so this removes the file just made; the open descriptor
  // keeps its contents alive.
  if (named >= 0) unlink(name.c_str());
  return named;
}

}  // namespace

SpooledInput::SpooledInput() {
  if (isatty(STDIN_FILENO) != 0) {
    throw FileError(kStandardInputName,
                    "is a terminal; pipe a picture in or name a file");
  }
  descriptor_ = unnamedFile();
  if (descriptor_ < 0) {
    throw FileError(kStandardInputName, "cannot make a temporary copy in " +
                                            temporaryDirectory() + ": " +
                                            systemError(errno));
  }
  bool readFailed = false;
  const int error = copyDescriptor(STDIN_FILENO, descriptor_, &readFailed);
  if (error != 0) {
    // A constructor that throws gets no destructor call, so the descriptor is closed here.
    close(descriptor_);
    throw FileError(kStandardInputName,
                    readFailed ? "cannot read: " + systemError(error)
                               : "cannot copy it to " + temporaryDirectory() +
                                     ": " + systemError(error));
  }
  // Opening this path starts at offset 0, although descriptor_ itself stands at the end after the
  // copy.
  path_ = "/proc/self/fd/" + std::to_string(descriptor_);
}

SpooledInput::~SpooledInput() { close(descriptor_); }

StandardOutput::StandardOutput(const std::string& extension) {
  std::string directory = temporaryDirectory() + "/sct-output-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) {
    throw FileError(kStandardOutputName, "cannot make a temporary folder in " +
                                             temporaryDirectory() + ": " +
                                             systemError(errno));
  }
  directory_ = directory;
  path_ = directory_ + "/standard-output" + extension;
  // The file comes before its folder, as rmdir takes only an empty one.
  removedOnInterrupt_.emplace(std::vector<std::string>{path_, directory_});
}

StandardOutput::~StandardOutput() {
  // Whatever a failed writer left; the folder is private to this run.
  unlink(path_.c_str());
  // After copyOut both names are gone already and these two calls just fail.
  rmdir(directory_.c_str());
}

void StandardOutput::copyOut() {
  // Opened before the unlink below: the descriptor keeps the data readable once the name is gone.
  const int descriptor = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    throw FileError(kStandardOutputName,
                    "the written picture is gone: " + systemError(errno));
  }
  // Nothing is left behind once the copy starts, however it ends.
  unlink(path_.c_str());
  rmdir(directory_.c_str());
  bool readFailed = false;
  const int error = copyDescriptor(descriptor, STDOUT_FILENO, &readFailed);
  close(descriptor);
  if (error != 0) {
    throw FileError(
        kStandardOutputName,
        (readFailed ? "cannot read the written picture: " : "cannot write: ") +
            systemError(error));
  }
}

}  // namespace sct
