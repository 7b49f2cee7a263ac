// Tracked memory: what each block remembers, refused frees, the leak report
// and the byte counts.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel.h"
#include "host/kernel/host_services.h"

namespace {

// Calls the host allocator and compares what it reports with what was just asked of it, through
// the list of live blocks, the record of refused frees, the statistics and the printable report.
// These records are shared by the whole process, so tests that check totals take a reading first
// and compare against it, and a passing test frees its own blocks. findBlock ties a returned
// pointer to its entry in a listing by comparing addresses as integers. Its result points into the
// caller's vector, so it lasts only as long as that vector; null means no live block starts there.
const HostLiveBlock* findBlock(const std::vector<HostLiveBlock>& blocks,
                               const void* address) {
  for (const HostLiveBlock& block : blocks) {
    if (block.address == reinterpret_cast<std::uintptr_t>(address)) {
      return &block;
    }
  }
  return nullptr;
}

TEST(HostMemory, EveryBlockRemembersItsSizeAndSource) {
  // Spelled out unit by unit with its own terminating 0: 0xD800 is a high surrogate with no low
  // one after it. The report is expected to give a single U+FFFD in its place and keep the rest.
  const char16_t loneSurrogate[] = {u'a', 0xD800, u'.', u'c', 0};
  struct Case {
    uint32_t byteCount;
    int32_t line;
    const char16_t* tag;
    std::string file;  // the tag as the report gives it
  };
  const Case cases[] = {
      {24, 77, u"api/filters/sct/common/sct.cpp",
       "api/filters/sct/common/sct.cpp"},
      {4096, 1, u"Grüße/😀.cpp", u8"Grüße/😀.cpp"},
      {1, -5, loneSurrogate, u8"a\uFFFD.c"},  // unreadable part replaced
      {5, 2, nullptr, ""},
  };
  const std::size_t liveBefore = hostLiveBlockCount();
  std::vector<void*> blocks;
  for (const Case& c : cases) {
    void* block = hostAlloc(c.byteCount, 1, c.line, c.tag);
    ASSERT_NE(block, nullptr);
    // Every byte asked for is there (the sanitizers see to a short block).
    std::memset(block, 0x5A, c.byteCount);
    blocks.push_back(block);
  }
  EXPECT_EQ(hostLiveBlockCount(), liveBefore + std::size(cases));

  // Kept in a named vector because the pointers findBlock returns below point into it.
  const std::vector<HostLiveBlock> live = hostLiveBlocks();
  // Starting from 0 also requires the first block's sequence to be nonzero.
  uint64_t previousSequence = 0;
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    SCOPED_TRACE(cases[index].file);
    const HostLiveBlock* block = findBlock(live, blocks[index]);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->byteCount, cases[index].byteCount);
    EXPECT_EQ(block->flags, 1);
    EXPECT_EQ(block->sourceLine, cases[index].line);
    EXPECT_EQ(block->sourceFile, cases[index].file);
    EXPECT_GT(block->sequence, previousSequence);  // listed in order
    previousSequence = block->sequence;
  }
  for (void* block : blocks) {
    EXPECT_EQ(hostFree(block, 1, u"test"), 0);
  }
  EXPECT_EQ(hostLiveBlockCount(), liveBefore);
  // The freed pointers are only compared here, not followed. Each pass takes a fresh listing,
  // which is gone after the null check.
  for (void* block : blocks) {
    EXPECT_EQ(findBlock(hostLiveBlocks(), block), nullptr);
  }
}

TEST(HostMemory, AnEmptyBlockIsStillABlockOfItsOwn) {
  void* first = hostAlloc(0, 1, 10, u"empty.cpp");
  // Allocated while the first is still held, so the two addresses must differ even though neither
  // block has any bytes.
  void* second = hostAlloc(0, 1, 11, u"empty.cpp");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(hostFree(first, 12, u"empty.cpp"), 0);
  EXPECT_EQ(hostFree(second, 13, u"empty.cpp"), 0);
  EXPECT_EQ(hostFree(second, 14, u"empty.cpp"), -1);
}

// A refused free must neither crash nor release anything: the block it
// names may belong to someone else by now.
TEST(HostMemory, RefusedFreesAreCaughtAndRecorded) {
  int onTheStack = 0;
  void* live = hostAlloc(64, 1, 20, u"owner.cpp");
  ASSERT_NE(live, nullptr);
  // No hostAlloc follows in this test: it could hand this address out again, and the stale free
  // below would then be valid.
  void* freed = hostAlloc(8, 1, 21, u"owner.cpp");
  ASSERT_NE(freed, nullptr);
  ASSERT_EQ(hostFree(freed, 22, u"owner.cpp"), 0);

  struct Case {
    const char* why;
    void* address;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"already freed", freed},
      {"never allocated", &onTheStack},
      {"inside a live block", static_cast<char*>(live) + 1},
  };
  // Each case frees from its own line, 100 to 103, so the newest record cannot be mistaken for
  // that of the case before.
  int32_t line = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const uint64_t badBefore = hostMemoryStatistics().badFrees;
    const std::size_t recordsBefore = hostBadFrees().size();
    EXPECT_EQ(hostFree(c.address, line, u"faulty.cpp"), -1);
    EXPECT_EQ(hostMemoryStatistics().badFrees, badBefore + 1);
    const std::vector<HostBadFree> records = hostBadFrees();
    // The record list is checked only while it held fewer than 64 entries; the badFrees count must
    // rise either way.
    if (recordsBefore < 64) {
      ASSERT_EQ(records.size(), recordsBefore + 1);
      EXPECT_EQ(records.back().address,
                reinterpret_cast<std::uintptr_t>(c.address));
      EXPECT_EQ(records.back().sourceLine, line);
      EXPECT_EQ(records.back().sourceFile, "faulty.cpp");
    }
    ++line;
  }
  EXPECT_FALSE(hostMemoryIsClean());
  // The live block was left alone and is still freed exactly once.
  std::memset(live, 0, 64);
  EXPECT_EQ(hostFree(live, 23, u"owner.cpp"), 0);
  EXPECT_EQ(hostFree(live, 24, u"owner.cpp"), -1);
}

TEST(HostMemory, TheReportNamesEachLeakBySizeLineAndFile) {
  void* leak = hostAlloc(24, 1, 77, u"api/filters/sct/common/sct.cpp");
  ASSERT_NE(leak, nullptr);
  EXPECT_FALSE(hostMemoryIsClean());
  const std::string line =
      "leaked 24 bytes allocated at api/filters/sct/common/sct.cpp:77";
  const std::string report = hostMemoryReport();
  EXPECT_NE(report.find(line), std::string::npos) << report;
  EXPECT_NE(report.find("still allocated"), std::string::npos) << report;

  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  hostPrintMemoryReport(stream);
  // A stream that was just written must be repositioned before it is read.
  std::rewind(stream);
  std::string printed;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, stream) != nullptr) printed += chunk;
  std::fclose(stream);
  EXPECT_EQ(printed, report);

  // Refused frees from earlier tests in the same process stay counted, so a clean result can be
  // expected only when there were none and no other block is live.
  const uint64_t badBefore = hostMemoryStatistics().badFrees;
  EXPECT_EQ(hostFree(leak, 78, u"sct.cpp"), 0);
  EXPECT_EQ(hostMemoryReport().find(line), std::string::npos);
  // The tool shows the report only when something is wrong.
  if (badBefore == 0 && hostLiveBlockCount() == 0) {
    EXPECT_TRUE(hostMemoryIsClean());
  }
}

TEST(HostMemory, TheReportNamesBadFrees) {
  int notABlock = 0;
  EXPECT_EQ(hostFree(&notABlock, 301, u"writer.cpp"), -1);
  const std::string report = hostMemoryReport();
  const std::vector<HostBadFree> records = hostBadFrees();
  // With 64 records already held, this free may not be among those the report lists, so its text
  // is not checked.
  if (records.size() < 64) {
    EXPECT_NE(report.find("bad free of 0x"), std::string::npos) << report;
    EXPECT_NE(report.find("at writer.cpp:301"), std::string::npos) << report;
  }
}

TEST(HostMemory, BytesInUseAndThePeakFollowTheBlocks) {
  hostResetPeakBytes();
  const HostMemoryStatistics before = hostMemoryStatistics();
  EXPECT_EQ(before.peakBytes, before.liveBytes);

  void* first = hostAlloc(1000, 1, 1, u"peak.cpp");
  void* second = hostAlloc(3000, 1, 2, u"peak.cpp");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Freed before the third allocation so that peak and current use part: 1000 + 3000 peaks at
  // 4000, the free leaves 3000, and 500 more gives 3500.
  EXPECT_EQ(hostFree(first, 3, u"peak.cpp"), 0);
  void* third = hostAlloc(500, 1, 4, u"peak.cpp");
  ASSERT_NE(third, nullptr);

  HostMemoryStatistics during = hostMemoryStatistics();
  EXPECT_EQ(during.liveBytes, before.liveBytes + 3500);
  EXPECT_EQ(during.liveBlocks, before.liveBlocks + 2);
  EXPECT_EQ(during.peakBytes, before.liveBytes + 4000);
  EXPECT_EQ(during.allocations, before.allocations + 3);

  EXPECT_EQ(hostFree(second, 5, u"peak.cpp"), 0);
  EXPECT_EQ(hostFree(third, 6, u"peak.cpp"), 0);
  const HostMemoryStatistics after = hostMemoryStatistics();
  EXPECT_EQ(after.liveBytes, before.liveBytes);
  // Freeing everything does not lower the peak; only the reset below brings it down to the bytes
  // now live.
  EXPECT_EQ(after.peakBytes, before.liveBytes + 4000);
  hostResetPeakBytes();
  EXPECT_EQ(hostMemoryStatistics().peakBytes, before.liveBytes);
}

TEST(HostMemory, ABlockLargerThanTheAddressSpaceIsRefused) {
  // The request can be counted on to fail only where pointers are 32 bits wide, since UINT32_MAX
  // bytes would then need the entire address space.
  if (sizeof(void*) > 4) {
    GTEST_SKIP() << "every 32-bit count fits a 64-bit address space";
  }
  const HostMemoryStatistics before = hostMemoryStatistics();
  EXPECT_EQ(hostAlloc(UINT32_MAX, 1, 1, u"huge.cpp"), nullptr);
  const HostMemoryStatistics after = hostMemoryStatistics();
  EXPECT_EQ(after.failedAllocations, before.failedAllocations + 1);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

}  // namespace
