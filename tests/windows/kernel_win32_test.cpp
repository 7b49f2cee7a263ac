// The kernel's Win32 file unit on real files: how the host's open flags map
// onto CreateFileW's dispositions, the read-only attribute that stands for
// the host's permission, and the sharing that lets others use a file the
// kernel holds open.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>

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

const wchar_t* wide(const std::u16string& name) {
  return reinterpret_cast<const wchar_t*>(name.c_str());
}

DWORD attributesOf(const std::u16string& name) {
  return GetFileAttributesW(wide(name));
}

class Win32FileTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(hostOpenFileCount(), 0u); }
  TemporaryFolder folder_;
};

// Every open flag combination on a missing and on an existing file; each
// open writes "ab" at the start when it may write.
TEST_F(Win32FileTest, OpenFlagsMapOntoTheDispositions) {
  struct Case {
    const char* why;
    int32_t flags;
    bool opensMissing;
    const char* existingAfter;  // nullptr: the existing file does not open
  };
  const Case cases[] = {
      {"read: OPEN_EXISTING", HOST_OPEN_READ, false, "0123"},
      {"read and write: OPEN_EXISTING", HOST_OPEN_READ_WRITE, false, "ab23"},
      {"truncate: TRUNCATE_EXISTING", HOST_OPEN_READ_WRITE | HOST_OPEN_TRUNCATE,
       false, "ab"},
      {"create: OPEN_ALWAYS", HOST_OPEN_CREATE, true, "0123"},
      {"the filter's save flags: OPEN_ALWAYS", kSaveFlags, true, "ab23"},
      {"create and truncate: OPEN_ALWAYS, then emptied",
       kSaveFlags | HOST_OPEN_TRUNCATE, true, "ab"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const bool writable = (c.flags & HOST_OPEN_READ_WRITE) != 0;
    const std::string missing = "missing" + std::to_string(index);
    const std::string existing = "existing" + std::to_string(index);
    ++index;

    FltHandle file =
        hostOpen(folder_.name(kernel_test::widenAscii(missing)).c_str(),
                 c.flags, HOST_PERMISSION_WRITE);
    EXPECT_EQ(file != FLT_INVALID_HANDLE, c.opensMissing);
    EXPECT_EQ(exists(folder_.path(missing)), c.opensMissing);
    if (file != FLT_INVALID_HANDLE) {
      EXPECT_EQ(hostClose(file), 0);
    }

    writeFile(folder_.path(existing), "0123");
    file = hostOpen(folder_.name(kernel_test::widenAscii(existing)).c_str(),
                    c.flags, HOST_PERMISSION_WRITE);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    if (writable) {
      EXPECT_EQ(hostWrite(file, "ab", 2), 2);
    }
    EXPECT_EQ(hostClose(file), 0);
    EXPECT_EQ(readFile(folder_.path(existing)), c.existingAfter);
  }
}

// Reading is implied, so either permission bit makes a writable file; with
// neither the new file is read-only, as 0444 would make it elsewhere.
TEST_F(Win32FileTest, APermissionOfNeitherBitMakesANewFileReadOnly) {
  struct Case {
    int32_t permission;
    bool readOnly;
  };
  const Case cases[] = {
      {HOST_PERMISSION_WRITE, false},
      {HOST_PERMISSION_READ, false},
      {HOST_PERMISSION_WRITE | HOST_PERMISSION_READ, false},
      {0, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permission);
    const std::u16string name =
        folder_.name(kernel_test::widenAscii("new" + std::to_string(index++)));
    const FltHandle file = hostOpen(name.c_str(), kSaveFlags, c.permission);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    // The handle keeps the access it asked for, whatever the attribute.
    EXPECT_EQ(hostWrite(file, "CT", 2), 2);
    EXPECT_EQ(hostClose(file), 0);
    const DWORD attributes = attributesOf(name);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, c.readOnly);
    SetFileAttributesW(wide(name), FILE_ATTRIBUTE_NORMAL);
  }
}

// An existing file keeps its attributes, also when it is emptied.
TEST_F(Win32FileTest, PermissionMattersOnlyForANewFile) {
  for (int32_t flags : {kSaveFlags, kSaveFlags | HOST_OPEN_TRUNCATE}) {
    SCOPED_TRACE(flags);
    writeFile(folder_.path("existing"), "data");
    const std::u16string name = folder_.name(u"existing");
    ASSERT_TRUE(SetFileAttributesW(wide(name), FILE_ATTRIBUTE_ARCHIVE));
    const FltHandle file = hostOpen(name.c_str(), flags, 0);
    ASSERT_NE(file, FLT_INVALID_HANDLE);
    EXPECT_EQ(hostClose(file), 0);
    EXPECT_EQ(attributesOf(name) & FILE_ATTRIBUTE_READONLY, 0u);
  }
}

// While the kernel holds a file, others may still read, write, rename and
// delete it, as they may on POSIX systems.
TEST_F(Win32FileTest, OthersMayUseAFileTheKernelHoldsOpen) {
  const std::u16string name = folder_.name(u"held");
  const FltHandle file =
      hostOpen(name.c_str(), kSaveFlags, HOST_PERMISSION_WRITE);
  ASSERT_NE(file, FLT_INVALID_HANDLE);
  EXPECT_EQ(hostWrite(file, "held", 4), 4);
  EXPECT_EQ(hostSeek(file, 0, HOST_SEEK_CURRENT), 4);  // written through

  const HANDLE other =
      CreateFileW(wide(name), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);

  const std::u16string renamed = folder_.name(u"renamed");
  EXPECT_TRUE(MoveFileW(wide(name), wide(renamed)));
  EXPECT_TRUE(DeleteFileW(wide(renamed)));
  EXPECT_EQ(hostClose(file), 0);
}

}  // namespace
