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
#include <optional>
#include <string>
#include <utility>

namespace sct {

// How much pixel memory the conversions may hold together, and what says
// so: SCT_MEMORY_LIMIT, or the machine's physical memory without it.
struct MemoryLimit {
  uint64_t bytes = UINT64_MAX;
  // SCT_MEMORY_LIMIT's value as written; empty for the physical memory.
  std::string setting;

  // "the memory limit of 8 MiB (SCT_MEMORY_LIMIT=8M)" or "this machine's
  // 15.5 GiB of memory", for a refusal; to the byte when `exactly`.
  std::string description(bool exactly) const;
};

// The limit SCT_MEMORY_LIMIT sets (bytes, or a whole number with a K, M or
// G suffix for 2^10, 2^20, 2^30), or the machine's physical memory when the
// environment does not set it. Nothing, and `problem` naming the variable
// and its value, when the value is not such a size above zero.
std::optional<MemoryLimit> memoryLimitForThisMachine(std::string* problem);

// The same for a value of the variable, for the tests.
std::optional<MemoryLimit> memoryLimitFromSetting(const std::string& setting,
                                                  std::string* problem);

class MemoryBudget {
 public:
  explicit MemoryBudget(MemoryLimit limit) : limit_(std::move(limit)) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t total() const { return limit_.bytes; }

 private:
  friend class MemoryTicket;
  const MemoryLimit limit_;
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

  bool reserve(uint64_t bytes, std::string* refusal);

 private:
  MemoryBudget& budget_;
  MemoryTicket* previous_;
  uint64_t held_ = 0;
};

// Asked before pixel memory of `bytes` is taken on this thread. False when
// the thread's ticket cannot hold it even with nothing else running, and
// then `refusal` (when given) says so: "needs 12 MiB, more than the memory
// limit of 8 MiB (SCT_MEMORY_LIMIT=8M)". True at once without a ticket.
bool reservePixelMemory(uint64_t bytes, std::string* refusal = nullptr);

}  // namespace sct

#endif
