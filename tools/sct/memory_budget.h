// The pixel memory that the conversions of a batch hold at once. Each
// conversion takes a ticket; the first bitmap it makes waits until it fits
// beside what the running conversions hold, and one that cannot fit even
// alone is refused, so that -j N never asks the machine for more than it
// has. A conversion waits only while it holds nothing, so no two can wait
// for each other; what it makes after its first bitmap (a turned copy, a
// wider one for a writer) is counted without waiting.
#ifndef TOOLS_SCT_MEMORY_BUDGET_H
#define TOOLS_SCT_MEMORY_BUDGET_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>

namespace sct {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t totalBytes) : total_(totalBytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The machine's physical memory, or SCT_MEMORY_LIMIT (bytes, or with a
  // K, M or G suffix) when the environment sets it.
  static uint64_t forThisMachine();

  uint64_t total() const { return total_; }

 private:
  friend class MemoryTicket;
  const uint64_t total_;
  std::mutex mutex_;
  std::condition_variable released_;
  uint64_t used_ = 0;
};

// One conversion's share, for the thread that runs it, from construction
// to destruction.
class MemoryTicket {
 public:
  explicit MemoryTicket(MemoryBudget& budget);
  MemoryTicket(const MemoryTicket&) = delete;
  MemoryTicket& operator=(const MemoryTicket&) = delete;
  ~MemoryTicket();

  bool reserve(uint64_t bytes);

 private:
  MemoryBudget& budget_;
  MemoryTicket* previous_;
  uint64_t held_ = 0;
};

// Asked before pixel memory of `bytes` is taken on this thread. False when
// the thread's ticket cannot hold it even with nothing else running; true
// at once without a ticket.
bool reservePixelMemory(uint64_t bytes);

}  // namespace sct

#endif
