/*
 * Turns the kernel's replacement service into owning objects that throw on failure. A caller
 * writes through the stdio stream, and commit then flushes and closes it before the kernel puts
 * the file in place, so that buffered bytes are in the file by then. A replacement whose id is
 * still set when its object is destroyed is discarded. The failed step the kernel reports picks
 * the exception's type and text.
 */
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <optional>

#include "errors.h"
#include "unicode.h"

namespace sct {

namespace {

std::string reason(const HostReplacementFailure& failure,
                   const char* otherwise) {
  return failure.systemError != 0 ? strerror(failure.systemError) : otherwise;
}

[[noreturn]] void throwFailure(const std::string& path,
                               const HostReplacementFailure& failure) {
  switch (failure.step) {
    case HostReplacementStep::kExists:
      throw OutputExistsError(path);
    case HostReplacementStep::kWrite:
      throw FileError(path, "cannot write: " +
                                reason(failure, "a write did not arrive"));
    case HostReplacementStep::kSync:
      throw FileError(path, "cannot write it to the disk: " +
                                reason(failure, "unknown error"));
    case HostReplacementStep::kRename:
      throw FileError(path, "cannot put the new file in place: " +
                                reason(failure, "unknown error"));
    case HostReplacementStep::kAbandoned:
      throw FileError(path, "interrupted");
    case HostReplacementStep::kCreate:
    case HostReplacementStep::kNone:
      break;
  }
  throw FileError(path,
                  "cannot create: " + reason(failure, "unknown error"));
}

}  // namespace

Replacement::Replacement(std::string path) : path_(std::move(path)) {
  const std::optional<std::u16string> name = utf8ToUtf16(path_);
  if (!name) throw FileError(path_, "the file name holds a NUL byte");
  HostReplacementFailure failure;
  id_ = hostBeginReplacement(name->c_str(), &failure);
  if (id_ == 0) throwFailure(path_, failure);
}

Replacement::Replacement(std::string path, HostReplacementFailure* failure)
    : path_(std::move(path)) {
  const std::optional<std::u16string> name = utf8ToUtf16(path_);
  if (!name) {
    // A name that cannot be converted is reported as a failed creation with EINVAL; id_ stays 0,
    // so the destructor has nothing to discard.
    failure->step = HostReplacementStep::kCreate;
    failure->systemError = EINVAL;
    return;
  }
  id_ = hostBeginReplacement(name->c_str(), failure);
}

Replacement::~Replacement() {
  if (id_ != 0) hostDiscardReplacement(id_);
}

void Replacement::commit(bool replace) {
  const HostReplacementId id = id_;
  // Cleared before the call: the id is handed over whether or not the commit succeeds, so the
  // destructor will not discard it as well.
  id_ = 0;
  HostReplacementFailure failure;
  if (!hostCommitReplacement(id, replace, &failure)) {
    throwFailure(path_, failure);
  }
}

OutputFile::OutputFile(std::string destination)
    : replacement_(std::move(destination)) {
  // A descriptor of the stream's own: closing the stream leaves the
  // replacement's file open for the commit.
  const int descriptor =
      fcntl(static_cast<int>(hostReplacementNativeFile(replacement_.id())),
            F_DUPFD_CLOEXEC, 0);
  // fdopen does not truncate the file, even with "w". When this constructor throws, replacement_
  // is already built, so its destructor discards the new file.
  if (descriptor >= 0) stream_ = fdopen(descriptor, "w+b");
  if (stream_ == nullptr) {
    // Saved first, since close can change errno.
    const int error = errno;
    if (descriptor >= 0) close(descriptor);
    throw FileError(path(), std::string("cannot create: ") + strerror(error));
  }
}

OutputFile::~OutputFile() {
  if (stream_ != nullptr) fclose(stream_);
}

void OutputFile::commit(bool replace) {
  const bool written = fflush(stream_) == 0 && ferror(stream_) == 0;
  int error = errno;
  FILE* stream = stream_;
  // fclose ends the stream even when it fails, so the destructor must not see it again.
  stream_ = nullptr;
  const bool closed = fclose(stream) == 0;
  if (written && !closed) error = errno;
  if (!written || !closed) {
    // ferror can report an earlier failed write while errno holds 0, so EIO stands in.
    if (error == 0) error = EIO;
    throw FileError(path(), std::string("cannot write: ") + strerror(error));
  }
  replacement_.commit(replace);
}

}  // namespace sct
