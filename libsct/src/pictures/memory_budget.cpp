/*
 * Keeps the memory of concurrent conversions under one limit, taken from the environment or the
 * machine. A thread's MemoryTicket registers itself in currentTicket; reservePixelMemory finds it
 * there and reserves on the shared MemoryBudget, waiting under its mutex until the bytes fit.
 * LibraryMemory sits on top, counting one library's blocks and reserving only when their total
 * reaches a new high. A ticket's bytes go back to the budget all together, when it is destroyed.
 */
#include "memory_budget.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstddef>

#include "byte_counts.h"

namespace sct {

namespace {

constexpr const char* kLimitVariable = "SCT_MEMORY_LIMIT";

thread_local MemoryTicket* currentTicket = nullptr;

uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // A size that sysconf cannot tell becomes the largest number, which in effect sets no limit.
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
  const auto count = static_cast<uint64_t>(pages);
  const auto size = static_cast<uint64_t>(pageSize);
  return count > UINT64_MAX / size ? UINT64_MAX : count * size;
}

// The bytes "512M" and the like stand for: digits only (no sign, no
// spaces, which strtoull would take), then at most one suffix. Nothing for
// anything else, zero or a size past 2^64.
std::optional<uint64_t> parseSize(const std::string& text) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const auto digit = static_cast<uint64_t>(text[digits] - '0');
    // Tested before multiplying, so value never wraps: 1844674407370955161 may still take a 5,
    // which gives 2^64 - 1, but not a 6.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0 || value == 0) return std::nullopt;
  // The whole rest must match, so "512MB" is refused while "512M" gives 512 << 20 = 536870912.
  const std::string suffix = text.substr(digits);
  int shift = 0;
  if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  // Refuses what the shift would push out at the top: 17179869183G passes, 17179869184G would be
  // 2^64.
  if (value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

}  // namespace

std::string MemoryLimit::description(bool exactly) const {
  const std::string size =
      exactly ? groupedNumber(bytes) + " bytes" : memorySizeText(bytes);
  if (setting.empty()) return "this machine's " + size + " of memory";
  return "the memory limit of " + size + " (" + kLimitVariable + "=" + setting +
         ")";
}

std::optional<MemoryLimit> memoryLimitFromSetting(const std::string& setting,
                                                  std::string* problem) {
  const std::optional<uint64_t> bytes = parseSize(setting);
  if (!bytes) {
    *problem = std::string(kLimitVariable) + " is '" + setting +
               "', not a size: give bytes, or a whole number followed by K, "
               "M or G (as 512M), above 0 and below 16 EiB";
    return std::nullopt;
  }
  return MemoryLimit{*bytes, setting};
}

std::optional<MemoryLimit> memoryLimitForThisMachine(std::string* problem) {
  const char* setting = getenv(kLimitVariable);
  // Only an unset variable means the machine's memory; one set to nothing goes on to the parser,
  // which refuses it for having no digits.
  if (setting == nullptr) return MemoryLimit{physicalMemory(), ""};
  return memoryLimitFromSetting(setting, problem);
}

// Tickets on one thread nest: the newest is in force until its destructor puts the previous one
// back.
MemoryTicket::MemoryTicket(MemoryBudget& budget)
    : budget_(budget), previous_(currentTicket) {
  currentTicket = this;
}

MemoryTicket::~MemoryTicket() {
  currentTicket = previous_;
  if (held_ == 0) return;
  {
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    budget_.used_ -= held_;
    --budget_.runningHolders_;
  }
  // All waiters are woken, since each waits for a different number of bytes and the first one
  // woken might still not fit.
  budget_.released_.notify_all();
}

bool MemoryTicket::reserve(uint64_t bytes, std::string* refusal) {
  const uint64_t total = budget_.limit_.bytes;
  std::unique_lock<std::mutex> lock(budget_.mutex_);
  // held_ never exceeds total, because this test guards each addition to it, so the subtraction
  // cannot wrap.
  if (bytes > total - held_) {
    if (refusal != nullptr) {
      // "8 MiB, more than ... 8 MiB" says nothing; the bytes do.
      const bool exactly =
          held_ == 0 && memorySizeText(bytes) == memorySizeText(total);
      const std::string needed =
          exactly ? groupedNumber(bytes) + " bytes" : memorySizeText(bytes);
      *refusal = "needs " + needed +
                 (held_ == 0 ? ""
                             : " beside the " + memorySizeText(held_) +
                                   " the conversion holds") +
                 ", more than " + budget_.limit_.description(exactly);
    }
    return false;
  }
  // Compares with total - bytes rather than adding to used_, which could overflow; used_ itself
  // may be above total.
  const auto fits = [&] { return budget_.used_ <= total - bytes; };
  if (held_ == 0) {
    budget_.released_.wait(lock, fits);
    ++budget_.runningHolders_;
  } else if (!fits()) {
    // This one stops running: a holder waiting for the others to finish
    // may now be the last, and must look again.
    --budget_.runningHolders_;
    budget_.released_.notify_all();
    // With a limit of 100, A holds 60 and B 30, and each asks for 20 more. A waits, leaving one
    // running holder. B then brings the count to 0 and goes on at once, with used_ at 110. A sees
    // B running again and sleeps until B's ticket ends and used_ falls to 60.
    budget_.released_.wait(
        lock, [&] { return fits() || budget_.runningHolders_ == 0; });
    ++budget_.runningHolders_;
  }
  budget_.used_ += bytes;
  held_ += bytes;
  return true;
}

bool reservePixelMemory(uint64_t bytes, std::string* refusal) {
  return currentTicket == nullptr || currentTicket->reserve(bytes, refusal);
}

namespace {

// Before each block: its size, in a header that keeps the block aligned as
// malloc's own blocks are.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

// The ticket grows by at least this much at a time.
constexpr uint64_t kReservationStep = uint64_t{1} << 20;

}  // namespace

LibraryMemory::LibraryMemory(const char* library, uint64_t ceiling)
    : library_(library), ceiling_(ceiling) {}

void* LibraryMemory::allocate(size_t bytes) {
  // The second test keeps the header's addition below from wrapping to a tiny malloc.
  if (bytes > ceiling_ - std::min(held_, ceiling_) ||
      bytes > SIZE_MAX - kBlockHeader) {
    if (refusal_.empty()) {
      refusal_ = std::string(library_) + " asks for " + memorySizeText(bytes) +
                 " beside the " + memorySizeText(held_) +
                 " it holds, more than the " + memorySizeText(ceiling_) +
                 " a file of this size can need";
    }
    return nullptr;
  }
  const uint64_t wanted = held_ + bytes;
  if (wanted > reserved_) {
    // The first block of 300 KiB under a 10 MiB ceiling reserves 1 MiB, so later ones up to that
    // total skip the budget's lock. Near the ceiling the step shrinks to what is left, so
    // reserved_ does not pass it.
    const uint64_t step =
        std::max(wanted - reserved_,
                 std::min(kReservationStep, ceiling_ - reserved_));
    std::string refusal;
    if (!reservePixelMemory(step, &refusal)) {
      if (refusal_.empty()) refusal_ = std::string(library_) + " " + refusal;
      return nullptr;
    }
    reserved_ += step;
  }
  auto* block = static_cast<unsigned char*>(malloc(bytes + kBlockHeader));
  if (block == nullptr) return nullptr;
  // The size is stored for release, which is given the pointer alone.
  memcpy(block, &bytes, sizeof bytes);
  held_ = wanted;
  mostHeld_ = std::max(mostHeld_, held_);
  return block + kBlockHeader;
}

// Takes only blocks from allocate, whose header it reads. reserved_ stays as it is, so the next
// blocks reuse the reservation.
void LibraryMemory::release(void* block) {
  if (block == nullptr) return;
  unsigned char* start = static_cast<unsigned char*>(block) - kBlockHeader;
  size_t bytes = 0;
  memcpy(&bytes, start, sizeof bytes);
  held_ -= bytes;
  free(start);
}

// The setting holds for the whole process, not just the calling thread; without glibc this does
// nothing.
void returnLargeBlocksToTheSystem() {
#ifdef __GLIBC__
  // Setting the threshold at all ends glibc's own raising of it.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace sct
