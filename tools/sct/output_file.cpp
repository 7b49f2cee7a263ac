/*
 * Data goes to a uniquely named hidden file in the target's own directory, so putting it in place
 * is a rename, not a copy. The constructor creates that file, callers write through the stream,
 * and commit moves the result to its final name. A non-null stream_ means the temporary file is
 * still pending; commit clears it and from there removes the file itself on failure, so the
 * destructor has nothing left to undo. commit may run only once, and the stream is gone
 * afterwards.
 */
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "errors.h"

namespace sct {

namespace {

// Distinguishes the temporary files of one process's conversions, which may
// run at the same time.
std::atomic<unsigned> temporaryCounter{0};

// For out/a.png in process 1234 the first name is out/.a.png.part-1234-0.
std::string temporaryNameFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  return directory + "." + base + ".part-" + std::to_string(getpid()) + "-" +
         std::to_string(temporaryCounter.fetch_add(1));
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporaryPath_ = temporaryNameFor(path_);
    // 0666 less the umask, as for any file a program creates.
    const int descriptor = open(temporaryPath_.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
      stream_ = fdopen(descriptor, "w+b");
      // A constructor that throws never reaches the destructor, so the descriptor and file are
      // cleaned up here. errno is saved first because close and unlink may change it.
      if (stream_ == nullptr) {
        const int error = errno;
        close(descriptor);
        unlink(temporaryPath_.c_str());
        throw FileError(path_,
                        std::string("cannot create: ") + strerror(error));
      }
      return;
    }
    if (errno != EEXIST) {
      throw FileError(path_, std::string("cannot create: ") + strerror(errno));
    }
  }
  throw FileError(path_, "cannot create a temporary file beside it");
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (stream_ != nullptr) {
    fclose(stream_);
    stream_ = nullptr;
    unlink(temporaryPath_.c_str());
  }
}

namespace {

// Moves `from` to `to` unless `to` exists. renameat2 decides that in one
// step; where the file system cannot, a hard link does the same.
int renameWithoutReplacing(const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only these errors mean the flag or call is unsupported and fall through to link, which itself
  // fails with EEXIST when the target exists.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

}  // namespace

void OutputFile::commit(bool replace) {
  const bool written = fflush(stream_) == 0 && ferror(stream_) == 0;
  int error = errno;
  FILE* stream = stream_;
  stream_ = nullptr;
  const bool closed = fclose(stream) == 0;
  if (written && !closed) error = errno;
  if (!written || !closed) {
    if (error == 0) error = EIO;
    unlink(temporaryPath_.c_str());
    throw FileError(path_, std::string("cannot write: ") + strerror(error));
  }
  const int moved =
      replace ? rename(temporaryPath_.c_str(), path_.c_str())
              : renameWithoutReplacing(temporaryPath_.c_str(), path_.c_str());
  if (moved != 0) {
    error = errno;
    unlink(temporaryPath_.c_str());
    if (error == EEXIST && !replace) throw OutputExistsError(path_);
    throw FileError(path_, std::string("cannot create: ") + strerror(error));
  }
}

}  // namespace sct
