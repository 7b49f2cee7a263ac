// Tracked memory: filter blocks from hostAlloc, with the size and source of
// each, and the pixel memory of host bitmaps, kept apart.
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "host/kernel/pixel_memory.h"
#include "host/kernel/utf16.h"

namespace host_kernel {
namespace {

// A source tag is a path; anything longer is not one.
constexpr std::size_t kMaximumTagUnits = 4096;
constexpr std::size_t kKeptBadFrees = 64;

#ifndef NDEBUG
// Debug builds hand out blocks full of this byte, so that code relying on
// zeroed memory fails where it is tested rather than where it is shipped.
constexpr unsigned char kFreshBlockPattern = 0xA5;
#endif

// Tags are copied, so a report stays readable whatever became of the
// caller's string. A tag that is missing or too long is recorded as empty.
std::string tagToUtf8(const char16_t* tag) {
  std::string utf8;
  if (!utf16ToUtf8(tag, kMaximumTagUnits, Utf16Policy::kReplace, &utf8)) {
    utf8.clear();
  }
  return utf8;
}

class Tracker {
 public:
  std::mutex mutex;
  std::unordered_map<const void*, HostLiveBlock> blocks;
  std::unordered_map<const void*, std::uint64_t> pixelBlocks;
  std::vector<HostBadFree> badFreeRecords;
  std::uint64_t liveBytes = 0;
  std::uint64_t peakBytes = 0;
  std::uint64_t allocations = 0;
  std::uint64_t failedAllocations = 0;
  std::uint64_t badFrees = 0;
  std::uint64_t bitmapBytes = 0;
  std::uint64_t nextSequence = 1;
};

// Made on first use and never destroyed: blocks may still be freed while the
// process exits.
Tracker& tracker() {
  static Tracker* instance = new Tracker;
  return *instance;
}

std::uint64_t memoryLimit() {
  std::uint64_t limit = static_cast<std::uint64_t>(PTRDIFF_MAX);
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    const auto physical = static_cast<std::uint64_t>(pages);
    const auto size = static_cast<std::uint64_t>(pageSize);
    if (physical <= UINT64_MAX / size) {
      limit = std::min(limit, physical * size);
    }
  }
#endif
  return limit;
}

// Whether a block of this many bytes can be asked of the system at all: it
// must fit the address space and the machine's memory. Larger requests are
// refused up front rather than handed to an allocator that might promise
// memory it cannot deliver.
bool fitsInMemory(std::uint64_t byteCount) {
  static const std::uint64_t limit = memoryLimit();
  return byteCount <= limit && byteCount <= SIZE_MAX;
}

// A large bitmap is first touched row by row as it is filled, one page
// fault for every 4 KiB; backed by 2 MiB pages it takes one for every 2 MiB.
// Only the whole huge pages inside the block are advised, and the advice is
// only that: where the system declines, nothing changes.
void adviseHugePages(void* block, std::uint64_t byteCount) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (byteCount < 4 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end =
      (start + static_cast<std::uintptr_t>(byteCount)) & ~(kHugePage - 1);
  if (end > first) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
#else
  (void)block;
  (void)byteCount;
#endif
}

}  // namespace

std::uint8_t* allocatePixels(std::uint64_t byteCount) {
  if (!fitsInMemory(byteCount)) return nullptr;
  // calloc: large pixel blocks arrive zeroed from the system without being
  // written twice.
  void* pixels = std::calloc(
      static_cast<std::size_t>(std::max<std::uint64_t>(byteCount, 1)), 1);
  if (pixels == nullptr) return nullptr;
  adviseHugePages(pixels, byteCount);
  try {
    Tracker& state = tracker();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pixelBlocks.emplace(pixels, byteCount);
    state.bitmapBytes += byteCount;
  } catch (...) {
    std::free(pixels);
    return nullptr;
  }
  return static_cast<std::uint8_t*>(pixels);
}

bool releasePixels(const std::uint8_t* pixels) {
  if (pixels == nullptr) return false;
  try {
    Tracker& state = tracker();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.pixelBlocks.find(pixels);
    if (found == state.pixelBlocks.end()) return false;
    state.bitmapBytes -= found->second;
    state.pixelBlocks.erase(found);
  } catch (...) {
    return false;
  }
  std::free(const_cast<std::uint8_t*>(pixels));
  return true;
}

}  // namespace host_kernel

using host_kernel::tracker;
using host_kernel::Tracker;

FLT_EXTERN_C HOST_KERNEL_API void* FLT_CALL
hostAlloc(uint32_t byteCount, int32_t flags, int32_t sourceLine,
          const char16_t* sourceFile) {
  Tracker& state = tracker();
  void* block = nullptr;
  if (host_kernel::fitsInMemory(byteCount)) {
    // A block of no bytes is still a block of its own, to be freed once.
    block = std::malloc(byteCount == 0 ? 1 : byteCount);
  }
  if (block == nullptr) {
    try {
      std::lock_guard<std::mutex> lock(state.mutex);
      ++state.failedAllocations;
    } catch (...) {
    }
    return nullptr;
  }
#ifndef NDEBUG
  std::memset(block, host_kernel::kFreshBlockPattern, byteCount);
#endif
  try {
    HostLiveBlock record;
    record.address = reinterpret_cast<std::uintptr_t>(block);
    record.byteCount = byteCount;
    record.flags = flags;
    record.sourceLine = sourceLine;
    record.sourceFile = host_kernel::tagToUtf8(sourceFile);
    std::lock_guard<std::mutex> lock(state.mutex);
    record.sequence = state.nextSequence++;
    state.blocks.emplace(block, std::move(record));
    ++state.allocations;
    state.liveBytes += byteCount;
    state.peakBytes = std::max(state.peakBytes, state.liveBytes);
  } catch (...) {
    std::free(block);
    return nullptr;
  }
  return block;
}

FLT_EXTERN_C HOST_KERNEL_API int32_t FLT_CALL
hostFree(void* block, int32_t sourceLine, const char16_t* sourceFile) {
  try {
    Tracker& state = tracker();
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      auto found = state.blocks.find(block);
      if (found != state.blocks.end()) {
        state.liveBytes -= found->second.byteCount;
        state.blocks.erase(found);
        // Unlocked below: from here on the block is nobody's but ours.
      } else {
        // Never touched: the pointer may be anything, and freeing it again
        // would corrupt memory that someone else now owns.
        ++state.badFrees;
        if (state.badFreeRecords.size() < host_kernel::kKeptBadFrees) {
          HostBadFree fault;
          fault.address = reinterpret_cast<std::uintptr_t>(block);
          fault.sourceLine = sourceLine;
          fault.sourceFile = host_kernel::tagToUtf8(sourceFile);
          state.badFreeRecords.push_back(std::move(fault));
        }
        return -1;
      }
    }
    std::free(block);
    return 0;
  } catch (...) {
    return -1;
  }
}

HostMemoryStatistics hostMemoryStatistics() {
  Tracker& state = tracker();
  std::lock_guard<std::mutex> lock(state.mutex);
  HostMemoryStatistics statistics;
  statistics.liveBlocks = state.blocks.size();
  statistics.liveBytes = state.liveBytes;
  statistics.peakBytes = state.peakBytes;
  statistics.allocations = state.allocations;
  statistics.failedAllocations = state.failedAllocations;
  statistics.badFrees = state.badFrees;
  statistics.bitmapBlocks = state.pixelBlocks.size();
  statistics.bitmapBytes = state.bitmapBytes;
  return statistics;
}

std::size_t hostLiveBlockCount() {
  Tracker& state = tracker();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.blocks.size();
}

std::vector<HostLiveBlock> hostLiveBlocks() {
  std::vector<HostLiveBlock> live;
  {
    Tracker& state = tracker();
    std::lock_guard<std::mutex> lock(state.mutex);
    live.reserve(state.blocks.size());
    for (const auto& entry : state.blocks) live.push_back(entry.second);
  }
  std::sort(live.begin(), live.end(),
            [](const HostLiveBlock& left, const HostLiveBlock& right) {
              return left.sequence < right.sequence;
            });
  return live;
}

std::vector<HostBadFree> hostBadFrees() {
  Tracker& state = tracker();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.badFreeRecords;
}

void hostResetPeakBytes() {
  Tracker& state = tracker();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.peakBytes = state.liveBytes;
}

bool hostMemoryIsClean() {
  Tracker& state = tracker();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.blocks.empty() && state.badFrees == 0;
}

namespace {

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string sourceText(const std::string& file, std::int32_t line) {
  return (file.empty() ? std::string("(unknown file)") : file) + ":" +
         std::to_string(line);
}

}  // namespace

std::string hostMemoryReport() {
  const HostMemoryStatistics statistics = hostMemoryStatistics();
  const std::vector<HostLiveBlock> live = hostLiveBlocks();
  const std::vector<HostBadFree> faults = hostBadFrees();

  std::string report = "host kernel memory: ";
  if (statistics.liveBlocks == 0) {
    report += "no blocks still allocated";
  } else {
    report += plural(statistics.liveBlocks, "block", "blocks") + " (" +
              plural(statistics.liveBytes, "byte", "bytes") +
              ") still allocated";
  }
  report += ", " + plural(statistics.badFrees, "bad free", "bad frees") +
            ", peak " + plural(statistics.peakBytes, "byte", "bytes") + "\n";
  for (const HostLiveBlock& block : live) {
    report += "  leaked " + plural(block.byteCount, "byte", "bytes") +
              " allocated at " +
              sourceText(block.sourceFile, block.sourceLine) + " (allocation " +
              std::to_string(block.sequence) + ")\n";
  }
  for (const HostBadFree& fault : faults) {
    char address[2 + 2 * sizeof(std::uintptr_t) + 1];
    std::snprintf(address, sizeof address, "0x%" PRIxPTR, fault.address);
    report += "  bad free of " + std::string(address) + " at " +
              sourceText(fault.sourceFile, fault.sourceLine) +
              ": not a live block (null, never allocated or already freed)\n";
  }
  if (statistics.badFrees > faults.size()) {
    report += "  ... and " +
              plural(statistics.badFrees - faults.size(), "more bad free",
                     "more bad frees") +
              "\n";
  }
  if (statistics.bitmapBlocks != 0) {
    report += "  bitmaps: " +
              plural(statistics.bitmapBlocks, "bitmap holds", "bitmaps hold") +
              " " + plural(statistics.bitmapBytes, "byte", "bytes") +
              " of pixel memory (the host's, not a leak)\n";
  }
  return report;
}

void hostPrintMemoryReport(std::FILE* stream) {
  if (stream == nullptr) return;
  const std::string report = hostMemoryReport();
  std::fputs(report.c_str(), stream);
  std::fflush(stream);
}
