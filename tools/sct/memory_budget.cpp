/*
 * Meters pixel memory across threads that share one budget. Constructing a ticket makes it the
 * thread's current one, reservePixelMemory charges that ticket, and its destructor returns the
 * whole charge at once. The budget's mutex guards the shared sum, while the current ticket is
 * thread-local and needs no lock.
 */
#include "memory_budget.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace sct {

namespace {

thread_local MemoryTicket* currentTicket = nullptr;

uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
  const auto count = static_cast<uint64_t>(pages);
  const auto size = static_cast<uint64_t>(pageSize);
  return count > UINT64_MAX / size ? UINT64_MAX : count * size;
}

// "512M" and the like; 0 for anything else.
uint64_t parseSize(const char* text) {
  char* end = nullptr;
  const unsigned long long value = strtoull(text, &end, 10);
  if (end == text || value == 0) return 0;
  const std::string suffix(end);
  int shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  if (suffix == "M" || suffix == "m") shift = 20;
  if (suffix == "G" || suffix == "g") shift = 30;
  if (shift == 0 && !suffix.empty()) return 0;
  // Saturates instead of shifting bits out: 17179869184G is 2^34 shifted by 30, so it yields
  // UINT64_MAX.
  if (value > (UINT64_MAX >> shift)) return UINT64_MAX;
  return static_cast<uint64_t>(value) << shift;
}

}  // namespace

uint64_t MemoryBudget::forThisMachine() {
  const char* limit = getenv("SCT_MEMORY_LIMIT");
  if (limit != nullptr) {
    const uint64_t bytes = parseSize(limit);
    if (bytes != 0) return bytes;
  }
  return physicalMemory();
}

MemoryTicket::MemoryTicket(MemoryBudget& budget)
    : budget_(budget), previous_(currentTicket) {
  currentTicket = this;
}

MemoryTicket::~MemoryTicket() {
  // Tickets on one thread form a stack, so they must be destroyed there in reverse order of
  // construction.
  currentTicket = previous_;
  if (held_ == 0) return;
  {
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    budget_.used_ -= held_;
  }
  // Waiters need different amounts, so all of them wake and recheck.
  budget_.released_.notify_all();
}

bool MemoryTicket::reserve(uint64_t bytes) {
  std::unique_lock<std::mutex> lock(budget_.mutex_);
  // Keeps held_ at or below total_, so neither this subtraction nor the one in the wait can wrap.
  if (bytes > budget_.total_ - held_) return false;
  if (held_ == 0) {
    budget_.released_.wait(
        lock, [&] { return budget_.used_ <= budget_.total_ - bytes; });
  }
  budget_.used_ += bytes;
  held_ += bytes;
  return true;
}

bool reservePixelMemory(uint64_t bytes) {
  return currentTicket == nullptr || currentTicket->reserve(bytes);
}

}  // namespace sct
