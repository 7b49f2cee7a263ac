// The memory that the conversions of a batch hold at once: their bitmaps,
// the readers' and writers' buffers and what the image libraries allocate
// for them. Each conversion takes a ticket; what it asks for waits until it
// fits beside what the running conversions hold, and what cannot fit even
// alone is refused, so that -j N never asks the machine for more than it
// has.
//
// No two conversions may wait for each other. One that holds nothing waits
// as long as it must; one that already holds memory waits only while
// another holder is still running (and so will release some), and goes on
// when every other holder waits too. The limit can then be passed by what
// that one conversion asks beyond its share, never by a cycle of waits.
#ifndef LIBSCT_MEMORY_BUDGET_H
#define LIBSCT_MEMORY_BUDGET_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace sct {

// How much memory the conversions may hold together, and what says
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
  // Tickets that hold memory and are not waiting for more.
  int runningHolders_ = 0;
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
  uint64_t held() const { return held_; }

 private:
  MemoryBudget& budget_;
  MemoryTicket* previous_;
  uint64_t held_ = 0;
};

// Asked before memory of `bytes` is taken on this thread. False when the
// thread's ticket cannot hold it even with nothing else running, and then
// `refusal` (when given) says so: "needs 12 MiB, more than the memory limit
// of 8 MiB (SCT_MEMORY_LIMIT=8M)". True at once without a ticket.
bool reservePixelMemory(uint64_t bytes, std::string* refusal = nullptr);

// What an image library allocates for one file, through the library's
// allocator hooks: every block is counted as it is taken and given back,
// and the most held at once is reserved on the thread's ticket as it grows
// (in steps, so that the budget's lock is seldom taken). A block beyond
// `ceiling` bytes in all, or beyond what the ticket can hold, is refused;
// the library then fails as out of memory and refusal() says why.
//
// The hooks run on the thread that reads the file, the one that holds the
// ticket.
class LibraryMemory {
 public:
  // `library` names the one allocating, for the refusal: "the PNG decoder".
  LibraryMemory(const char* library, uint64_t ceiling);
  LibraryMemory(const LibraryMemory&) = delete;
  LibraryMemory& operator=(const LibraryMemory&) = delete;

  // malloc and free with the block's size kept before it.
  void* allocate(size_t bytes);
  void release(void* block);

  // The ceiling raised by `bytes`, once the file has said what it needs
  // (the width its rows take, say).
  void allowMore(uint64_t bytes) {
    ceiling_ = bytes > UINT64_MAX - ceiling_ ? UINT64_MAX : ceiling_ + bytes;
  }

  // Why a block was refused; empty when none was.
  const std::string& refusal() const { return refusal_; }
  uint64_t mostHeld() const { return mostHeld_; }

 private:
  const char* library_;
  uint64_t ceiling_;
  uint64_t held_ = 0;
  uint64_t mostHeld_ = 0;
  uint64_t reserved_ = 0;
  std::string refusal_;
};

// Makes every large block (a bitmap, a band buffer) the C library hands out
// a mapping of its own, given back to the system when it is freed. Left to
// itself, glibc raises that threshold to the largest block freed so far and
// then keeps such blocks in each thread's heap: a batch's threads would
// each hold a picture's worth the budget no longer counts.
void returnLargeBlocksToTheSystem();

}  // namespace sct

#endif
