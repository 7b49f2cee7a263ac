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

// The addresses handed to hostRegisterModule, each once, first one first.
HOST_KERNEL_API std::vector<FltLoadHook> hostRegisteredModules();

// Handles opened by hostOpen and not yet closed.
HOST_KERNEL_API std::size_t hostOpenFileCount();

// How many hostRead calls on the calling thread have delivered fewer bytes
// than they asked for (the end of the file, or a failure). A filter ignores
// short reads inside an image's data; a host that compares this count
// before and after a load learns that the file ended early.
HOST_KERNEL_API std::uint64_t hostShortReadsOnThisThread();

#endif
