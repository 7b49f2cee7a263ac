// Host services of the kernel: what the host itself asks of the kernel, on
// top of the boundary calls in host/kernel.h. Filters never call these, and
// this header is C++ (the host side uses the language): the tool, the tests
// and the benchmarks include it.
//
// Memory the kernel tracks comes in two kinds, kept apart:
// - filter blocks, from hostAlloc: each remembers its size, flags, source
//   line and source file, and one still live at the end of a call is a leak;
// - pixel memory, from hostInitBitmap: it belongs to the host's bitmap, is
//   released by hostReleaseBitmap and is never counted as a leak.
//
// Threads: every function here may be called from any thread at any time.
// A bitmap, like a file handle, is used by one thread at a time.
#ifndef HOST_KERNEL_HOST_SERVICES_H
#define HOST_KERNEL_HOST_SERVICES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/kernel.h"

// A filter block that has not been freed.
struct HostLiveBlock {
  std::uintptr_t address = 0;
  std::uint64_t byteCount = 0;
  std::int32_t flags = 0;
  std::int32_t sourceLine = 0;
  std::string sourceFile;      // the caller's UTF-16 tag as UTF-8
  std::uint64_t sequence = 0;  // 1 for the process's first hostAlloc, and so on
};

// A hostFree that was refused: a null pointer, a block the kernel never
// handed out, or one already freed. The block is left alone.
struct HostBadFree {
  std::uintptr_t address = 0;
  std::int32_t sourceLine = 0;
  std::string sourceFile;
};

struct HostMemoryStatistics {
  std::uint64_t liveBlocks = 0;  // filter blocks not yet freed
  std::uint64_t liveBytes = 0;
  std::uint64_t peakBytes = 0;    // most liveBytes seen since start or reset
  std::uint64_t allocations = 0;  // successful hostAlloc calls
  std::uint64_t failedAllocations = 0;  // hostAlloc calls that returned null
  std::uint64_t badFrees = 0;
  std::uint64_t bitmapBlocks = 0;  // bitmaps holding pixel memory
  std::uint64_t bitmapBytes = 0;
};

HOST_KERNEL_API HostMemoryStatistics hostMemoryStatistics();
HOST_KERNEL_API std::size_t hostLiveBlockCount();
// In the order they were allocated.
HOST_KERNEL_API std::vector<HostLiveBlock> hostLiveBlocks();
// The first bad frees in the order they happened (all of them are counted in
// HostMemoryStatistics.badFrees; only the first 64 are kept in detail).
HOST_KERNEL_API std::vector<HostBadFree> hostBadFrees();
// Starts a new peak from the bytes live now, to measure one operation.
HOST_KERNEL_API void hostResetPeakBytes();
// True when no filter block is live and no free was ever refused.
HOST_KERNEL_API bool hostMemoryIsClean();
// A readable account of the live blocks and the bad frees, one per line.
HOST_KERNEL_API std::string hostMemoryReport();
HOST_KERNEL_API void hostPrintMemoryReport(std::FILE* stream);

// Releases the pixel memory that hostInitBitmap gave the bitmap and leaves
// the bitmap empty (no pixels, size and depth 0), as a failed
// hostInitBitmap does. Returns false, changing nothing, when the bitmap
// holds no pixel memory of the kernel's.
HOST_KERNEL_API bool hostReleaseBitmap(FltBitmap* bitmap);

// Rows that come from elsewhere than pixel memory: a bitmap descriptor
// without pixels whose rows a reader produces as they are asked for, so
// that a writer that fetches them with hostGetBitmapRow saves a picture
// nobody holds whole. While attached, hostGetBitmapRow on `bitmap` checks
// the row and the count against the descriptor (height, bytesPerLine) as it
// does for pixel memory and then returns source(context, buffer, row,
// byteCount). The source may be asked for any row; what it serves is its
// own business. Attachments belong to the calling thread, as the module's
// calls run on the thread that makes them: a save is run on the thread
// that attached its bitmap's source. At most a few bitmaps at a time;
// false when no room is left.
using HostRowSource = int32_t (*)(void* context, void* buffer, int32_t row,
                                  int32_t byteCount);
HOST_KERNEL_API bool hostAttachRowSource(FltBitmap* bitmap,
                                         HostRowSource source, void* context);
HOST_KERNEL_API void hostDetachRowSource(FltBitmap* bitmap);

// The addresses handed to hostRegisterModule, each once, first one first.
HOST_KERNEL_API std::vector<FltLoadHook> hostRegisteredModules();

// Handles opened by hostOpen and not yet closed.
HOST_KERNEL_API std::size_t hostOpenFileCount();

// A file the host has open already, handed to the filter when it opens the
// same name: after hostRouteOpenToFile, every hostOpen on this thread that
// reads exactly `fileName` (compared unit for unit; no create, no write)
// gets a duplicate of `file` (a POSIX descriptor, a Win32 HANDLE, open for
// reading), positioned at its start, instead of a file of its own. A
// probe, a load and the host's own look at the first bytes so share one
// open of the file. The duplicate shares the host's file position: the
// host does not read `file` while such a handle is open. `fileName` and
// `file` stay the caller's and must outlive the route, which lasts until
// hostEndRoutedOpen on this thread (or the next route).
HOST_KERNEL_API void hostRouteOpenToFile(const char16_t* fileName,
                                         std::intptr_t file);
HOST_KERNEL_API void hostEndRoutedOpen();

// How many hostRead calls on the calling thread have delivered fewer bytes
// than they asked for (the end of the file, or a failure). A filter ignores
// short reads inside an image's data; a host that compares this count
// before and after a load learns that the file ended early.
HOST_KERNEL_API std::uint64_t hostShortReadsOnThisThread();
// With true, every hostRead on the calling thread fails at once (-1, not
// counted as short) without reaching its file, until the call with false.
// A loader reads on to the end of its file whatever its row callback
// answers; a host whose load has already failed (its row handler failed,
// or a read came up short) stops it reading gigabytes for nothing.
HOST_KERNEL_API void hostRefuseReadsOnThisThread(bool refuse);
// The system's error number for the last write on the calling thread that
// failed (ENOSPC for a full disk), or 0 when none has: what a host says
// after a save through a module reports a failed write.
HOST_KERNEL_API int hostLastWriteErrorOnThisThread();

// ---------------------------------------------------------------------------
// Replacing a file by a complete one.
//
// A replacement is a new file in the destination's directory with no name
// while it is written (a hidden temporary name where the file system
// offers no unnamed files), which takes the destination's place in one
// step when committed: at every moment the destination is either the old
// file or the whole new one. A destination that is a symbolic link keeps
// the link and gets its target replaced; an existing destination's
// permission bits (and its owner and group, where the process may set
// them) pass to the new file. A commit that replaces an existing file
// makes the new file durable first and the directory after the rename; a
// new file is not flushed, as a crash loses only what can be made again.
//
// A host writes the file itself through hostReplacementNativeFile, or
// routes a filter's create to it: after hostRouteCreateToReplacement, the
// next hostOpen on this thread that creates exactly that name opens the new
// file instead. The filter never learns of it; the host commits once the
// filter has succeeded, or discards. A replacement never committed leaves
// nothing behind, also when the process is killed where the file system
// has unnamed files.

enum class HostReplacementStep {
  kNone,
  kCreate,     // the new file could not be made
  kWrite,      // a write to it was lost (seen at its close)
  kSync,       // it could not be made durable
  kRename,     // it could not take the destination's place
  kExists,     // the destination exists and was to be kept
  kAbandoned,  // hostAbandonReplacements ran, or the id is unknown
};

struct HostReplacementFailure {
  HostReplacementStep step = HostReplacementStep::kNone;
  int systemError = 0;  // the system's error number, 0 when it gave none
};

// 0 is never a replacement.
using HostReplacementId = std::uint64_t;

// Makes the new file for `destination` (NUL-terminated UTF-16). Returns 0
// with `failure` filled when it cannot.
HOST_KERNEL_API HostReplacementId
hostBeginReplacement(const char16_t* destination,
                     HostReplacementFailure* failure);
// The replacement's own file (a POSIX descriptor, a Win32 HANDLE), open for
// reading and writing, or -1. It stays the replacement's: a host that wants
// a stream of its own duplicates it.
HOST_KERNEL_API std::intptr_t hostReplacementNativeFile(HostReplacementId id);
// The next hostOpen on this thread with HOST_OPEN_CREATE and exactly this
// name (compared unit for unit) opens the replacement's file instead, at
// its start. One create is routed; a second call replaces the first.
HOST_KERNEL_API bool hostRouteCreateToReplacement(HostReplacementId id,
                                                  const char16_t* fileName);
// Puts the new file in place. Fails (leaving the destination as it was and
// nothing else) when a routed handle is still open or lost a write, when
// `replaceExisting` is false and the destination exists (kExists), or when
// the system refuses a step. The id is finished either way.
HOST_KERNEL_API bool hostCommitReplacement(HostReplacementId id,
                                           bool replaceExisting,
                                           HostReplacementFailure* failure);
// Drops the new file; the destination stays as it was. Unknown ids are
// ignored.
HOST_KERNEL_API void hostDiscardReplacement(HostReplacementId id);
// For a process about to end on a signal: removes the temporary name of
// every replacement not yet committed and makes every later begin and
// commit fail. Never returns to a state that accepts replacements.
HOST_KERNEL_API void hostAbandonReplacements();
// Names `watcher` to be called on the thread that is about to give a
// replacement a hidden name it keeps while it is written (where the file
// system has no unnamed files), before that name exists and outside every
// lock the kernel holds: a host that removes hidden names when a signal
// ends the process gets ready to, and until then a signal leaves no hidden
// name behind. (The short-lived hidden name under which a finished unnamed
// file replaces an existing one is made and renamed with the calling
// thread's signals held back, so no signal finds it.) Null: nobody is told.
HOST_KERNEL_API void hostSetHiddenNameWatcher(void (*watcher)());
// Replacements begun and not yet committed or discarded.
HOST_KERNEL_API std::size_t hostPendingReplacementCount();
// Replacements committed in this process: files put in place, and devices
// written to. After hostAbandonReplacements it no longer changes, so it is
// then what the destinations hold.
HOST_KERNEL_API std::size_t hostCommittedReplacementCount();

#endif
