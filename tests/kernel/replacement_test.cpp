// The replacement service: a filter's create routed to a file that takes
// the destination's place only when committed, and nothing left behind by
// a replacement that is not.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

using kernel_test::readFile;
using kernel_test::TemporaryFolder;
using kernel_test::writeFile;

// The flags and permission a filter's save passes.
constexpr int32_t kSaveFlags = HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE;
constexpr int32_t kSavePermission = HOST_PERMISSION_WRITE;

// Opens `name` as a filter's save does, writes `bytes` and closes it.
// Returns hostClose's result, which reports a lost write.
int32_t saveThroughKernel(const std::u16string& name, const std::string& bytes) {
  const FltHandle file = hostOpen(name.c_str(), kSaveFlags, kSavePermission);
  EXPECT_NE(file, FLT_INVALID_HANDLE);
  if (file == FLT_INVALID_HANDLE) return -1;
  hostWrite(file, bytes.data(), static_cast<int32_t>(bytes.size()));
  return hostClose(file);
}

TEST(HostReplacement, ARoutedCreateReplacesTheFileOnlyAtTheCommit) {
  const TemporaryFolder folder;
  const std::u16string name = folder.name(u"out.sct");
  writeFile(folder.path("out.sct"), "old");
  HostReplacementFailure failure;
  const HostReplacementId id = hostBeginReplacement(name.c_str(), &failure);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(hostPendingReplacementCount(), 1u);
  ASSERT_TRUE(hostRouteCreateToReplacement(id, name.c_str()));

  // A read of the name, and a create of another name, are not routed.
  const FltHandle reader = hostOpen(name.c_str(), HOST_OPEN_READ, 0);
  char first[3] = {};
  EXPECT_EQ(hostRead(reader, first, 3), 3);
  EXPECT_EQ(std::string(first, 3), "old");
  hostClose(reader);
  EXPECT_EQ(saveThroughKernel(folder.name(u"other.sct"), "other"), 0);
  EXPECT_EQ(readFile(folder.path("other.sct")), "other");

  EXPECT_EQ(saveThroughKernel(name, "the new file"), 0);
  // Written and closed, and still not in place.
  EXPECT_EQ(readFile(folder.path("out.sct")), "old");
  EXPECT_EQ(folder.entryCount(), 2u);
  ASSERT_TRUE(hostCommitReplacement(id, true, &failure));
  EXPECT_EQ(readFile(folder.path("out.sct")), "the new file");
  EXPECT_EQ(folder.entryCount(), 2u);
  EXPECT_EQ(hostPendingReplacementCount(), 0u);

  // Only one create was routed: the next one opens the file itself.
  EXPECT_EQ(saveThroughKernel(name, "direct"), 0);
  EXPECT_EQ(readFile(folder.path("out.sct")).substr(0, 6), "direct");
}

// A name whose bytes are not UTF-8 comes with a lone low surrogate for each
// such byte; the route matches it unit for unit and the commit puts the file
// under the bytes themselves.
TEST(HostReplacement, ANameOfBytesThatAreNotUtf8IsReplacedUnderThoseBytes) {
  const TemporaryFolder folder;
  const std::string bytes = "caf\xE9.sct";
  const std::u16string name =
      folder.name(std::u16string(u"caf") + char16_t(0xDCE9) + u".sct");
  writeFile(folder.path(bytes), "old");
  HostReplacementFailure failure;
  const HostReplacementId id = hostBeginReplacement(name.c_str(), &failure);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(hostRouteCreateToReplacement(id, name.c_str()));
  EXPECT_EQ(saveThroughKernel(name, "new"), 0);
  EXPECT_EQ(readFile(folder.path(bytes)), "old");
  ASSERT_TRUE(hostCommitReplacement(id, true, &failure));
  EXPECT_EQ(readFile(folder.path(bytes)), "new");
  EXPECT_EQ(folder.entryCount(), 1u);

  // A lone surrogate that stands for no byte names no file.
  const std::u16string refused = folder.name(std::u16string{u'a', 0xDC7F});
  EXPECT_EQ(hostBeginReplacement(refused.c_str(), &failure), 0u);
  EXPECT_EQ(failure.step, HostReplacementStep::kCreate);
  EXPECT_EQ(folder.entryCount(), 1u);
  EXPECT_EQ(hostPendingReplacementCount(), 0u);
}

TEST(HostReplacement, ARouteBelongsToTheThreadThatAskedForIt) {
  const TemporaryFolder folder;
  const std::u16string name = folder.name(u"out.sct");
  const HostReplacementId id = hostBeginReplacement(name.c_str(), nullptr);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(hostRouteCreateToReplacement(id, name.c_str()));
  std::thread([&] { EXPECT_EQ(saveThroughKernel(name, "elsewhere"), 0); })
      .join();
  EXPECT_EQ(readFile(folder.path("out.sct")), "elsewhere");
  hostDiscardReplacement(id);
  EXPECT_EQ(readFile(folder.path("out.sct")), "elsewhere");
}

TEST(HostReplacement, WhatIsNotCommittedLeavesNothing) {
  struct Case {
    const char* why;
    bool existed;     // the destination was there before
    bool keep;        // commit without replacing
    bool leaveOpen;   // commit while the routed handle is open
    HostReplacementStep step;  // the failure; kNone: discarded instead
  };
  const Case cases[] = {
      {"discarded, new", false, false, false, HostReplacementStep::kNone},
      {"discarded, existing", true, false, false, HostReplacementStep::kNone},
      {"an existing file to be kept", true, true, false,
       HostReplacementStep::kExists},
      {"committed while still open", true, false, true,
       HostReplacementStep::kWrite},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.why);
    const TemporaryFolder folder;
    const std::u16string name = folder.name(u"out.png");
    if (testCase.existed) writeFile(folder.path("out.png"), "old");
    const HostReplacementId id = hostBeginReplacement(name.c_str(), nullptr);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(hostRouteCreateToReplacement(id, name.c_str()));
    const FltHandle file = hostOpen(name.c_str(), kSaveFlags, kSavePermission);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    hostWrite(file, "new", 3);
    if (!testCase.leaveOpen) hostClose(file);
    if (testCase.step == HostReplacementStep::kNone) {
      hostDiscardReplacement(id);
    } else {
      HostReplacementFailure failure;
      EXPECT_FALSE(hostCommitReplacement(id, !testCase.keep, &failure));
      EXPECT_EQ(failure.step, testCase.step);
    }
    if (testCase.leaveOpen) hostClose(file);
    EXPECT_EQ(folder.entryCount(), testCase.existed ? 1u : 0u);
    if (testCase.existed) {
      EXPECT_EQ(readFile(folder.path("out.png")), "old");
    }
    EXPECT_EQ(hostPendingReplacementCount(), 0u);
  }
}

// A second routed handle that closes cleanly does not clear the first
// one's lost write.
TEST(HostReplacement, ALostWriteOnARoutedHandleStopsTheCommit) {
  for (const bool secondHandle : {false, true}) {
    SCOPED_TRACE(secondHandle ? "then a second handle closes cleanly"
                              : "one handle");
    const TemporaryFolder folder;
    const std::u16string name = folder.name(u"out.sct");
    writeFile(folder.path("out.sct"), "old");
    const HostReplacementId id = hostBeginReplacement(name.c_str(), nullptr);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(hostRouteCreateToReplacement(id, name.c_str()));
    // Files may not grow past 1 KB for a moment: a write beyond fails with
    // EFBIG, as on a full disk.
    rlimit previous = {};
    getrlimit(RLIMIT_FSIZE, &previous);
    struct sigaction ignore = {};
    struct sigaction previousAction = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previousAction);
    rlimit limit = previous;
    limit.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &limit);
    const int32_t closed = saveThroughKernel(name, std::string(1 << 17, 'x'));
    setrlimit(RLIMIT_FSIZE, &previous);
    sigaction(SIGXFSZ, &previousAction, nullptr);
    EXPECT_EQ(closed, -1);
    if (secondHandle) {
      ASSERT_TRUE(hostRouteCreateToReplacement(id, name.c_str()));
      EXPECT_EQ(saveThroughKernel(name, "short"), 0);
    }

    HostReplacementFailure failure;
    EXPECT_FALSE(hostCommitReplacement(id, true, &failure));
    EXPECT_EQ(failure.step, HostReplacementStep::kWrite);
    EXPECT_EQ(readFile(folder.path("out.sct")), "old");
    EXPECT_EQ(folder.entryCount(), 1u);
  }
}

// All twelve bits: set-user-ID, set-group-ID and sticky too.
TEST(HostReplacement, AnExistingFilesPermissionsPassToItsReplacement) {
  for (const mode_t mode : {mode_t{0604}, mode_t{07755}, mode_t{02640}}) {
    SCOPED_TRACE(mode);
    const TemporaryFolder folder;
    writeFile(folder.path("out.tif"), "old");
    ASSERT_EQ(chmod(folder.path("out.tif").c_str(), mode), 0);
    const std::u16string name = folder.name(u"out.tif");
    const HostReplacementId id = hostBeginReplacement(name.c_str(), nullptr);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(hostCommitReplacement(id, true, nullptr));
    struct stat status;
    ASSERT_EQ(stat(folder.path("out.tif").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode);
    EXPECT_EQ(status.st_size, 0);
  }
}

// Once the clean-up for a signal has run, nothing more takes a name: a
// commit that comes late fails and leaves the folder as it was, and so
// does a new begin.
void commitAfterTheInterruptCleanUp() {
  const TemporaryFolder folder;
  writeFile(folder.path("old.png"), "old");
  const std::u16string existing = folder.name(u"old.png");
  const std::u16string fresh = folder.name(u"new.png");
  const HostReplacementId replacing =
      hostBeginReplacement(existing.c_str(), nullptr);
  const HostReplacementId making = hostBeginReplacement(fresh.c_str(), nullptr);
  ASSERT_NE(replacing, 0u);
  ASSERT_NE(making, 0u);
  for (const HostReplacementId id : {replacing, making}) {
    const std::u16string& name = id == replacing ? existing : fresh;
    ASSERT_TRUE(hostRouteCreateToReplacement(id, name.c_str()));
    EXPECT_EQ(saveThroughKernel(name, "new"), 0);
  }
  const std::size_t committedBefore = hostCommittedReplacementCount();
  hostAbandonReplacements();
  for (const HostReplacementId id : {replacing, making}) {
    SCOPED_TRACE(id == replacing ? "replacing a file" : "a new file");
    HostReplacementFailure failure;
    EXPECT_FALSE(hostCommitReplacement(id, true, &failure));
    EXPECT_EQ(failure.step, HostReplacementStep::kAbandoned);
  }
  HostReplacementFailure failure;
  EXPECT_EQ(hostBeginReplacement(fresh.c_str(), &failure), 0u);
  EXPECT_EQ(failure.step, HostReplacementStep::kAbandoned);
  EXPECT_EQ(readFile(folder.path("old.png")), "old");
  EXPECT_EQ(folder.entryCount(), 1u);
  EXPECT_EQ(hostPendingReplacementCount(), 0u);
  // What the count says after the clean-up is what is in place.
  EXPECT_EQ(hostCommittedReplacementCount(), committedBefore);
}

// The count of committed outputs: every file put in place, new or
// replacing, and every device or FIFO written to; nothing discarded,
// refused or kept.
TEST(HostReplacement, CommittedOutputsAreCounted) {
  const TemporaryFolder folder;
  writeFile(folder.path("old.png"), "old");
  ASSERT_EQ(mkfifo(folder.path("pipe").c_str(), 0600), 0);
  struct Case {
    const char* reason;
    std::u16string name;
    bool commit;
    bool replaceExisting;
    std::size_t counted;
  };
  const std::vector<Case> cases = {
      {"a new file", folder.name(u"new.png"), true, true, 1},
      {"replacing a file", folder.name(u"old.png"), true, true, 1},
      {"a FIFO written to", folder.name(u"pipe"), true, true, 1},
      {"discarded", folder.name(u"gone.png"), false, true, 0},
      {"an existing file kept", folder.name(u"old.png"), true, false, 0},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    const std::size_t before = hostCommittedReplacementCount();
    const HostReplacementId id = hostBeginReplacement(item.name.c_str(), nullptr);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(hostRouteCreateToReplacement(id, item.name.c_str()));
    EXPECT_EQ(saveThroughKernel(item.name, "new"), 0);
    if (item.commit) {
      hostCommitReplacement(id, item.replaceExisting, nullptr);
    } else {
      hostDiscardReplacement(id);
    }
    EXPECT_EQ(hostCommittedReplacementCount() - before, item.counted);
  }
}

// In a child process of its own: the clean-up is for good.
TEST(HostReplacement, AfterTheInterruptCleanUpNothingIsPutInPlace) {
  EXPECT_EXIT(
      {
        commitAfterTheInterruptCleanUp();
        exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A FIFO or a device cannot be replaced by a file: it is written as it is,
// and its descriptor goes at the commit as a file's does. (A FIFO of the
// test's own: a kernel that replaced it by mistake must not take a system
// device with it.)
TEST(HostReplacement, AFifoIsWrittenAsItIsAndLetGo) {
  const TemporaryFolder folder;
  ASSERT_EQ(mkfifo(folder.path("pipe").c_str(), 0600), 0);
  const std::u16string name = folder.name(u"pipe");
  const std::size_t before = kernel_test::countEntries("/proc/self/fd");
  const HostReplacementId id = hostBeginReplacement(name.c_str(), nullptr);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(hostRouteCreateToReplacement(id, name.c_str()));
  // Opened for reading and writing, a FIFO takes a few bytes without a
  // reader.
  EXPECT_EQ(saveThroughKernel(name, "through"), 0);
  ASSERT_TRUE(hostCommitReplacement(id, true, nullptr));
  struct stat status;
  ASSERT_EQ(lstat(folder.path("pipe").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(folder.entryCount(), 1u);
  EXPECT_EQ(kernel_test::countEntries("/proc/self/fd"), before);
}

TEST(HostReplacement, AMissingFolderOrADirectoryIsRefusedAtTheStart) {
  const TemporaryFolder folder;
  HostReplacementFailure failure;
  EXPECT_EQ(hostBeginReplacement(folder.name(u"missing/out.sct").c_str(),
                                 &failure),
            0u);
  EXPECT_EQ(failure.step, HostReplacementStep::kCreate);
  EXPECT_EQ(failure.systemError, ENOENT);
  EXPECT_EQ(hostBeginReplacement(kernel_test::widenAscii(folder.path()).c_str(),
                                 &failure),
            0u);
  EXPECT_EQ(failure.systemError, EISDIR);
  EXPECT_EQ(folder.entryCount(), 0u);
  EXPECT_EQ(hostPendingReplacementCount(), 0u);
}

}  // namespace
