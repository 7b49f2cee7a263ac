/*
 * Decides whether a path can be read at all, and lets one thread open an input once and read it
 * several times. Each OpenInput that opens its file becomes the head of a thread-local chain
 * linked through previous_, and points the host's routed open at its descriptor. tryOpenForReading
 * and inForce walk that chain from the innermost object outwards. The destructor puts back the
 * head and the route from previous_, so these objects must end in reverse order of construction,
 * on the thread that made them.
 */
#include "input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_counts.h"
#include "errors.h"
#include "host/kernel/host_services.h"
#include "unicode.h"

namespace sct {

std::optional<std::string> inputFileProblem(const std::string& path) {
  struct stat status;
  // stat follows symbolic links, so a link is judged by what it points to.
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

namespace {

// The input this thread reads now, if any.
thread_local const OpenInput* currentInput = nullptr;

}  // namespace

InputStream tryOpenForReading(const std::string& path) {
  for (const OpenInput* input = currentInput; input != nullptr;
       input = input->previous_) {
    if (input->file_ < 0 || input->path_ != path) continue;
    const int copy = fcntl(input->file_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) break;
    FILE* stream = fdopen(copy, "rb");
    // A duplicated descriptor shares its offset with the original, which an earlier reader may
    // have left at the end of the file.
    if (stream == nullptr || fseeko(stream, 0, SEEK_SET) != 0) {
      // Once fdopen succeeds the stream owns the descriptor, so just one of the two is closed.
      if (stream != nullptr) fclose(stream);
      else close(copy);
      break;
    }
    return InputStream(stream);
  }
  return InputStream(fopen(path.c_str(), "rb"));
}

InputStream openForReading(const std::string& path) {
  InputStream file = tryOpenForReading(path);
  if (!file)
    throw FileError(path, std::string("cannot open: ") + strerror(errno));
  return file;
}

OpenInput::OpenInput(const std::string& path)
    : path_(path), previous_(currentInput) {
  // Already open on this thread, by a caller that reads the same file.
  if (previous_ != nullptr && previous_->file_ >= 0 &&
      previous_->path_ == path) {
    // file_ stays -1, so this object's destructor leaves the outer one's route and descriptor
    // alone.
    return;
  }
  std::optional<std::u16string> name = utf8ToUtf16(path);
  if (!name) return;
  name_ = std::move(*name);
  file_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (file_ < 0) return;
  currentInput = this;
  hostRouteOpenToFile(name_.c_str(), file_);
}

OpenInput::OpenInput(const OpenInput* other) : previous_(currentInput) {
  if (other == nullptr || other->file_ < 0) return;
  path_ = other->path_;
  name_ = other->name_;
  file_ = fcntl(other->file_, F_DUPFD_CLOEXEC, 0);
  if (file_ < 0) return;
  currentInput = this;
  hostRouteOpenToFile(name_.c_str(), file_);
}

const OpenInput* OpenInput::inForce(const std::string& path) {
  for (const OpenInput* input = currentInput; input != nullptr;
       input = input->previous_) {
    if (input->file_ >= 0 && input->path_ == path) return input;
  }
  return nullptr;
}

OpenInput::~OpenInput() {
  if (file_ < 0) return;
  currentInput = previous_;
  // The route before this one, if any, is in force again.
  if (previous_ != nullptr && previous_->file_ >= 0) {
    hostRouteOpenToFile(previous_->name_.c_str(), previous_->file_);
  } else {
    hostEndRoutedOpen();
  }
  // Closed last, when the host no longer routes opens to this descriptor, whose number the system
  // may reuse.
  close(file_);
}

}  // namespace sct
