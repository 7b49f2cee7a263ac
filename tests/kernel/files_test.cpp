// Files by handle on real files: open flags and permissions, names, seeks,
// buffered writes and the positions they leave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

using kernel_test::exists;
using kernel_test::readFile;
using kernel_test::TemporaryFolder;
using kernel_test::writeFile;

constexpr int32_t kSaveFlags = HOST_OPEN_CREATE | HOST_OPEN_READ_WRITE;

class HostFileTest : public ::testing::Test {
 protected:
  void SetUp() override { openBefore_ = hostOpenFileCount(); }
  // Every test closes what it opens; a handle left behind is a kernel leak.
  void TearDown() override { EXPECT_EQ(hostOpenFileCount(), openBefore_); }

  FltHandle open(std::u16string_view leaf, int32_t flags,
                 int32_t permission = HOST_PERMISSION_WRITE) {
    const std::u16string name = folder_.name(leaf);
    return hostOpen(name.c_str(), flags, permission);
  }

  TemporaryFolder folder_;

 private:
  std::size_t openBefore_ = 0;
};

TEST_F(HostFileTest, OnlyTheCreateFlagBringsAMissingFileIntoBeing) {
  struct Case {
    const char* why;
    int32_t flags;
    bool opens;
  };
  const Case cases[] = {
      {"read only", HOST_OPEN_READ, false},
      {"read and write", HOST_OPEN_READ_WRITE, false},
      {"the filter's save flags", kSaveFlags, true},
      {"create without write access", HOST_OPEN_CREATE, true},
      {"create and truncate", kSaveFlags | HOST_OPEN_TRUNCATE, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string leaf = "missing" + std::to_string(index++);
    const FltHandle file =
        open(kernel_test::widenAscii(leaf), c.flags, HOST_PERMISSION_WRITE);
    EXPECT_EQ(file != FLT_INVALID_HANDLE, c.opens);
    EXPECT_EQ(exists(folder_.path(leaf)), c.opens);
    if (file != FLT_INVALID_HANDLE) {
      EXPECT_EQ(hostClose(file), 0);
    }
  }
}

TEST_F(HostFileTest, AnExistingFileIsEmptiedOnlyWhenAskedTo) {
  struct Case {
    const char* why;
    int32_t flags;
    const char* after;  // the file after writing "ab" at the start
  };
  const Case cases[] = {
      {"save flags keep the old bytes", kSaveFlags, "ab23456789"},
      {"read and write keeps them", HOST_OPEN_READ_WRITE, "ab23456789"},
      {"truncate empties", HOST_OPEN_READ_WRITE | HOST_OPEN_TRUNCATE, "ab"},
      {"create and truncate empties", kSaveFlags | HOST_OPEN_TRUNCATE, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    writeFile(folder_.path("existing"), "0123456789");
    const FltHandle file = open(u"existing", c.flags);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    EXPECT_EQ(hostWrite(file, "ab", 2), 2);
    EXPECT_EQ(hostClose(file), 0);
    EXPECT_EQ(readFile(folder_.path("existing")), c.after);
  }
}

// Windows files have no mode bits; tests/windows checks the read-only
// attribute instead.
#if !defined(_WIN32)
TEST_F(HostFileTest, EitherPermissionBitGivesANewFileReadAndWrite) {
  struct Case {
    int32_t permission;
    mode_t mode;  // under a umask of 022
  };
  const Case cases[] = {
      {HOST_PERMISSION_WRITE, 0644},
      {HOST_PERMISSION_READ, 0644},
      {HOST_PERMISSION_WRITE | HOST_PERMISSION_READ, 0644},
      {0, 0444},  // neither: readable only
  };
  const mode_t oldMask = ::umask(022);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permission);
    const std::string leaf = "new" + std::to_string(index++);
    const FltHandle file =
        open(kernel_test::widenAscii(leaf), kSaveFlags, c.permission);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    EXPECT_EQ(hostClose(file), 0);
    struct stat status;
    ASSERT_EQ(::stat(folder_.path(leaf).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, c.mode);
  }
  ::umask(oldMask);
}

TEST_F(HostFileTest, PermissionMattersOnlyForANewFile) {
  writeFile(folder_.path("existing"), "data");
  ::chmod(folder_.path("existing").c_str(), 0640);
  const FltHandle file = open(u"existing", kSaveFlags, 0);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  EXPECT_EQ(hostClose(file), 0);
  struct stat status;
  ASSERT_EQ(::stat(folder_.path("existing").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}
#endif

TEST_F(HostFileTest, UnknownFlagsAndATruncatingReadAreRefused) {
  writeFile(folder_.path("existing"), "0123456789");
  struct Case {
    const char* why;
    int32_t flags;
    int32_t permission;
  };
  const Case cases[] = {
      {"access value 1", 0x1, 0},
      {"access value 3", 0x3, 0},
      {"append bit", 0x8, 0},
      {"exclusive bit", 0x400, 0},
      {"every bit", -1, 0},
      {"truncate without write access", HOST_OPEN_TRUNCATE, 0},
      {"unknown permission bit", kSaveFlags, 0x200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(open(u"existing", c.flags, c.permission), FLT_INVALID_HANDLE);
  }
  EXPECT_EQ(readFile(folder_.path("existing")), "0123456789");
}

TEST_F(HostFileTest, AReadOnlyHandleRefusesWritesAndSaysSoAtClose) {
  writeFile(folder_.path("existing"), "0123456789");
  const FltHandle file = open(u"existing", HOST_OPEN_READ);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  EXPECT_EQ(hostWrite(file, "ab", 2), -1);
  char bytes[4] = {};
  EXPECT_EQ(hostRead(file, bytes, 4), 4);
  EXPECT_EQ(std::string(bytes, 4), "0123");
  EXPECT_EQ(hostClose(file), -1);
  EXPECT_EQ(readFile(folder_.path("existing")), "0123456789");
}

// A name that cannot be turned into one exact path must not open anything:
// a lossy conversion would create or read some other file.
TEST_F(HostFileTest, NamesThatAreNotValidUtf16DoNotOpen) {
  const char16_t high = 0xD83D;  // first half of a pair
  const char16_t low = 0xDE00;   // second half
  struct Case {
    const char* why;
    std::u16string leaf;
  };
  const Case cases[] = {
      {"high surrogate alone", std::u16string{u'a', high, u'b'}},
      {"high surrogate at the end", std::u16string{u'a', high}},
      {"low surrogate alone", std::u16string{u'a', low, u'b'}},
      {"low before high", std::u16string{low, high}},
      {"two highs", std::u16string{high, high, low}},
      // Only U+DC80 to U+DCFF stand for bytes: a byte below 0x80 is ASCII,
      // and U+DC00 would put a NUL into the path.
      {"the unit for 0x7F", std::u16string{u'a', 0xDC7F, u'b'}},
      {"the unit for a NUL", std::u16string{u'a', 0xDC00, u'b'}},
      {"just above the units for bytes", std::u16string{u'a', 0xDD00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(open(c.leaf, kSaveFlags), FLT_INVALID_HANDLE);
  }
  EXPECT_EQ(folder_.entryCount(), 0u);
  EXPECT_EQ(hostOpen(u"", kSaveFlags, HOST_PERMISSION_WRITE),
            FLT_INVALID_HANDLE);
  EXPECT_EQ(hostOpen(nullptr, HOST_OPEN_READ, 0), FLT_INVALID_HANDLE);
}

TEST_F(HostFileTest, NonAsciiNamesReachTheSystemAsUtf8) {
  struct Case {
    std::u16string leaf;
    std::string utf8;
  };
  const Case cases[] = {
      {u"Grüße.sct", u8"Grüße.sct"},
      {u"日本語の画像.sct", u8"日本語の画像.sct"},
      {u"smile 😀.sct", u8"smile 😀.sct"},  // a surrogate pair
      {u"ünï 𝄞 ｃｔ", u8"ünï 𝄞 ｃｔ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    FltHandle file = open(c.leaf, kSaveFlags);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    EXPECT_EQ(hostWrite(file, "CT", 2), 2);
    EXPECT_EQ(hostClose(file), 0);
    EXPECT_EQ(readFile(folder_.path(c.utf8)), "CT");

    file = open(c.leaf, HOST_OPEN_READ, 0);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    char bytes[2] = {};
    EXPECT_EQ(hostRead(file, bytes, 2), 2);
    EXPECT_EQ(hostClose(file), 0);
  }
  EXPECT_EQ(folder_.entryCount(), std::size(cases));
}

// A POSIX name is bytes. Those that are not UTF-8 arrive as lone U+DC80 to
// U+DCFF, one a byte, and reach the system as those bytes again; Windows
// names are UTF-16 already and take no such units.
TEST_F(HostFileTest, LoneLowSurrogatesForBytesReachTheSystemAsThoseBytes) {
  std::u16string everyUnit = u"all ";
  std::string everyByte = "all ";
  for (char16_t unit = 0xDC80; unit <= 0xDCFF; ++unit) {
    everyUnit.push_back(unit);
    everyByte.push_back(static_cast<char>(unit - 0xDC00));
  }
  struct Case {
    const char* why;
    std::u16string leaf;
    std::string bytes;
  };
  const Case cases[] = {
      {"a Latin-1 name", std::u16string(u"caf") + char16_t(0xDCE9) + u".sct",
       "caf\xE9.sct"},
      {"every byte from 0x80 to 0xFF", everyUnit, everyByte},
      // The UTF-8 form of U+DC80 came as three units, and goes back as the
      // three bytes it was.
      {"an encoded surrogate", std::u16string{0xDCED, 0xDCB2, 0xDC80},
       "\xED\xB2\x80"},
      {"beside a pair and a character",
       std::u16string(u"\U0001F600\u00E9") + char16_t(0xDC80),
       "\xF0\x9F\x98\x80\xC3\xA9\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FltHandle file = open(c.leaf, kSaveFlags);
#if defined(_WIN32)
    EXPECT_EQ(file, FLT_INVALID_HANDLE);
#else
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    EXPECT_EQ(hostWrite(file, "CT", 2), 2);
    EXPECT_EQ(hostClose(file), 0);
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(folder_.path())) {
      names.push_back(entry.path().filename().native());
    }
    EXPECT_EQ(names, std::vector<std::string>{c.bytes});

    file = open(c.leaf, HOST_OPEN_READ, 0);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    char bytes[2] = {};
    EXPECT_EQ(hostRead(file, bytes, 2), 2);
    EXPECT_EQ(std::string(bytes, 2), "CT");
    EXPECT_EQ(hostClose(file), 0);
    std::filesystem::remove(folder_.path() + "/" + c.bytes);
#endif
  }
}

TEST_F(HostFileTest, ADirectoryDoesNotOpen) {
  ASSERT_TRUE(std::filesystem::create_directory(folder_.path("folder")));
  EXPECT_EQ(open(u"folder", HOST_OPEN_READ, 0), FLT_INVALID_HANDLE);
  EXPECT_EQ(open(u"folder", kSaveFlags), FLT_INVALID_HANDLE);
}

TEST_F(HostFileTest, UnknownAndClosedHandlesAreRefused) {
  const FltHandle first = open(u"first", kSaveFlags);
  ASSERT_NE(first, FLT_INVALID_HANDLE);
  EXPECT_EQ(hostClose(first), 0);
  // The slot is reused at once; the old handle must not reach the new file.
  const FltHandle second = open(u"second", kSaveFlags);
  ASSERT_NE(second, FLT_INVALID_HANDLE);
  EXPECT_NE(second, first);

  char byte = 0;
  for (FltHandle bad :
       {first, FltHandle{-1}, FltHandle{0}, FltHandle{1}, FltHandle{3},
        FltHandle{12345}, FltHandle{INT32_MAX}, FltHandle{INT32_MIN}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(hostRead(bad, &byte, 1), -1);
    EXPECT_EQ(hostWrite(bad, &byte, 1), -1);
    EXPECT_EQ(hostSeek(bad, 0, HOST_SEEK_SET), -1);
    EXPECT_EQ(hostClose(bad), -1);
  }
  // The refused calls did not touch the live handle.
  EXPECT_EQ(hostWrite(second, "x", 1), 1);
  EXPECT_EQ(hostClose(second), 0);
  EXPECT_EQ(hostClose(second), -1);
  EXPECT_EQ(readFile(folder_.path("second")), "x");
  EXPECT_EQ(readFile(folder_.path("first")), "");
}

// A slot's generation wraps before it would make the handle negative: past
// 32,767 reuses of one slot every handle still works, and each differs from
// the one closed just before.
TEST_F(HostFileTest, AHandleSlotServesPastEveryGeneration) {
  writeFile(folder_.path("file"), "x");
  FltHandle previous = FLT_INVALID_HANDLE;
  for (int cycle = 0; cycle < 32770; ++cycle) {
    const FltHandle file = open(u"file", HOST_OPEN_READ, 0);
    ASSERT_GT(file, 0) << "cycle " << cycle;
    ASSERT_NE(file, previous) << "cycle " << cycle;
    ASSERT_EQ(hostClose(file), 0) << "cycle " << cycle;
    previous = file;
  }
}

// A child process started by the host must not inherit the files that a
// filter has open. (Win32 handles have no such flag: they are inherited only
// when their creator asks for it.)
#if !defined(_WIN32)
TEST_F(HostFileTest, TheDescriptorIsClosedOnExec) {
  const FltHandle file = open(u"file", kSaveFlags);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  const std::string target = folder_.path("file");
  int flagsSeen = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == target) {
      flagsSeen = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    }
  }
  ASSERT_NE(flagsSeen, -1) << "no descriptor found for " << target;
  EXPECT_TRUE(flagsSeen & FD_CLOEXEC);
  EXPECT_EQ(hostClose(file), 0);
}
#endif

TEST_F(HostFileTest, SeeksFromEachOrigin) {
  writeFile(folder_.path("digits"), "0123456789");
  const FltHandle file = open(u"digits", HOST_OPEN_READ, 0);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  struct Step {
    int64_t offset;
    int32_t origin;
    int64_t position;
    char next;  // the byte read there, or 0 at the end
  };
  const Step steps[] = {
      {3, HOST_SEEK_SET, 3, '3'},      {0, HOST_SEEK_CURRENT, 4, '4'},
      {-3, HOST_SEEK_CURRENT, 2, '2'}, {0, HOST_SEEK_END, 10, 0},
      {-1, HOST_SEEK_END, 9, '9'},     {0, HOST_SEEK_SET, 0, '0'},
      {20, HOST_SEEK_SET, 20, 0},  // past the end is a position too
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.offset << " from " << step.origin);
    EXPECT_EQ(hostSeek(file, step.offset, step.origin), step.position);
    char byte = 0;
    EXPECT_EQ(hostRead(file, &byte, 1), step.next ? 1 : 0);
    EXPECT_EQ(byte, step.next);
  }
  EXPECT_EQ(hostClose(file), 0);
}

TEST_F(HostFileTest, AFailedSeekLeavesThePositionAlone) {
  writeFile(folder_.path("digits"), "0123456789");
  const FltHandle file = open(u"digits", HOST_OPEN_READ, 0);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  ASSERT_EQ(hostSeek(file, 4, HOST_SEEK_SET), 4);
  EXPECT_EQ(hostSeek(file, 0, 3), -1);   // no such origin
  EXPECT_EQ(hostSeek(file, 0, -1), -1);  // no such origin
  EXPECT_EQ(hostSeek(file, -1, HOST_SEEK_SET), -1);
  EXPECT_EQ(hostSeek(file, -5, HOST_SEEK_CURRENT), -1);
  EXPECT_EQ(hostSeek(file, -11, HOST_SEEK_END), -1);
  EXPECT_EQ(hostSeek(file, 0, HOST_SEEK_CURRENT), 4);
  EXPECT_EQ(hostClose(file), 0);
}

TEST_F(HostFileTest, SeeksReachBeyondFourGibibytes) {
  const int64_t far = (int64_t{5} << 30) + 3;
  const FltHandle file = open(u"sparse", kSaveFlags);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  ASSERT_EQ(hostSeek(file, far, HOST_SEEK_SET), far);
  EXPECT_EQ(hostWrite(file, "Z", 1), 1);
  const int64_t end = hostSeek(file, 0, HOST_SEEK_END);
  if (end == -1) {
    hostClose(file);
    GTEST_SKIP() << "the file system holds no file this large";
  }
  EXPECT_EQ(end, far + 1);
  EXPECT_EQ(hostSeek(file, -1, HOST_SEEK_CURRENT), far);
  char byte = 0;
  EXPECT_EQ(hostRead(file, &byte, 1), 1);
  EXPECT_EQ(byte, 'Z');
  EXPECT_EQ(hostSeek(file, -(far + 1), HOST_SEEK_CURRENT), 0);
  EXPECT_EQ(hostClose(file), 0);
}

TEST_F(HostFileTest, ReadsFallShortOnlyAtTheEnd) {
  writeFile(folder_.path("digits"), "0123456789");
  const FltHandle file = open(u"digits", HOST_OPEN_READ, 0);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  char bytes[100] = {};
  EXPECT_EQ(hostRead(file, bytes, 0), 0);
  EXPECT_EQ(hostRead(file, bytes, 4), 4);
  EXPECT_EQ(hostRead(file, bytes, 100), 6);
  EXPECT_EQ(std::string(bytes, 6), "456789");
  EXPECT_EQ(hostRead(file, bytes, 1), 0);
  EXPECT_EQ(hostRead(file, bytes, -1), -1);
  EXPECT_EQ(hostRead(file, nullptr, 1), -1);
  EXPECT_EQ(hostClose(file), 0);
}

// The end of a file, once read, is remembered only until the position
// moves: a seek, or a write, asks the system again, and finds what the
// file has become since.
TEST_F(HostFileTest, TheEndOfAFileHoldsUntilThePositionMoves) {
  writeFile(folder_.path("growing"), "abc");
  const FltHandle file = open(u"growing", HOST_OPEN_READ_WRITE, 0);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  char bytes[8] = {};
  EXPECT_EQ(hostRead(file, bytes, 8), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hostRead(file, bytes, 4), 0);
  // Another writer adds to the file behind the handle's back.
  {
    std::ofstream more(folder_.path("growing"), std::ios::app);
    more << "def";
  }
  EXPECT_EQ(hostRead(file, bytes, 4), 0) << "the end is remembered";
  EXPECT_EQ(hostSeek(file, 3, HOST_SEEK_SET), 3);
  ASSERT_EQ(hostRead(file, bytes, 8), 3);
  EXPECT_EQ(std::string(bytes, 3), "def");
  // A write moves the position as well.
  EXPECT_EQ(hostRead(file, bytes, 1), 0);
  EXPECT_EQ(hostWrite(file, "g", 1), 1);
  EXPECT_EQ(hostSeek(file, -1, HOST_SEEK_CURRENT), 6);
  ASSERT_EQ(hostRead(file, bytes, 8), 1);
  EXPECT_EQ(bytes[0], 'g');
  EXPECT_EQ(hostClose(file), 0);
}

// A host learns from this count that a load ran past the end of its file:
// only reads that deliver less than asked count, and only on their thread.
TEST_F(HostFileTest, ShortReadsAreCountedPerThread) {
  writeFile(folder_.path("digits"), "0123456789");
  const FltHandle file = open(u"digits", HOST_OPEN_READ, 0);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  char bytes[100] = {};
  const std::uint64_t before = hostShortReadsOnThisThread();
  EXPECT_EQ(hostRead(file, bytes, 0), 0);
  EXPECT_EQ(hostRead(file, bytes, 10), 10);
  EXPECT_EQ(hostShortReadsOnThisThread(), before);
  EXPECT_EQ(hostRead(file, bytes, 1), 0);
  EXPECT_EQ(hostRead(file, nullptr, 1), -1);
  EXPECT_EQ(hostShortReadsOnThisThread(), before + 2);
  std::uint64_t otherThread = 0;
  std::thread reader([&] {
    const std::uint64_t start = hostShortReadsOnThisThread();
    hostRead(file, bytes, 5);
    otherThread = hostShortReadsOnThisThread() - start;
  });
  reader.join();
  EXPECT_EQ(otherThread, 1u);
  EXPECT_EQ(hostShortReadsOnThisThread(), before + 2);
  EXPECT_EQ(hostClose(file), 0);
}

// A host whose load has failed refuses the loader's further reads on its
// thread: they fail at once, leave the position where it was, are no short
// reads of the file, and other threads read on; the thread reads again once
// the host allows it.
TEST_F(HostFileTest, RefusedReadsFailOnlyOnTheirThreadUntilAllowedAgain) {
  writeFile(folder_.path("digits"), "0123456789");
  const FltHandle file = open(u"digits", HOST_OPEN_READ, 0);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  char bytes[4] = {};
  ASSERT_EQ(hostRead(file, bytes, 2), 2);
  const std::uint64_t shortReads = hostShortReadsOnThisThread();
  hostRefuseReadsOnThisThread(true);
  EXPECT_EQ(hostRead(file, bytes, 2), -1);
  EXPECT_EQ(hostShortReadsOnThisThread(), shortReads);
  int32_t otherThread = 0;
  std::thread reader([&] { otherThread = hostRead(file, bytes, 2); });
  reader.join();
  EXPECT_EQ(otherThread, 2);
  EXPECT_EQ(std::string(bytes, 2), "23");
  hostRefuseReadsOnThisThread(false);
  ASSERT_EQ(hostRead(file, bytes, 2), 2);
  EXPECT_EQ(std::string(bytes, 2), "45");
  EXPECT_EQ(hostClose(file), 0);
}

// Chunk sizes around the write buffer's size, so that every way of filling,
// overflowing and bypassing it is taken.
TEST_F(HostFileTest, WritesOfEverySizeArriveInOrder) {
  const int32_t sizes[] = {1,     1, 2,     3,      100,    65535, 1,
                           65536, 1, 65537, 200000, 40000,  40000, 1,
                           65534, 2, 1,     3,      131072, 7};
  std::string expected;
  const FltHandle file = open(u"chunks", kSaveFlags);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  for (int32_t size : sizes) {
    std::string chunk(static_cast<std::size_t>(size), '\0');
    for (char& byte : chunk) {
      byte = static_cast<char>((expected.size() * 131 + 7) >> 3);
      expected.push_back(byte);
    }
    ASSERT_EQ(hostWrite(file, chunk.data(), size), size);
  }
  EXPECT_EQ(hostSeek(file, 0, HOST_SEEK_CURRENT),
            static_cast<int64_t>(expected.size()));
  EXPECT_EQ(hostClose(file), 0);
  EXPECT_TRUE(readFile(folder_.path("chunks")) == expected);
}

// The writer's header is about two thousand one-byte writes.
TEST_F(HostFileTest, OneByteWritesArriveInOrder) {
  std::string expected;
  const FltHandle file = open(u"header", kSaveFlags);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  for (int index = 0; index < 2048; ++index) {
    const char byte = static_cast<char>(index * 7 + index / 256);
    expected.push_back(byte);
    ASSERT_EQ(hostWrite(file, &byte, 1), 1);
  }
  EXPECT_EQ(hostClose(file), 0);
  EXPECT_EQ(readFile(folder_.path("header")), expected);
}

TEST_F(HostFileTest, PositionsCountBytesStillInTheBuffer) {
  const FltHandle file = open(u"file", kSaveFlags);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  EXPECT_EQ(hostWrite(file, "01234", 5), 5);
  EXPECT_EQ(hostSeek(file, 0, HOST_SEEK_CURRENT), 5);
  EXPECT_EQ(hostWrite(file, "567", 3), 3);
  EXPECT_EQ(hostSeek(file, 0, HOST_SEEK_END), 8);
  EXPECT_EQ(hostSeek(file, 2, HOST_SEEK_SET), 2);
  EXPECT_EQ(hostWrite(file, "X", 1), 1);
  EXPECT_EQ(hostSeek(file, 1, HOST_SEEK_CURRENT), 4);
  EXPECT_EQ(hostWrite(file, "Y", 1), 1);
  EXPECT_EQ(hostSeek(file, -2, HOST_SEEK_CURRENT), 3);
  char bytes[3] = {};
  EXPECT_EQ(hostRead(file, bytes, 3), 3);
  EXPECT_EQ(std::string(bytes, 3), "3Y5");
  EXPECT_EQ(hostClose(file), 0);
  EXPECT_EQ(readFile(folder_.path("file")), "01X3Y567");
}

TEST_F(HostFileTest, AReadAfterWritesStartsAfterThem) {
  writeFile(folder_.path("digits"), "0123456789");
  const FltHandle file = open(u"digits", HOST_OPEN_READ_WRITE);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  EXPECT_EQ(hostWrite(file, "abc", 3), 3);
  char bytes[3] = {};
  EXPECT_EQ(hostRead(file, bytes, 3), 3);
  EXPECT_EQ(std::string(bytes, 3), "345");
  EXPECT_EQ(hostWrite(file, "d", 1), 1);
  EXPECT_EQ(hostClose(file), 0);
  EXPECT_EQ(readFile(folder_.path("digits")), "abc345d789");
}

// Bytes that tell their own offset, so that a read from the wrong place
// shows.
std::string numberedBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t index = 0; index < count; ++index) {
    bytes[index] = static_cast<char>((index * 131 + index / 251) & 0xFF);
  }
  return bytes;
}

// Small reads come from a read-ahead, reads of its size or more straight
// from the system: sizes around 64 KiB take every way of using, draining,
// bypassing and refilling it, and the position follows the caller's reads.
TEST_F(HostFileTest, ReadsOfEverySizeDeliverTheFileInOrder) {
  const std::string expected = numberedBytes(700000);
  writeFile(folder_.path("numbered"), expected);
  const FltHandle file = open(u"numbered", HOST_OPEN_READ, 0);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  const int32_t sizes[] = {1,     2,     6000,  6000,   6000, 65535, 1,
                           65536, 65537, 3,     200000, 1,    40000, 40000,
                           2047,  2048,  65534, 2,      9999, 131072};
  std::string received;
  for (int32_t size : sizes) {
    std::string chunk(static_cast<std::size_t>(size), '\0');
    const int32_t got = hostRead(file, chunk.data(), size);
    ASSERT_GE(got, 0);
    received.append(chunk, 0, static_cast<std::size_t>(got));
    ASSERT_EQ(hostSeek(file, 0, HOST_SEEK_CURRENT),
              static_cast<int64_t>(received.size()));
  }
  // The last read ran into the end of the file.
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(hostClose(file), 0);
}

// Seeks after a small read: inside the bytes read ahead, before them, past
// them, from the end, and one that fails and leaves the position alone.
TEST_F(HostFileTest, SeeksAfterReadAheadLandWhereAsked) {
  const std::string expected = numberedBytes(300000);
  writeFile(folder_.path("numbered"), expected);
  const FltHandle file = open(u"numbered", HOST_OPEN_READ, 0);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  char bytes[16] = {};
  ASSERT_EQ(hostRead(file, bytes, 10), 10);
  struct Step {
    int64_t offset;
    int32_t origin;
    int64_t position;  // -1: the seek fails
  };
  const Step steps[] = {
      {5, HOST_SEEK_SET, 5},
      {100, HOST_SEEK_CURRENT, 109},
      {-50, HOST_SEEK_CURRENT, 63},
      {-200, HOST_SEEK_CURRENT, -1},
      {65000, HOST_SEEK_SET, 65000},
      {70000, HOST_SEEK_SET, 70000},
      {-4, HOST_SEEK_CURRENT, 70000},
      {-10, HOST_SEEK_END, 299990},
      {-299980, HOST_SEEK_CURRENT, 14},
      {0, HOST_SEEK_SET, 0},
      {-1, HOST_SEEK_SET, -1},
      {INT64_MAX, HOST_SEEK_CURRENT, -1},
      {INT64_MIN, HOST_SEEK_CURRENT, -1},
      {250000, HOST_SEEK_SET, 250000},
  };
  int64_t position = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.offset << " from " << step.origin);
    EXPECT_EQ(hostSeek(file, step.offset, step.origin), step.position);
    if (step.position >= 0) position = step.position;
    EXPECT_EQ(hostSeek(file, 0, HOST_SEEK_CURRENT), position);
    ASSERT_EQ(hostRead(file, bytes, 4), 4);
    EXPECT_EQ(std::string(bytes, 4),
              expected.substr(static_cast<std::size_t>(position), 4));
    position += 4;
  }
  EXPECT_EQ(hostClose(file), 0);
}

// A write after a small read lands right behind what the caller has read,
// not where the read-ahead took the system; reading goes on after it.
TEST_F(HostFileTest, WritesBetweenReadsLandAtTheReadPosition) {
  const std::string original = numberedBytes(100000);
  writeFile(folder_.path("numbered"), original);
  const FltHandle file = open(u"numbered", HOST_OPEN_READ_WRITE);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  char bytes[8] = {};
  ASSERT_EQ(hostRead(file, bytes, 8), 8);
  EXPECT_EQ(hostWrite(file, "WXYZ", 4), 4);
  EXPECT_EQ(hostSeek(file, 0, HOST_SEEK_CURRENT), 12);
  ASSERT_EQ(hostRead(file, bytes, 8), 8);
  EXPECT_EQ(std::string(bytes, 8), original.substr(12, 8));
  ASSERT_EQ(hostSeek(file, 4, HOST_SEEK_SET), 4);
  ASSERT_EQ(hostRead(file, bytes, 8), 8);
  EXPECT_EQ(std::string(bytes, 8), original.substr(4, 4) + "WXYZ");
  EXPECT_EQ(hostWrite(file, "!", 1), 1);
  EXPECT_EQ(hostClose(file), 0);
  std::string expected = original;
  expected.replace(8, 4, "WXYZ");
  expected[12] = '!';
  EXPECT_TRUE(readFile(folder_.path("numbered")) == expected);
}

// The short-read count a host takes around a load stays exact with reads
// served from the read-ahead: a read that ends inside the bytes read ahead
// is whole, one that meets the end of the file is short.
TEST_F(HostFileTest, ShortReadsAreCountedThroughTheReadAhead) {
  writeFile(folder_.path("numbered"), numberedBytes(100));
  const FltHandle file = open(u"numbered", HOST_OPEN_READ, 0);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  char bytes[100] = {};
  const std::uint64_t before = hostShortReadsOnThisThread();
  struct Step {
    int32_t asked;
    int32_t delivered;
    std::uint64_t shortSoFar;
  };
  const Step steps[] = {{30, 30, 0}, {30, 30, 0}, {30, 30, 0},
                        {30, 10, 1}, {1, 0, 2},   {30, 0, 3}};
  for (const Step& step : steps) {
    EXPECT_EQ(hostRead(file, bytes, step.asked), step.delivered);
    EXPECT_EQ(hostShortReadsOnThisThread() - before, step.shortSoFar);
  }
  // Back inside the file, reads are whole again.
  ASSERT_EQ(hostSeek(file, 50, HOST_SEEK_SET), 50);
  EXPECT_EQ(hostRead(file, bytes, 50), 50);
  EXPECT_EQ(hostShortReadsOnThisThread() - before, 3u);
  EXPECT_EQ(hostClose(file), 0);
}

TEST_F(HostFileTest, CloseDeliversBufferedBytes) {
  const std::size_t openBefore = hostOpenFileCount();
  const FltHandle file = open(u"file", kSaveFlags);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  EXPECT_EQ(hostWrite(file, "buffered", 8), 8);
  EXPECT_EQ(hostWrite(file, "", 0), 0);
  EXPECT_EQ(hostWrite(file, nullptr, 0), 0);
  EXPECT_EQ(hostOpenFileCount(), openBefore + 1);
  EXPECT_EQ(hostClose(file), 0);
  EXPECT_EQ(readFile(folder_.path("file")), "buffered");
}

}  // namespace

#if !defined(_WIN32)
namespace {

std::string readAll(FltHandle file) {
  std::string bytes;
  char buffer[64];
  for (int32_t got; (got = hostRead(file, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// A host that has its input open lets the filter's opens of that name read
// it: from its start, whatever the host read, and even once the name leads
// elsewhere; every other open goes its own way.
TEST(RoutedOpen, ReadsOfTheNameGetTheHostsOpenFile) {
  const TemporaryFolder folder;
  writeFile(folder.path("in.sct"), "the file as opened");
  const std::u16string name = folder.name(u"in.sct");
  const int held = open(folder.path("in.sct").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  char skipped[4];
  ASSERT_EQ(read(held, skipped, sizeof skipped), 4);
  // The name now leads to another file.
  writeFile(folder.path("new.sct"), "a newer file");
  ASSERT_EQ(rename(folder.path("new.sct").c_str(),
                   folder.path("in.sct").c_str()),
            0);

  hostRouteOpenToFile(name.c_str(), held);
  for (int time = 0; time < 2; ++time) {
    const FltHandle file = hostOpen(name.c_str(), HOST_OPEN_READ, 0);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    EXPECT_EQ(readAll(file), "the file as opened") << "open " << time;
    EXPECT_EQ(hostClose(file), 0);
  }
  // A write, another name and another thread are not routed.
  const FltHandle writer =
      hostOpen(name.c_str(), HOST_OPEN_READ_WRITE, HOST_PERMISSION_WRITE);
  ASSERT_NE(writer, FLT_INVALID_HANDLE);
  EXPECT_EQ(readAll(writer), "a newer file");
  hostClose(writer);
  EXPECT_EQ(hostOpen(folder.name(u"gone.sct").c_str(), HOST_OPEN_READ, 0),
            FLT_INVALID_HANDLE);
  std::string elsewhere;
  std::thread([&] {
    const FltHandle file = hostOpen(name.c_str(), HOST_OPEN_READ, 0);
    elsewhere = readAll(file);
    hostClose(file);
  }).join();
  EXPECT_EQ(elsewhere, "a newer file");

  hostEndRoutedOpen();
  const FltHandle after = hostOpen(name.c_str(), HOST_OPEN_READ, 0);
  EXPECT_EQ(readAll(after), "a newer file");
  hostClose(after);
  close(held);
}

}  // namespace
#endif
