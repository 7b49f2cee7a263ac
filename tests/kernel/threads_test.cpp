// Several threads use the kernel at once, as the tool does when it converts
// many files in parallel: each has its own files, blocks and bitmap.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

// Returns the number of things that went wrong in one worker's rounds.
int work(const kernel_test::TemporaryFolder& folder, int worker) {
  // Failures are counted and handed back, not asserted here, so the test checks them on its own
  // thread after the joins.
  int faults = 0;
  // The same tag and worker number go to hostAlloc and later to hostFree, so each block is
  // released under the identity it was taken with.
  const std::u16string tag = u"worker.cpp";
  for (int round = 0; round < 8; ++round) {
    // Worker and round are both in the name, as in "worker3-5", so no two workers ever create or
    // read the same file.
    const std::u16string name = folder.name(kernel_test::widenAscii(
        "worker" + std::to_string(worker) + "-" + std::to_string(round)));
    const FltHandle file =
        hostOpen(name.c_str(), HOST_OPEN_CREATE | HOST_OPEN_READ_WRITE,
                 HOST_PERMISSION_WRITE);
    if (file == FLT_INVALID_HANDLE) {
      ++faults;
      // Skipping the round also skips its 64 allocations, so the total checked at the end of the
      // test falls short as well.
      continue;
    }
    std::string expected;
    for (int index = 0; index < 3000; ++index) {
      // The start value depends on worker and round: worker 1 in round 2 begins at 31 + 14 = 45.
      // Bytes that strayed in from another worker's file would break the comparison below.
      const char byte = static_cast<char>(worker * 31 + round * 7 + index);
      expected.push_back(byte);
      if (hostWrite(file, &byte, 1) != 1) ++faults;
    }
    const std::string large(100000, static_cast<char>('a' + worker));
    // After 3000 single-byte writes comes one of 100000 bytes, so the file must keep its order
    // across both, 103000 bytes in all.
    if (hostWrite(file, large.data(), 100000) != 100000) ++faults;
    expected += large;

    std::vector<void*> blocks;
    // Sizes run from 0 to 63 * 37 = 2331 bytes. The block of size 0 must be non-null too, and it
    // is freed like the others.
    for (uint32_t size = 0; size < 64; ++size) {
      void* block = hostAlloc(size * 37, 1, worker, tag.c_str());
      if (block == nullptr) ++faults;
      blocks.push_back(block);
    }

    // The position is at the end after the writes; without going back, the read would find
    // nothing.
    if (hostSeek(file, 0, HOST_SEEK_SET) != 0) ++faults;
    std::string readBack(expected.size(), '\0');
    if (hostRead(file, readBack.data(),
                 static_cast<int32_t>(readBack.size())) !=
        static_cast<int32_t>(readBack.size())) {
      ++faults;
    }
    if (readBack != expected) ++faults;
    if (hostClose(file) != 0) ++faults;

    FltBitmap bitmap = {};
    // The first dimension differs by worker, 64 to 71, so rows taken from another worker's bitmap
    // need not fit.
    if (hostInitBitmap(&bitmap, sizeof bitmap, 64 + worker, 16, 24) != 1) {
      ++faults;
    }
    // The row buffer takes its size from the bitmap just initialised, so this must come after
    // hostInitBitmap.
    std::vector<uint8_t> row(static_cast<std::size_t>(bitmap.bytesPerLine));
    if (hostGetBitmapRow(&bitmap, row.data(), 15, bitmap.bytesPerLine) != 1) {
      ++faults;
    }
    if (!hostReleaseBitmap(&bitmap)) ++faults;

    // Blocks go back newest first, the reverse of the order in which they were taken.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (hostFree(*it, worker, tag.c_str()) != 0) ++faults;
    }
  }
  return faults;
}

// Eight workers run `work` at once while an observer keeps reading the shared counters. Afterwards
// no worker may have counted a fault, and the counters must be back where they began, apart from
// the running total of allocations.
TEST(HostKernelThreads, WorkersWithTheirOwnFilesAndBlocksDoNotInterfere) {
  kernel_test::TemporaryFolder folder;
  // Later checks compare with these figures, not with zero, so whatever earlier tests left in the
  // counters does not matter.
  const HostMemoryStatistics before = hostMemoryStatistics();
  const std::size_t openBefore = hostOpenFileCount();
  constexpr int kWorkers = 8;
  // Each worker writes only its own element, and the vector is full size before any thread starts,
  // so the elements need no lock.
  std::vector<int> faults(kWorkers, 0);
  std::atomic<bool> done{false};
  // Someone reading the tracker's books while the workers change them.
  std::thread observer([&] {
    while (!done.load()) {
      (void)hostLiveBlocks();
      (void)hostMemoryStatistics();
      (void)hostOpenFileCount();
      (void)hostMemoryReport();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int worker = 0; worker < kWorkers; ++worker) {
    workers.emplace_back(
        [&, worker] { faults[worker] = work(folder, worker); });
  }
  for (std::thread& worker : workers) worker.join();
  // Set only after the workers have joined, so the observer keeps reading for as long as they run;
  // joining the observer first would wait for ever.
  done = true;
  observer.join();

  for (int worker = 0; worker < kWorkers; ++worker) {
    EXPECT_EQ(faults[worker], 0) << "worker " << worker;
  }
  const HostMemoryStatistics after = hostMemoryStatistics();
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  EXPECT_EQ(after.liveBytes, before.liveBytes);
  EXPECT_EQ(after.badFrees, before.badFrees);
  EXPECT_EQ(after.bitmapBlocks, before.bitmapBlocks);
  // 8 workers times 8 rounds times 64 blocks is 4096. The match is exact, so a lost update shows,
  // and so would files or bitmaps being counted as allocations.
  EXPECT_EQ(after.allocations, before.allocations + kWorkers * 8 * 64);
  EXPECT_EQ(hostOpenFileCount(), openBefore);
}

}  // namespace
