// POSIX file access. Built with _FILE_OFFSET_BITS=64 so that off_t and
// lseek are 64-bit on 32-bit systems too.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "host/kernel/file_platform.h"
#include "host/kernel/utf16.h"

static_assert(sizeof(off_t) == 8, "file positions beyond 2 GiB need 64 bits");

namespace host_kernel {
namespace platform {
namespace {

// Longest UTF-16 name accepted; the system's own limit is lower still.
constexpr std::size_t kMaximumNameUnits = 32767;

// A single read or write moves at most this much, so that the count always
// fits ssize_t.
constexpr std::size_t kMaximumTransfer = 1u << 30;

}  // namespace

bool openFile(const char16_t* name, const OpenRequest& request,
              NativeFile* file) {
  std::string path;
  if (!utf16ToUtf8(name, kMaximumNameUnits, Utf16Policy::kFileName, &path)) {
    return false;
  }
  if (path.empty()) return false;

  int flags = (request.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  if (request.create) flags |= O_CREAT;
  if (request.truncate) flags |= O_TRUNC;
  // The umask still applies, as it does to every file a program creates.
  const mode_t mode = request.newFileWritable ? 0666 : 0444;

  int descriptor;
  do {
    descriptor = ::open(path.c_str(), flags, mode);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return false;

  // A directory opens for reading on POSIX but holds no bytes to read.
  struct stat status;
  if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
    ::close(descriptor);
    return false;
  }
  *file = descriptor;
  return true;
}

std::int64_t readSome(NativeFile file, void* buffer, std::size_t byteCount) {
  if (byteCount > kMaximumTransfer) byteCount = kMaximumTransfer;
  for (;;) {
    const ssize_t result = ::read(file, buffer, byteCount);
    if (result >= 0) return static_cast<std::int64_t>(result);
    if (errno != EINTR) return -1;
  }
}

bool writeFile(NativeFile file, const void* data, std::size_t byteCount) {
  const auto* cursor = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < byteCount) {
    std::size_t chunk = byteCount - done;
    if (chunk > kMaximumTransfer) chunk = kMaximumTransfer;
    const ssize_t result = ::write(file, cursor + done, chunk);
    if (result < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing would loop for ever.
    if (result == 0) return false;
    done += static_cast<std::size_t>(result);
  }
  return true;
}

std::int64_t seekFile(NativeFile file, std::int64_t offset, SeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == SeekOrigin::kCurrent) whence = SEEK_CUR;
  if (origin == SeekOrigin::kEnd) whence = SEEK_END;
  const off_t position = ::lseek(file, static_cast<off_t>(offset), whence);
  if (position < 0) return -1;
  return static_cast<std::int64_t>(position);
}

bool closeFile(NativeFile file) {
  // On Linux the descriptor is gone even when close reports EINTR, so it is
  // never retried; an interrupted close is not a lost write.
  if (::close(file) == 0) return true;
  return errno == EINTR;
}

}  // namespace platform
}  // namespace host_kernel
