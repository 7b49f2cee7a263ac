// A 32-bit caller may keep the stack only 4-byte aligned: the original i386
// ABI promised no more, and hosts built with older compilers, other
// languages' foreign-function interfaces or hand-written glue still call
// that way. Every function that crosses the boundary must then work all the
// same and, being stdcall, remove its own arguments.
//
// The built module is loaded from ../lib beside this program, over the real
// kernel and colour library, and each of its exports, and the kernel's and
// colour library's calls, is called through stack::callAtStackOffset with
// the stack at 0, 4, 8 and 12 bytes past 16-byte alignment. A function that
// assumes more alignment than it gets dies on its first aligned SSE store to
// the stack. Results are compared with those of an ordinary call.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "color/color_test_support.h"
#include "host/color.h"
#include "host/filter.h"
#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "stack/stack_call.h"
#include "testhost/bitmap_rows.h"
#include "testhost/sct_builder.h"

namespace stack {
namespace {

namespace fs = std::filesystem;

// The stdcall promise, checked after every call through the helper.
void expectStdcall(const StackCall& call, const char* function) {
  // A stdcall function pops its arguments itself. One that left this to the caller would, for a
  // single pointer, leave 4 bytes on the stack and show up here as a change.
  EXPECT_EQ(call.stackChange, 0)
      << function << " did not remove exactly its own arguments";
  // The i386 conventions make the callee preserve these registers, and code that realigns its
  // stack on entry must still restore them before returning.
  EXPECT_TRUE(call.registersKept)
      << function << " did not keep ebx, esi and edi";
}

// ---------------------------------------------------------------------------
// The module file.

fs::path executableFolder() {
#if defined(_WIN32)
  // Room for the longest path Windows allows, 32767 characters and a terminator, so the name is
  // not cut short.
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, &buffer[0],
                                          static_cast<DWORD>(buffer.size()));
  // The returned length leaves out the terminator, so this drops the unused zeros, which would
  // otherwise become part of the path.
  buffer.resize(length);
  return fs::path(buffer).parent_path();
#else
  // This link names the running program itself, whatever the current folder or the name it was
  // started by.
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

// Holds the exports as plain addresses, because callAtStackOffset takes an address and a list of
// words; asFunction gives one its type for an ordinary call. A null library means that loading
// failed.
struct Module {
  void* library = nullptr;
  const void* info = nullptr;
  const void* load = nullptr;
  const void* save = nullptr;
  const void* loadHook = nullptr;
};

#if defined(_WIN32)
const char* const kModuleFile = "sctfilter.dll";
const void* findExport(void* library, const char* name) {
  // GetProcAddress returns a function pointer of a general type; it is converted so that both
  // platforms hand back the same kind of address.
  return reinterpret_cast<const void*>(
      GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
const char* const kModuleFile = "sctfilter.so";
const void* findExport(void* library, const char* name) {
  return dlsym(library, name);
}
#endif

// Reports a failed load or a missing export without ending the test, since a function that returns
// a value cannot use gtest's fatal assertions. SetUp makes the failure fatal by asserting on info.
Module openModule() {
  // Found from the program's own folder, so the tests run the same from any current folder.
  const fs::path path = executableFolder() / ".." / "lib" / kModuleFile;
  Module module;
#if defined(_WIN32)
  module.library = LoadLibraryW(path.wstring().c_str());
#else
  // RTLD_NOW resolves every function when loading, so a missing symbol fails here and not in the
  // middle of a call on a shifted stack. RTLD_LOCAL keeps the module's names from being used to
  // resolve symbols of libraries loaded later.
  module.library = dlopen(path.string().c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  if (module.library == nullptr) {
    ADD_FAILURE() << "cannot load " << path.string();
    return module;
  }
  module.info = findExport(module.library, FLT_EXPORT_INFO);
  module.load = findExport(module.library, FLT_EXPORT_LOAD);
  module.save = findExport(module.library, FLT_EXPORT_SAVE);
  module.loadHook = findExport(module.library, FLT_EXPORT_LOAD_HOOK);
  EXPECT_NE(module.info, nullptr);
  EXPECT_NE(module.load, nullptr);
  EXPECT_NE(module.save, nullptr);
  EXPECT_NE(module.loadHook, nullptr);
  return module;
}

void closeModule(const Module& module) {
  // TearDown also runs when SetUp failed to load the module, and then there is nothing to close.
  if (module.library == nullptr) return;
#if defined(_WIN32)
  // The two platforms signal success in opposite ways: FreeLibrary returns nonzero, dlclose
  // returns zero.
  EXPECT_NE(FreeLibrary(static_cast<HMODULE>(module.library)), 0);
#else
  EXPECT_EQ(dlclose(module.library), 0);
#endif
}

// Copies the address byte by byte into a function pointer, since C++ does not guarantee a direct
// cast between object and function pointers. The size check stops the build where the two differ.
// The caller must name the type the export really has.
template <typename Function>
Function asFunction(const void* address) {
  Function function;
  static_assert(sizeof function == sizeof address, "code addresses");
  std::memcpy(&function, &address, sizeof function);
  return function;
}

// ---------------------------------------------------------------------------
// Files.

std::vector<uint8_t> readFile(const fs::path& path) {
  // A file that cannot be opened gives an empty vector, not an error.
  std::ifstream stream(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(stream), {});
}

// A failed write fails the test, but the fatal assertion returns only from this helper, so SetUp
// carries on with the next file.
void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream stream(path, std::ios::binary);
  stream.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(stream.good()) << "cannot write " << path.string();
}

// One image of each depth: odd widths give padded lines a pad byte, and the
// CMYK image runs through the colour library.
struct Image {
  // The file's name within the test's folder. SetUp writes it there, and the tests build the full
  // path from it with name().
  const char* leaf;
  testhost::SctBuilder builder;
  // The depth fltInfo should report: 8 for one separation and 24 for three. Four inks are also
  // expected as 24, not 32.
  int32_t bitsPerPixel;
};

// Builds the list anew on every call. SetUp writes the files from one call and the tests take the
// expected sizes from another, so the list must come out the same each time.
std::vector<Image> images() {
  std::vector<Image> list;
  list.push_back({"gray.sct", testhost::SctBuilder(1, 7, 37), 8});
  list.push_back({"rgb.sct", testhost::SctBuilder(3, 9, 29), 24});
  // Changes the builder already in the list, so it has to stand directly after the RGB entry; only
  // that file gets padded lines.
  list.back().builder.padded();
  list.push_back({"cmyk.sct", testhost::SctBuilder(4, 5, 19), 24});
  return list;
}

// ---------------------------------------------------------------------------
// The host functions the requests carry. Their own stack does not matter
// here: the module calls them as the compiler does.

int32_t FLT_CALL FLT_REALIGN storeRow(FltHostValue, FltBitmap* bitmap,
                                      const uint8_t* rowBuffer, uint32_t,
                                      int32_t row, int32_t, FltHostValue) {
  // Puts the row into the bitmap the module passes along, the one from loadRequest, where the test
  // later compares it.
  testhost::storeRow(bitmap, row, rowBuffer);
  return 1;
}

// Lives in the test for the length of a save: it owns the row buffer lent to the module and counts
// the calls of finishSave.
struct SaveHost {
  std::vector<uint8_t> rowBuffer;
  int finishCalls = 0;
};

int32_t FLT_CALL FLT_REALIGN prepareSave(FltBitmap* bitmap, FltHostValue*,
                                         FltHostValue saveValueA, FltHostValue*,
                                         uint8_t** saveRowBuffer, int32_t,
                                         FltHostValue, FltHostValue,
                                         FltHostValue*) {
  // The request carries the SaveHost's address as a plain host value, and here it is turned back
  // into a pointer.
  auto* host = reinterpret_cast<SaveHost*>(saveValueA);
  // Sized for this bitmap before the pointer is handed out, because assign may move the storage.
  // The buffer must not be resized again while the module is using it.
  host->rowBuffer.assign(testhost::saveRowBufferBytes(*bitmap), 0);
  *saveRowBuffer = host->rowBuffer.data();
  return 1;
}

int32_t FLT_CALL FLT_REALIGN finishSave(FltBitmap*, FltHostValue*,
                                        FltHostValue* saveState2, uint8_t**,
                                        FltHostValue*) {
  // Here the host value arrives by address, so it takes one more dereference than in prepareSave.
  // saveRequest puts the same SaveHost in both save values, so either one leads to it.
  ++reinterpret_cast<SaveHost*>(*saveState2)->finishCalls;
  return 1;
}

// ---------------------------------------------------------------------------

class StackAlignmentTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test =
        ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        std::string(test->test_suite_name()) + "-" + test->name();
    // Names of parameterised tests contain slashes, which would make nested folders:
    // Offsets/StackAlignmentTest and KernelCalls/StackOffset4 become
    // Offsets-StackAlignmentTest-KernelCalls-StackOffset4.
    for (char& character : name) {
      if (character == '/') character = '-';
    }
#if defined(_WIN32)
    name += "-" + std::to_string(GetCurrentProcessId());
#else
    // The process id keeps runs of the same test at the same time out of each other's folder.
    name += "-" + std::to_string(getpid());
#endif
    folder_ = fs::temp_directory_path() / ("sct-stack-" + name);
    // Clears what an interrupted run with the same process id may have left, so that each test
    // starts with only the files written below.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const Image& image : images()) {
      writeFile(folder_ / image.leaf, image.builder.bytes());
    }
    module_ = openModule();
    // Fatal, so the test body does not run with null addresses; TearDown still follows.
    ASSERT_NE(module_.info, nullptr);
  }

  void TearDown() override {
    closeModule(module_);
    // With an error code the removal does not throw, so a file that cannot be deleted does not
    // hide the checks below.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    // The host's open files and memory are counted for the process, so each test must close its
    // handles and release its bitmaps; a leak then fails the test that made it.
    EXPECT_EQ(hostOpenFileCount(), 0u);
    EXPECT_TRUE(hostMemoryIsClean()) << hostMemoryReport();
  }

  uint32_t offset() const { return GetParam(); }
  std::u16string name(const char* leaf) const {
    return (folder_ / leaf).u16string();
  }

  // A request of each kind, filled as a host fills it.
  FltLoadRequest loadRequest(const std::u16string& file, FltBitmap* bitmap) {
    // The load fills the bitmap in; before that only its size is set and everything else is zero.
    std::memset(bitmap, 0, sizeof *bitmap);
    bitmap->structSize = sizeof *bitmap;
    FltLoadRequest request;
    // Every field not set below stays zero or null, instead of reaching the module as whatever was
    // on the stack.
    std::memset(&request, 0, sizeof request);
    // Only the pointer is stored, so the caller has to keep the string alive until the module
    // returns. The tests hold it in a local variable for this reason.
    request.fileName = file.c_str();
    request.bitmap = bitmap;
    request.rowCallback = storeRow;
    return request;
  }

  FltSaveRequest saveRequest(const std::u16string& file, FltBitmap* bitmap,
                             SaveHost* host) {
    FltSaveRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = file.c_str();
    request.bitmap = bitmap;
    // Both values carry the same SaveHost, which must outlive the save, since prepareSave and
    // finishSave write to it.
    request.saveValueA = reinterpret_cast<FltHostValue>(host);
    request.saveValueB = reinterpret_cast<FltHostValue>(host);
    request.prepareSave = prepareSave;
    request.finishSave = finishSave;
    return request;
  }

  fs::path folder_;
  Module module_;
};

TEST_P(StackAlignmentTest, FltInfoProbesEachDepth) {
  for (const Image& image : images()) {
    SCOPED_TRACE(image.leaf);
    const std::u16string file = name(image.leaf);
    const FltHandle handle = hostOpen(file.c_str(), HOST_OPEN_READ, 0);
    ASSERT_NE(handle, FLT_INVALID_HANDLE);
    FltFileInfo info;
    std::memset(&info, 0, sizeof info);
    FltInfoRequest request;
    std::memset(&request, 0, sizeof request);
    // The module gets a file that is already open and does not own it: the hostClose at the end of
    // the loop succeeds only if fltInfo left the handle open.
    request.file = handle;
    request.fileInfo = &info;
    // The export takes one pointer, passed as a single 32-bit word; the offset is the test's
    // parameter.
    const StackCall call =
        callAtStackOffset(module_.info, offset(), {word(&request)});
    expectStdcall(call, "fltInfo");
    EXPECT_EQ(call.status(), FLT_SUCCESS);
    EXPECT_EQ(info.format, FLT_FORMAT_SCT);
    EXPECT_EQ(info.width, image.builder.pixelsPerLine());
    EXPECT_EQ(info.height, image.builder.lineCount());
    EXPECT_EQ(info.bitsPerPixel, image.bitsPerPixel);
    EXPECT_EQ(hostClose(handle), 0);
  }
}

TEST_P(StackAlignmentTest, FltLoadDecodesAsAnOrdinaryCallDoes) {
  for (const Image& image : images()) {
    SCOPED_TRACE(image.leaf);
    const std::u16string file = name(image.leaf);
    FltBitmap expected;
    FltLoadRequest ordinary = loadRequest(file, &expected);
    // The ordinary call comes first and sets the expected rows, so a fault in the decoding itself
    // shows up here and not as an alignment failure.
    ASSERT_EQ(asFunction<FltLoadEntry>(module_.load)(&ordinary), FLT_SUCCESS);
    FltBitmap bitmap;
    FltLoadRequest request = loadRequest(file, &bitmap);
    const StackCall call =
        callAtStackOffset(module_.load, offset(), {word(&request)});
    expectStdcall(call, "fltLoad");
    EXPECT_EQ(call.status(), FLT_SUCCESS);
    ASSERT_NE(bitmap.pixels, nullptr);
    // The rows are compared by content, as each load has pixels of its own at another address.
    EXPECT_EQ(testhost::rowBytes(bitmap), testhost::rowBytes(expected));
    // Both bitmaps belong to the test, and TearDown fails if either one is left.
    hostReleaseBitmap(&bitmap);
    hostReleaseBitmap(&expected);
  }
}

TEST_P(StackAlignmentTest, FltSaveWritesAsAnOrdinaryCallDoes) {
  // Loaded once by an ordinary call and used by both saves, so the two files come from the same
  // pixels.
  FltBitmap bitmap;
  const std::u16string input = name("rgb.sct");
  FltLoadRequest load = loadRequest(input, &bitmap);
  ASSERT_EQ(asFunction<FltLoadEntry>(module_.load)(&load), FLT_SUCCESS);

  // The same name both times, so that the name field agrees too.
  const std::u16string output = name("saved.sct");
  SaveHost ordinaryHost;
  FltSaveRequest ordinary = saveRequest(output, &bitmap, &ordinaryHost);
  ASSERT_EQ(asFunction<FltSaveEntry>(module_.save)(&ordinary), FLT_SUCCESS);
  const std::vector<uint8_t> expected = readFile(folder_ / "saved.sct");
  // Removed so that a second save that wrote nothing cannot pass by leaving the first file in
  // place.
  fs::remove(folder_ / "saved.sct");

  // A host of its own, so that the count of finishCalls covers this save alone.
  SaveHost host;
  FltSaveRequest request = saveRequest(output, &bitmap, &host);
  const StackCall call =
      callAtStackOffset(module_.save, offset(), {word(&request)});
  expectStdcall(call, "fltSave");
  EXPECT_EQ(call.status(), FLT_SUCCESS);
  EXPECT_EQ(host.finishCalls, 1);
  EXPECT_EQ(readFile(folder_ / "saved.sct"), expected);
  hostReleaseBitmap(&bitmap);
}

TEST_P(StackAlignmentTest, LoadHookRegistersItself) {
  // The hook takes no arguments, so there is nothing for it to remove from the stack.
  const StackCall call = callAtStackOffset(module_.loadHook, offset(), {});
  expectStdcall(call, "the load hook");
  EXPECT_EQ(call.status(), 1);
  const std::vector<FltLoadHook> registered = hostRegisteredModules();
  // The module hands its own hook's address to the kernel. The list is searched, not indexed,
  // because it may hold other entries.
  EXPECT_NE(std::find(registered.begin(), registered.end(),
                      asFunction<FltLoadHook>(module_.loadHook)),
            registered.end());
}

// The kernel's calls as a module built elsewhere may make them: a file
// written, measured and read back, a block allocated and freed, a bitmap set
// up and a row fetched.
TEST_P(StackAlignmentTest, KernelCalls) {
  const std::u16string file = name("kernel.bin");
  const StackCall open =
      callAtStackOffset(&hostOpen, offset(),
                        {word(file.c_str()),
                         word(int32_t{HOST_OPEN_CREATE | HOST_OPEN_READ_WRITE |
                                      HOST_OPEN_TRUNCATE}),
                         word(int32_t{HOST_PERMISSION_WRITE})});
  expectStdcall(open, "hostOpen");
  // The handle comes back as a signed status and is passed on as an unsigned word in the calls
  // below.
  const auto handle = static_cast<uint32_t>(open.status());
  ASSERT_NE(open.status(), FLT_INVALID_HANDLE);

  // The array includes its terminator, so 16 bytes are written.
  const char text[] = "four-byte stack";
  const StackCall write = callAtStackOffset(
      &hostWrite, offset(),
      {handle, word(text), word(static_cast<int32_t>(sizeof text))});
  expectStdcall(write, "hostWrite");
  EXPECT_EQ(write.status(), static_cast<int32_t>(sizeof text));

  // A 64-bit argument in two words, and a 64-bit result in edx:eax.
  const int64_t position = 5;
  // On the stack the low word comes first: position 5 is passed as the words 5 and 0. Swapped,
  // they would ask for an offset of 5 * 2^32.
  const StackCall seek = callAtStackOffset(
      &hostSeek, offset(),
      {handle, static_cast<uint32_t>(position),
       static_cast<uint32_t>(static_cast<uint64_t>(position) >> 32),
       word(int32_t{HOST_SEEK_SET})});
  expectStdcall(seek, "hostSeek");
  // wide() joins both result registers; status() alone would miss a wrong upper half.
  EXPECT_EQ(seek.wide(), position);

  // Filled with zeros so that the four bytes read end as a string. From position 5 of the text
  // they are "byte", which also proves that the seek took effect.
  char back[sizeof text] = {};
  const StackCall read = callAtStackOffset(
      &hostRead, offset(), {handle, word(back), word(int32_t{4})});
  expectStdcall(read, "hostRead");
  EXPECT_EQ(read.status(), 4);
  EXPECT_EQ(std::string(back), "byte");

  const StackCall close = callAtStackOffset(&hostClose, offset(), {handle});
  expectStdcall(close, "hostClose");
  EXPECT_EQ(close.status(), 0);

  const char16_t* const tag = u"stack_alignment_test.cpp";
  const StackCall alloc =
      callAtStackOffset(&hostAlloc, offset(),
                        {word(uint32_t{100}), word(int32_t{1}),
                         word(int32_t{__LINE__}), word(tag)});
  expectStdcall(alloc, "hostAlloc");
  ASSERT_NE(alloc.status(), 0);
  // The address just returned goes back as a word, which is enough because pointers are 32 bits
  // wide here.
  const StackCall free =
      callAtStackOffset(&hostFree, offset(),
                        {static_cast<uint32_t>(alloc.result),
                         word(int32_t{__LINE__}), word(tag)});
  expectStdcall(free, "hostFree");
  EXPECT_EQ(free.status(), 0);

  FltBitmap bitmap{};
  bitmap.structSize = sizeof bitmap;
  const StackCall init =
      callAtStackOffset(&hostInitBitmap, offset(),
                        {word(&bitmap), word(uint32_t{sizeof bitmap}),
                         word(int32_t{3}), word(int32_t{2}), word(int32_t{8})});
  expectStdcall(init, "hostInitBitmap");
  ASSERT_EQ(init.status(), 1);
  const StackCall gray =
      callAtStackOffset(&hostPrepareGrayBitmap, offset(), {word(&bitmap)});
  expectStdcall(gray, "hostPrepareGrayBitmap");
  EXPECT_EQ(gray.status(), 1);
  // Marks the first pixel of row 1, one whole line into the pixels. Fetching row 1 must bring it
  // back, while fetching row 0 by mistake would not.
  bitmap.pixels[bitmap.bytesPerLine] = 0x42;
  uint8_t row[4] = {};
  const StackCall fetch = callAtStackOffset(
      &hostGetBitmapRow, offset(),
      {word(&bitmap), word(row), word(int32_t{1}), word(int32_t{3})});
  expectStdcall(fetch, "hostGetBitmapRow");
  EXPECT_EQ(fetch.status(), 1);
  EXPECT_EQ(row[0], 0x42);
  hostReleaseBitmap(&bitmap);

  // Hands the hook's address to the kernel directly, where LoadHookRegistersItself lets the module
  // make this call.
  const StackCall registerModule = callAtStackOffset(
      &hostRegisterModule, offset(), {word(module_.loadHook)});
  expectStdcall(registerModule, "hostRegisterModule");
  EXPECT_EQ(registerModule.status(), 1);
}

// The colour library's three calls, on one row of inks, against an
// ordinary conversion of the same row.
TEST_P(StackAlignmentTest, ColourLibraryCalls) {
  const std::vector<uint8_t> inks = color_test::inkSamples();
  // Each pixel has four ink bytes, and clrConvert is told the number of pixels, not bytes.
  const auto pixelCount = static_cast<int32_t>(inks.size() / 4);
  const color_test::Converter ordinary;
  ASSERT_EQ(ordinary.status(), CLR_SUCCESS);
  const std::vector<uint8_t> expected = ordinary.convert(inks);
  // Makes sure that the reference conversion gave pixels before the other result is compared with
  // it.
  ASSERT_FALSE(expected.empty());

  color_test::LoaderParams loader;
  // clrCreate stores the new converter here through its address; the later calls pass the
  // converter itself as a word.
  ClrConverter converter = nullptr;
  const StackCall create = callAtStackOffset(
      &clrCreate, offset(),
      {word(&converter), word(int32_t{CLR_CREATE_TARGET}),
       word(int32_t{CLR_CREATE_OPTIONS}), word(&loader.params)});
  expectStdcall(create, "clrCreate");
  ASSERT_EQ(create.status(), CLR_SUCCESS);
  // As large as the input, since the output also takes four bytes for a pixel; a smaller buffer
  // would be overrun.
  std::vector<uint8_t> pixels(inks.size());
  const StackCall convert = callAtStackOffset(
      &clrConvert, offset(),
      {word(converter), word(inks.data()), word(pixels.data()),
       word(pixelCount), word(int32_t{CLR_CONVERT_ROWS}), word(int32_t{0}),
       word(int32_t{0})});
  expectStdcall(convert, "clrConvert");
  EXPECT_EQ(convert.status(), CLR_SUCCESS);
  EXPECT_EQ(pixels, expected);
  const StackCall release =
      callAtStackOffset(&clrRelease, offset(), {word(converter)});
  expectStdcall(release, "clrRelease");
  EXPECT_EQ(release.status(), CLR_SUCCESS);
}

// Runs each test once for every stack offset, as a separate test with its own folder and module
// handle, so a failure names the offset that caused it.
INSTANTIATE_TEST_SUITE_P(
    Offsets, StackAlignmentTest, ::testing::ValuesIn(kStackOffsets),
    [](const ::testing::TestParamInfo<uint32_t>& parameter) {
      // gtest allows only letters, digits and underscores in these names, so the number is joined
      // on directly, as in StackOffset12.
      return "StackOffset" + std::to_string(parameter.param);
    });

}  // namespace
}  // namespace stack
