// Win32 file access. Names are UTF-16 on both sides of this file, so they go
// to CreateFileW as they come; positions are 64-bit through SetFilePointerEx.
// Win32 transfers are not interrupted by signals, so nothing here retries an
// interrupted call; a partial transfer is carried on like on every platform.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "host/kernel/file_platform.h"
#include "host/kernel/utf16.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t),
              "Win32 wide strings are UTF-16 code units");

namespace host_kernel {
namespace platform {
namespace {

// Longest name accepted: the longest path that Win32 accepts at all.
constexpr std::size_t kMaximumNameUnits = 32767;

// A single ReadFile or WriteFile moves at most this much; the DWORD count
// would hold more, but a smaller piece keeps every call well inside it.
constexpr std::size_t kMaximumTransfer = 1u << 30;

// The host's flags in Win32 terms. No host flag asks for a file that must
// not exist yet, so CREATE_NEW has no place here. Creating and emptying
// together opens with OPEN_ALWAYS and empties an existing file afterwards:
// CREATE_ALWAYS would also hand an existing file the attributes meant for a
// new one, where the host's permission concerns new files only.
DWORD creationDisposition(const OpenRequest& request) {
  if (request.create) return OPEN_ALWAYS;
  if (request.truncate) return TRUNCATE_EXISTING;
  return OPEN_EXISTING;
}

}  // namespace

bool openFile(const char16_t* name, const OpenRequest& request,
              NativeFile* file) {
  // A name must mean exactly one path: an unpaired surrogate is refused,
  // although the file system would take it. Windows names are UTF-16
  // already, so none of them needs the lone U+DC80 to U+DCFF that POSIX
  // systems take as a name's bytes that are not UTF-8.
  if (name == nullptr || name[0] == 0 ||
      !isWellFormedUtf16(name, kMaximumNameUnits)) {
    return false;
  }

  const DWORD access = GENERIC_READ | (request.writable ? GENERIC_WRITE : 0);
  // Other openers may read, write, rename and delete the file meanwhile, as
  // on POSIX systems.
  const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // The attribute applies to a file that the open creates; the handle itself
  // keeps the access asked for.
  const DWORD attributes =
      request.newFileWritable ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // No security attributes: the handle is not inherited by child processes.
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
  const HANDLE handle =
      CreateFileW(reinterpret_cast<const wchar_t*>(name), access, sharing,
                  nullptr, creationDisposition(request), attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (request.create && request.truncate &&
      GetLastError() == ERROR_ALREADY_EXISTS && !SetEndOfFile(handle)) {
    CloseHandle(handle);
    return false;
  }
  *file = handle;
  return true;
}

std::int64_t readSome(NativeFile file, void* buffer, std::size_t byteCount) {
  if (byteCount > kMaximumTransfer) byteCount = kMaximumTransfer;
  DWORD transferred = 0;
  if (!ReadFile(file, buffer, static_cast<DWORD>(byteCount), &transferred,
                nullptr)) {
    // A pipe whose writer has gone is at its end, not broken.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<std::int64_t>(transferred);
}

bool writeFile(NativeFile file, const void* data, std::size_t byteCount) {
  const auto* cursor = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < byteCount) {
    std::size_t chunk = byteCount - done;
    if (chunk > kMaximumTransfer) chunk = kMaximumTransfer;
    DWORD transferred = 0;
    if (!WriteFile(file, cursor + done, static_cast<DWORD>(chunk), &transferred,
                   nullptr)) {
      return false;
    }
    // A write that takes nothing would loop for ever.
    if (transferred == 0) return false;
    done += transferred;
  }
  return true;
}

std::int64_t seekFile(NativeFile file, std::int64_t offset, SeekOrigin origin) {
  DWORD method = FILE_BEGIN;
  if (origin == SeekOrigin::kCurrent) method = FILE_CURRENT;
  if (origin == SeekOrigin::kEnd) method = FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  // A position before the start fails and leaves the position where it was.
  if (!SetFilePointerEx(file, distance, &position, method)) return -1;
  return static_cast<std::int64_t>(position.QuadPart);
}

bool closeFile(NativeFile file) { return CloseHandle(file) != 0; }

}  // namespace platform
}  // namespace host_kernel
