// The kernel's one door to the operating system's files.
//
// Everything above this interface (the handle table, write buffering, the
// sticky write error) is the same on every platform. Below it sits one file
// per platform: file_posix.cpp, and file_win32.cpp, which hands the UTF-16
// name to CreateFileW as it comes.
#ifndef HOST_KERNEL_FILE_PLATFORM_H
#define HOST_KERNEL_FILE_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace host_kernel {
namespace platform {

#if defined(_WIN32)
using NativeFile = void*;  // a HANDLE
#else
using NativeFile = int;  // a file descriptor
#endif

struct OpenRequest {
  bool writable = false;  // reading is always allowed
  bool create = false;    // create the file when it is absent
  bool truncate = false;  // empty an existing file
  // Mode of a file that the open creates: readable always, writable when set.
  bool newFileWritable = false;
};

enum class SeekOrigin { kStart, kCurrent, kEnd };

// Opens a file by its NUL-terminated UTF-16 name. Returns false, with
// nothing left open, for a name that is not a valid path (null, empty, an
// unpaired surrogate), a directory, or a file that cannot be opened as asked.
bool openFile(const char16_t* name, const OpenRequest& request,
              NativeFile* file);

// One transfer of at most `byteCount` bytes, riding over interrupted calls:
// the bytes that arrived (0 at the end of the file), or -1 on an error. A
// pipe gives what it holds rather than waiting for the whole count.
std::int64_t readSome(NativeFile file, void* buffer, std::size_t byteCount);

// Writes all `byteCount` bytes, riding over interrupted and partial
// transfers. Returns false when the system would not take them all.
bool writeFile(NativeFile file, const void* data, std::size_t byteCount);

// Moves the file position. Returns the new position, or -1.
std::int64_t seekFile(NativeFile file, std::int64_t offset, SeekOrigin origin);

// Releases the file. Returns false when the system reports that data may
// not have reached the file; the file is released either way.
bool closeFile(NativeFile file);

}  // namespace platform
}  // namespace host_kernel

#endif
