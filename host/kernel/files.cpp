// Files by handle: the handle table, read and write buffering and the
// sticky write error, above the platform's file access.
//
// Threads: the table is locked for every lookup, so different threads may
// open, use and close different handles at the same time. A handle belongs
// to one thread at a time; each file also has its own lock, so a caller that
// breaks that rule gets its calls in some order but never a torn buffer.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host/kernel.h"
#include "host/kernel/file_platform.h"
#include "host/kernel/host_services.h"
#include "host/kernel/replace_platform.h"

namespace host_kernel {
namespace {

// The system's reason for the last write that failed on this thread, for a
// host that must say why a save through a module came to nothing.
thread_local int lastWriteError = 0;

void noteWriteError() { lastWriteError = errno != 0 ? errno : EIO; }

// The filter writes its 2048-byte header one byte at a time; those writes
// gather here and reach the system in one call.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// The filter reads its header a field at a time and its data a plane line at
// a time; reads smaller than this are served from one system read ahead of
// them, larger ones go straight into the caller's memory. Small enough to
// stay in the processor's cache between the read and the copy.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

struct OpenFile {
  std::mutex mutex;
  platform::NativeFile native{};
  bool writable = false;
  bool closed = false;
  // Set by the first write that did not reach the file; from then on every
  // write and the close report failure, so that no loss goes unnoticed.
  bool writeFailed = false;
  // A create the host routed to a replacement (0: none), told at the close
  // whether every write arrived.
  HostReplacementId replacement = 0;
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t buffered = 0;
  // Bytes read from the system ahead of the caller: readAhead[readNext] up
  // to readAhead[readEnd] come next in the file, so the system's position is
  // readEnd - readNext bytes past the handle's. Written bytes and read-ahead
  // bytes are never held at the same time.
  std::unique_ptr<unsigned char[]> readAhead;
  std::size_t readNext = 0;
  std::size_t readEnd = 0;
  // The system said the file ends where its position is, and nothing has
  // moved it since: a read there delivers nothing without asking again. A
  // loader reading a file cut short asks for every missing line, and the
  // system would be asked as often.
  bool atEnd = false;

  std::size_t readAheadBytes() const { return readEnd - readNext; }

  // Hands the buffered bytes to the system. The bytes are dropped when that
  // fails: they cannot be written, and the handle now reports the failure.
  bool flush() {
    if (buffered == 0) return true;
    const bool written = platform::writeFile(native, buffer.get(), buffered);
    buffered = 0;
    if (!written) {
      noteWriteError();
      writeFailed = true;
    }
    return written;
  }

  // Gives the bytes read ahead back to the system, so that its position is
  // the handle's again. Fails, keeping them, when the file cannot seek.
  bool dropReadAhead() {
    const std::size_t ahead = readAheadBytes();
    if (ahead != 0 &&
        platform::seekFile(native, -static_cast<std::int64_t>(ahead),
                           platform::SeekOrigin::kCurrent) < 0) {
      return false;
    }
    readNext = 0;
    readEnd = 0;
    atEnd = false;
    return true;
  }

  // Reads `count` bytes for the caller: from the read-ahead first, then
  // straight from the system for a large rest, or through a refilled
  // read-ahead for a small one. Returns the bytes delivered (fewer only at
  // the end of the file or on an error), or -1 on an error before any.
  std::int64_t read(unsigned char* into, std::size_t count) {
    std::size_t done = std::min(count, readAheadBytes());
    if (done > 0) {
      std::memcpy(into, readAhead.get() + readNext, done);
      readNext += done;
    }
    if (done == count || atEnd) return static_cast<std::int64_t>(done);
    if (count - done >= kReadBufferBytes || !ensureReadAhead()) {
      const std::int64_t result =
          readAtLeast(into + done, count - done, count - done);
      if (result < 0) return done == 0 ? -1 : static_cast<std::int64_t>(done);
      return static_cast<std::int64_t>(done) + result;
    }
    // The read-ahead is empty here; it is refilled until the caller's rest
    // is there or the file ends.
    readNext = 0;
    readEnd = 0;
    const std::int64_t result =
        readAtLeast(readAhead.get(), count - done, kReadBufferBytes);
    if (result < 0 && done == 0) return -1;
    if (result > 0) readEnd = static_cast<std::size_t>(result);
    const std::size_t rest = std::min(count - done, readEnd);
    std::memcpy(into + done, readAhead.get(), rest);
    readNext = rest;
    return static_cast<std::int64_t>(done + rest);
  }

 private:
  // Reads into `into` until at least `minimum` bytes have arrived or the
  // file ends, taking no more than `capacity`: a file may deliver in pieces
  // (a pipe). Returns the bytes that arrived (fewer than `minimum` only at
  // the end of the file or when an error cuts the read short), or -1 when
  // an error comes before the first byte.
  std::int64_t readAtLeast(unsigned char* into, std::size_t minimum,
                           std::size_t capacity) {
    std::size_t arrived = 0;
    while (arrived < minimum) {
      const std::int64_t result =
          platform::readSome(native, into + arrived, capacity - arrived);
      if (result < 0) {
        if (arrived == 0) return -1;
        break;
      }
      if (result == 0) {  // end of file
        atEnd = true;
        break;
      }
      arrived += static_cast<std::size_t>(result);
    }
    return static_cast<std::int64_t>(arrived);
  }

  bool ensureReadAhead() {
    if (!readAhead) {
      readAhead.reset(new (std::nothrow) unsigned char[kReadBufferBytes]);
    }
    return readAhead != nullptr;
  }
};

// A handle is (generation << 16) | (slot + 1). The generation changes every
// time a slot is reused, so a handle that has been closed stays invalid
// after its slot holds another file; the value is never 0 or -1 and does not
// look like a descriptor.
constexpr std::uint32_t kSlotBits = 16;
constexpr std::uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr std::uint32_t kMaximumSlots = kSlotMask;    // slot + 1 fits the mask
constexpr std::uint32_t kMaximumGeneration = 0x7FFF;  // keeps handles positive

class HandleTable {
 public:
  FltHandle add(std::shared_ptr<OpenFile> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t slot;
    if (!freeSlots_.empty()) {
      slot = freeSlots_.back();
      freeSlots_.pop_back();
    } else {
      if (slots_.size() >= kMaximumSlots) return FLT_INVALID_HANDLE;
      // The free list gets its room now, so that remove() never allocates
      // and a close cannot fail half-way.
      freeSlots_.reserve(slots_.size() + 1);
      slots_.emplace_back();
      slot = static_cast<std::uint32_t>(slots_.size() - 1);
    }
    Slot& entry = slots_[slot];
    entry.generation = entry.generation % kMaximumGeneration + 1;
    entry.file = std::move(file);
    return static_cast<FltHandle>((entry.generation << kSlotBits) | (slot + 1));
  }

  std::shared_ptr<OpenFile> find(FltHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* entry = locate(handle);
    return entry ? entry->file : nullptr;
  }

  std::shared_ptr<OpenFile> remove(FltHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* entry = locate(handle);
    if (entry == nullptr) return nullptr;
    std::shared_ptr<OpenFile> file = std::move(entry->file);
    entry->file.reset();
    // Room for this push was reserved when the slot was made.
    freeSlots_.push_back(static_cast<std::uint32_t>(entry - slots_.data()));
    return file;
  }

  std::size_t openCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every slot is either holding a file or on the free list.
    return slots_.size() - freeSlots_.size();
  }

 private:
  struct Slot {
    std::shared_ptr<OpenFile> file;
    std::uint32_t generation = 0;
  };

  Slot* locate(FltHandle handle) {
    if (handle <= 0) return nullptr;
    const auto value = static_cast<std::uint32_t>(handle);
    const std::uint32_t slotPlusOne = value & kSlotMask;
    if (slotPlusOne == 0 || slotPlusOne > slots_.size()) return nullptr;
    Slot& entry = slots_[slotPlusOne - 1];
    if (!entry.file || entry.generation != (value >> kSlotBits)) {
      return nullptr;
    }
    return &entry;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> freeSlots_;
};

// Made on first use and never destroyed, so that a thread still closing a
// file while the process exits does not meet a destroyed table.
HandleTable& handles() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// Every open flag the host defines; anything else is refused rather than
// guessed at.
constexpr std::int32_t kKnownOpenFlags =
    HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE | HOST_OPEN_TRUNCATE;
constexpr std::int32_t kKnownPermissions =
    HOST_PERMISSION_WRITE | HOST_PERMISSION_READ;

// Each thread counts its own short reads: loads on other threads must not
// show in the count a host takes around its own load.
thread_local std::uint64_t shortReads = 0;

// Set by hostRefuseReadsOnThisThread; a plain value, like the count.
thread_local bool readsRefused = false;

std::int32_t countedRead(std::int32_t delivered, std::int32_t asked) {
  if (delivered < asked) ++shortReads;
  return delivered;
}

// hostRouteOpenToFile's name and file on this thread; plain values, which
// need nothing done when a thread ends (see replacement.cpp's routeId).
thread_local const char16_t* routedOpenName = nullptr;
thread_local std::intptr_t routedOpenFile = -1;

bool sameName(const char16_t* first, const char16_t* second) {
  for (; *first != 0 && *first == *second; ++first, ++second) {
  }
  return *first == *second;
}

// A duplicate of the routed file at its start, for a read-only open of its
// name; false for every other open.
bool openRoutedRead(const char16_t* fileName,
                    const platform::OpenRequest& request,
                    platform::NativeFile* file) {
  if (routedOpenName == nullptr || fileName == nullptr || request.writable ||
      request.create || !sameName(fileName, routedOpenName)) {
    return false;
  }
#if defined(_WIN32)
  const auto routed = reinterpret_cast<platform::NativeFile>(routedOpenFile);
#else
  const auto routed = static_cast<platform::NativeFile>(routedOpenFile);
#endif
  platform::NativeFile copy{};
  if (!platform::duplicateFile(routed, &copy)) return false;
  if (platform::seekFile(copy, 0, platform::SeekOrigin::kStart) != 0) {
    platform::closeFile(copy);
    return false;
  }
  *file = copy;
  return true;
}

}  // namespace
}  // namespace host_kernel

using host_kernel::countedRead;
using host_kernel::handles;
using host_kernel::OpenFile;

FLT_EXTERN_C HOST_KERNEL_API FltHandle FLT_CALL
hostOpen(const char16_t* fileName, int32_t openFlags, int32_t permission) {
  namespace platform = host_kernel::platform;
  if ((openFlags & ~host_kernel::kKnownOpenFlags) != 0) {
    return FLT_INVALID_HANDLE;
  }
  if ((permission & ~host_kernel::kKnownPermissions) != 0) {
    return FLT_INVALID_HANDLE;
  }
  platform::OpenRequest request;
  request.writable = (openFlags & HOST_OPEN_READ_WRITE) != 0;
  request.create = (openFlags & HOST_OPEN_CREATE) != 0;
  request.truncate = (openFlags & HOST_OPEN_TRUNCATE) != 0;
  // Either permission bit makes the new file writable: reading is implied.
  request.newFileWritable = permission != 0;
  // Emptying a file is a write; a read-only handle may not do it.
  if (request.truncate && !request.writable) return FLT_INVALID_HANDLE;

  std::shared_ptr<OpenFile> file;
  try {
    file = std::make_shared<OpenFile>();
  } catch (...) {
    return FLT_INVALID_HANDLE;
  }
  file->writable = request.writable;
  try {
    // Only the name's conversion can throw, and it comes before the open.
    const bool routed =
        request.create && request.writable &&
        host_kernel::openRoutedCreate(fileName, &file->native,
                                      &file->replacement);
    if (!routed &&
        !host_kernel::openRoutedRead(fileName, request, &file->native) &&
        !platform::openFile(fileName, request, &file->native)) {
      return FLT_INVALID_HANDLE;
    }
  } catch (...) {
    return FLT_INVALID_HANDLE;
  }
  FltHandle handle = FLT_INVALID_HANDLE;
  try {
    handle = handles().add(file);
  } catch (...) {
    handle = FLT_INVALID_HANDLE;
  }
  if (handle == FLT_INVALID_HANDLE) {
    platform::closeFile(file->native);
    if (file->replacement != 0) {
      host_kernel::noteRoutedClose(file->replacement, false);
    }
  }
  return handle;
}

FLT_EXTERN_C HOST_KERNEL_API int32_t FLT_CALL hostClose(FltHandle file) {
  try {
    std::shared_ptr<OpenFile> open = handles().remove(file);
    if (!open) return -1;
    std::lock_guard<std::mutex> lock(open->mutex);
    const bool flushed = open->flush();
    const bool closed = host_kernel::platform::closeFile(open->native);
    open->closed = true;
    const bool allWritten = flushed && closed && !open->writeFailed;
    if (open->replacement != 0) {
      host_kernel::noteRoutedClose(open->replacement, allWritten);
    }
    return allWritten ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

FLT_EXTERN_C HOST_KERNEL_API int32_t FLT_CALL hostRead(FltHandle file,
                                                       void* buffer,
                                                       int32_t byteCount) {
  if (host_kernel::readsRefused) return -1;
  try {
    std::shared_ptr<OpenFile> open = handles().find(file);
    if (!open) return countedRead(-1, byteCount);
    std::lock_guard<std::mutex> lock(open->mutex);
    if (open->closed || byteCount < 0) return countedRead(-1, byteCount);
    if (byteCount == 0) return 0;
    if (buffer == nullptr) return countedRead(-1, byteCount);
    // Buffered bytes come first in the file: they must be there before the
    // read, and the read must start after them.
    if (!open->flush()) return countedRead(-1, byteCount);
    const std::int64_t result = open->read(static_cast<unsigned char*>(buffer),
                                           static_cast<std::size_t>(byteCount));
    return countedRead(static_cast<int32_t>(result), byteCount);
  } catch (...) {
    return countedRead(-1, byteCount);
  }
}

FLT_EXTERN_C HOST_KERNEL_API int32_t FLT_CALL hostWrite(FltHandle file,
                                                        const void* buffer,
                                                        int32_t byteCount) {
  try {
    std::shared_ptr<OpenFile> open = handles().find(file);
    if (!open) return -1;
    std::lock_guard<std::mutex> lock(open->mutex);
    if (open->closed || open->writeFailed) return -1;
    // A write that is refused outright is a loss like any other: the close
    // reports it too.
    if (!open->writable || byteCount < 0 ||
        (byteCount > 0 && buffer == nullptr)) {
      open->writeFailed = true;
      return -1;
    }
    if (byteCount == 0) return 0;
    // The write belongs where the caller is, not where the read-ahead has
    // taken the system. A file that cannot seek has no such place.
    if (!open->dropReadAhead()) open->readNext = open->readEnd = 0;
    open->atEnd = false;
    const auto count = static_cast<std::size_t>(byteCount);
    const auto* bytes = static_cast<const unsigned char*>(buffer);

    if (count >= host_kernel::kWriteBufferBytes) {
      // Large writes gain nothing from a copy.
      if (!open->flush()) return -1;
      if (!host_kernel::platform::writeFile(open->native, bytes, count)) {
        host_kernel::noteWriteError();
        open->writeFailed = true;
        return -1;
      }
      return byteCount;
    }
    if (!open->buffer) {
      open->buffer.reset(
          new (std::nothrow) unsigned char[host_kernel::kWriteBufferBytes]);
      if (!open->buffer) {
        open->writeFailed = true;
        return -1;
      }
    }
    if (open->buffered + count > host_kernel::kWriteBufferBytes &&
        !open->flush()) {
      return -1;
    }
    std::memcpy(open->buffer.get() + open->buffered, bytes, count);
    open->buffered += count;
    return byteCount;
  } catch (...) {
    return -1;
  }
}

FLT_EXTERN_C HOST_KERNEL_API int64_t FLT_CALL hostSeek(FltHandle file,
                                                       int64_t offset,
                                                       int32_t origin) {
  namespace platform = host_kernel::platform;
  platform::SeekOrigin where;
  switch (origin) {
    case HOST_SEEK_SET:
      where = platform::SeekOrigin::kStart;
      break;
    case HOST_SEEK_CURRENT:
      where = platform::SeekOrigin::kCurrent;
      break;
    case HOST_SEEK_END:
      where = platform::SeekOrigin::kEnd;
      break;
    default:
      return -1;
  }
  try {
    std::shared_ptr<OpenFile> open = handles().find(file);
    if (!open) return -1;
    std::lock_guard<std::mutex> lock(open->mutex);
    if (open->closed) return -1;
    // The system's position is known only once the buffer has been written;
    // a position past bytes that never arrived would be a lie.
    if (!open->flush()) return -1;
    const std::int64_t ahead =
        static_cast<std::int64_t>(open->readAheadBytes());
    if (ahead == 0) {
      open->atEnd = false;
      return platform::seekFile(open->native, offset, where);
    }
    // Read ahead: the handle's position is `ahead` bytes before the
    // system's. A seek that stays inside the bytes read ahead moves only
    // within them; any other gives them back first.
    const std::int64_t systemPosition =
        platform::seekFile(open->native, 0, platform::SeekOrigin::kCurrent);
    if (systemPosition < 0) return -1;
    const std::int64_t position = systemPosition - ahead;
    const std::int64_t bufferStart =
        position - static_cast<std::int64_t>(open->readNext);
    std::int64_t target = -1;
    // An offset that leaves them is not added: the sum could overflow.
    if (where == platform::SeekOrigin::kCurrent && offset <= ahead &&
        offset >= -static_cast<std::int64_t>(open->readNext)) {
      target = position + offset;
    }
    if (where == platform::SeekOrigin::kStart) target = offset;
    if (target >= bufferStart && target <= systemPosition &&
        where != platform::SeekOrigin::kEnd) {
      open->readNext = static_cast<std::size_t>(target - bufferStart);
      return target;
    }
    if (!open->dropReadAhead()) return -1;
    open->atEnd = false;
    return platform::seekFile(open->native, offset, where);
  } catch (...) {
    return -1;
  }
}

void hostRouteOpenToFile(const char16_t* fileName, std::intptr_t file) {
  host_kernel::routedOpenName = fileName;
  host_kernel::routedOpenFile = file;
}

void hostEndRoutedOpen() {
  host_kernel::routedOpenName = nullptr;
  host_kernel::routedOpenFile = -1;
}

std::uint64_t hostShortReadsOnThisThread() { return host_kernel::shortReads; }

void hostRefuseReadsOnThisThread(bool refuse) {
  host_kernel::readsRefused = refuse;
}

int hostLastWriteErrorOnThisThread() { return host_kernel::lastWriteError; }

std::size_t hostOpenFileCount() {
  try {
    return handles().openCount();
  } catch (...) {
    return 0;
  }
}
