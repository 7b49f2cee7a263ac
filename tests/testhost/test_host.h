// A scriptable host for tests: a second implementation of every host kernel
// and colour library function, linked with the filter's object code instead
// of the real libraries.
//
// Files live in memory, every call is logged with its arguments, and faults
// are injected on demand. The host functions that requests carry (row
// callback, prepareSave, finishSave) are here as well, recording what they
// receive. The state is one process-wide object, since the filter reaches
// the host through plain C functions; each test resets it.
#ifndef TESTHOST_TEST_HOST_H
#define TESTHOST_TEST_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/color.h"
#include "host/filter.h"
#include "host/kernel.h"

namespace testhost {

enum class Op {
  Open,
  Close,
  Read,
  Write,
  Seek,
  Alloc,
  Free,
  InitBitmap,
  GetBitmapRow,
  PrepareGrayBitmap,
  RegisterModule,
  ClrCreate,
  ClrConvert,
  ClrRelease,
  RowCallback,
  PrepareSave,
  FinishSave
};

const char* opName(Op op);

// One host call. Only the fields that belong to the operation are filled.
struct Event {
  Op op = Op::Open;
  int64_t result = 0;

  // Files.
  FltHandle handle = FLT_INVALID_HANDLE;
  std::u16string fileName;  // Open
  int32_t openFlags = 0;    // Open
  int32_t permission = 0;   // Open
  int64_t position = 0;     // Read, Write, Seek: position before the call
  int64_t offset = 0;       // Seek
  int32_t origin = 0;       // Seek
  int32_t byteCount = 0;  // Read, Write: bytes asked; GetBitmapRow; ClrConvert
                          // pixel count

  // Memory.
  uint32_t size = 0;              // Alloc
  int32_t allocFlags = 0;         // Alloc
  int32_t sourceLine = 0;         // Alloc, Free
  std::string sourceFile;         // Alloc, Free (UTF-8)
  const void* address = nullptr;  // Alloc result, Free block, read/write
                                  // buffer, converter, row buffer
  int allocation = 0;  // Alloc, Free: ordinal of the block (1 = first
                       // allocation since reset); 0 for an unknown block

  // Bitmaps.
  const FltBitmap* bitmap = nullptr;
  uint32_t structSize = 0;   // InitBitmap
  int32_t width = 0;         // InitBitmap
  int32_t height = 0;        // InitBitmap
  int32_t bitsPerPixel = 0;  // InitBitmap
  int32_t row = 0;           // GetBitmapRow, RowCallback

  // Index into the matching record vector (rowCalls, creates, converts,
  // prepareCalls, finishCalls).
  size_t record = 0;
};

std::string describe(const Event& event);

// A host call as far as the filter decides it: the operation, where, how
// much, and what the host answered; the addresses of the filter's own
// buffers are left out. Two logs of the same shapes are the same
// conversation with the host.
struct CallShape {
  Op op = Op::Open;
  int64_t position = 0;
  int64_t offset = 0;
  int32_t origin = 0;
  int32_t byteCount = 0;
  uint32_t size = 0;
  int64_t result = 0;
  bool operator==(const CallShape& other) const {
    return op == other.op && position == other.position &&
           offset == other.offset && origin == other.origin &&
           byteCount == other.byteCount && size == other.size &&
           result == other.result;
  }
};
std::vector<CallShape> callShapes(const std::vector<Event>& log);

// Walks a log in order, for tests that check a whole conversation with the
// host: next(op) gives the next call of `op`, and every other call it has to
// step over fails the test as unexpected.
class LogCursor {
 public:
  explicit LogCursor(const std::vector<Event>& log) : log_(log) {}
  // A default Event when the log holds no further `op` (that fails too).
  const Event& next(Op op);
  // Index of the first call not yet taken.
  size_t position() const { return at_; }

 private:
  const std::vector<Event>& log_;
  size_t at_ = 0;
};

// A read cut short or failing. A rule matches a hostRead by its call number
// (1 = first hostRead since reset; 0 = any) and by the position at which the
// read starts (-1 = any; with `fromPosition` every read starting at or after
// it).
struct ReadFault {
  int64_t call = 0;
  int64_t position = -1;
  bool fromPosition = false;
  int32_t deliver = 0;  // at most this many bytes
  bool fail = false;    // return -1 and deliver nothing
};

// A seek whose result is replaced. Matches by call number (0 = any) and by
// origin and offset (origin -1 = any; `matchOffset` false = any offset);
// `occurrence` picks the n-th match (0 = every match). The file position
// still moves where the seek really goes; only the reported value changes.
struct SeekFault {
  int64_t call = 0;
  int32_t origin = -1;
  bool matchOffset = false;
  int64_t offset = 0;
  int occurrence = 0;
  int64_t result = 0;
  int matched = 0;  // bookkeeping
};

// A write that accepts fewer bytes (or fails with -1). Call 0 = every write.
struct WriteFault {
  int64_t call = 0;
  int32_t accept = -1;
};

// An allocation that returns null: by call number (0 = any), by size
// (-1 = any) and by source line (-1 = any).
struct AllocationFault {
  int64_t call = 0;
  int64_t size = -1;
  int32_t line = -1;
};

struct RowCall {
  FltHostValue context = 0;
  FltBitmap* bitmap = nullptr;
  const uint8_t* rowBuffer = nullptr;
  uint32_t flags = 0;
  int32_t row = 0;
  int32_t rowCount = 0;
  FltHostValue userData = 0;
  std::vector<uint8_t> bytes;  // copy of the row as the callback saw it
};

struct CreateCall {
  ClrConverter* converterSlot = nullptr;
  int32_t target = 0;
  int32_t options = 0;
  const ClrParams* paramsAddress = nullptr;
  std::vector<uint8_t> params;  // the 1628 bytes of the block
  const ClrAuxBlock* auxBlock = nullptr;
  const ClrSourceFormat* sourceFormat = nullptr;
  uint32_t auxLevel = 0;               // first word of the aux block
  ClrSourceFormat sourceFormatCopy{};  // the record's three words
  ClrConverter converter = nullptr;    // what was written, or null
};

struct ConvertCall {
  ClrConverter converter = nullptr;
  const uint8_t* source = nullptr;
  uint8_t* destination = nullptr;
  int32_t pixelCount = 0;
  int32_t rows = 0;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  std::vector<uint8_t> sourceBytes;  // 4 x pixelCount bytes
};

struct PrepareSaveCall {
  FltBitmap* bitmap = nullptr;
  FltHostValue* saveState1 = nullptr;
  FltHostValue saveValueA = 0;
  FltHostValue* saveState2 = nullptr;
  FltHostValue saveState2Value = 0;  // *saveState2 on entry
  uint8_t** saveRowBuffer = nullptr;
  int32_t one = 0;
  FltHostValue saveValueC = 0;
  FltHostValue saveValueD = 0;
  FltHostValue* saveState3 = nullptr;
};

struct FinishSaveCall {
  FltBitmap* bitmap = nullptr;
  FltHostValue* saveState1 = nullptr;
  FltHostValue* saveState2 = nullptr;
  uint8_t** saveRowBuffer = nullptr;
  FltHostValue* saveState3 = nullptr;
  uint8_t* rowBufferValue = nullptr;  // *saveRowBuffer at the call
};

// How the test's prepareSave behaves.
struct SaveScript {
  int32_t result = 1;
  // The request whose bitmap prepareSave may replace (needed for swapTo).
  FltSaveRequest* request = nullptr;
  FltBitmap* swapTo = nullptr;  // stored into request->bitmap
  int32_t setBitsPerPixel = 0;  // when non-zero, stored into the bitmap
  bool supplyRowBuffer = true;
  // Size of the host row buffer; -1 = max(bytesPerLine, 3 x width) of the
  // bitmap the request names after the swap.
  int64_t rowBufferSize = -1;
};

// A converter object of the default colour library.
struct Converter {
  int id = 0;
};

class TestHost {
 public:
  // Forgets everything: files, handles, log, faults, records. Blocks still
  // held are freed (they were reported by problems() before).
  void reset();

  // --- Files -------------------------------------------------------------
  void addFile(std::u16string_view name, std::vector<uint8_t> bytes);
  void addFile(std::string_view utf8Name, std::vector<uint8_t> bytes);
  bool hasFile(std::u16string_view name) const;
  bool hasFile(std::string_view utf8Name) const;
  // The bytes of a file (empty when absent).
  const std::vector<uint8_t>& file(std::u16string_view name) const;
  const std::vector<uint8_t>& file(std::string_view utf8Name) const;
  // Opens a file for the test itself (as the host does before fltInfo); the
  // open is not logged and does not count as the filter's.
  FltHandle openForTest(std::string_view utf8Name);
  void closeForTest(FltHandle handle);
  bool isOpen(FltHandle handle) const;
  int64_t position(FltHandle handle) const;
  // Handles that hostOpen gave out and hostClose has not taken back.
  size_t openFilterHandles() const;

  // --- Faults ------------------------------------------------------------
  void failOpen(bool fails = true) { openFails_ = fails; }
  void addReadFault(const ReadFault& fault) { readFaults_.push_back(fault); }
  void cutRead(int64_t call, int32_t deliver);
  void failRead(int64_t call);
  void cutReadsFrom(int64_t position, int32_t deliver);
  void addSeekFault(const SeekFault& fault) { seekFaults_.push_back(fault); }
  // The n-th seek to the end (0 = every one) reports `result`.
  void seekToEndReports(int64_t result, int occurrence = 0);
  void addWriteFault(const WriteFault& fault) { writeFaults_.push_back(fault); }
  void cutWrite(int64_t call, int32_t accept);
  void failEveryWrite();
  void closeReports(int32_t result) {
    closeResult_ = result;
    closeOverridden_ = true;
  }
  void addAllocationFault(const AllocationFault& fault) {
    allocationFaults_.push_back(fault);
  }
  void failAllocation(int64_t call);
  void failAllocationOfSize(int64_t size);
  void initBitmapReports(int32_t result) { initBitmapResult_ = result; }
  void clrCreateReturns(int32_t result) { createResult_ = result; }
  void registerModuleReturns(int32_t result) { registerResult_ = result; }
  // The k-th clrConvert call (1-based) returns `result` without converting.
  void clrConvertReturnsOnCall(int64_t call, int32_t result);

  // --- Log ---------------------------------------------------------------
  const std::vector<Event>& log() const { return log_; }
  std::vector<Event> events(Op op) const;
  size_t count(Op op) const;
  std::vector<Op> ops() const;
  // Position in the log of the first or last event of an operation, or -1.
  long firstIndex(Op op) const;
  long lastIndex(Op op) const;
  // Sizes of the allocations in the order they were made (failed ones too).
  std::vector<uint32_t> allocationSizes() const;
  // For every hostFree, the ordinal of the allocation it released.
  std::vector<int> releaseOrder() const;
  std::string logText() const;

  // --- Checks ------------------------------------------------------------
  // Leaks, unknown or double frees, unreleased converters, bad handles, and
  // handles the filter left open. Empty when all is well.
  std::vector<std::string> problems() const;
  size_t liveBlocks() const { return blocks_.size(); }

  // --- Bitmaps -------------------------------------------------------------
  // A bitmap owned by the host; `bytesPerLine` -1 gives lines padded to 4
  // bytes. Pixel memory is exactly bytesPerLine x height bytes.
  FltBitmap* newBitmap(int32_t width, int32_t height, int32_t bitsPerPixel,
                       int32_t bytesPerLine = -1);
  // A descriptor without pixels, for loads (hostInitBitmap fills it).
  FltBitmap* newDescriptor();
  uint8_t* bitmapRow(FltBitmap* bitmap, int32_t row);
  // Largest pixel memory hostInitBitmap gives; above it the call reports 0.
  void setBitmapLimit(uint64_t bytes) { bitmapLimit_ = bytes; }

  // --- Row callback ------------------------------------------------------
  std::vector<RowCall> rowCalls;
  // Bytes copied from the row buffer at each call; -1 = width x depth / 8
  // of the bitmap the callback receives.
  int64_t rowCopyBytes = -1;
  int32_t rowCallbackResult = 1;
  // Runs at the end of every row callback, e.g. to change the request.
  std::function<void(const RowCall&)> onRow;

  // --- Colour library ------------------------------------------------------
  std::vector<CreateCall> creates;
  std::vector<ConvertCall> converts;
  size_t liveConverters() const { return converters_.size(); }

  // --- Save --------------------------------------------------------------
  SaveScript save;
  std::vector<PrepareSaveCall> prepareCalls;
  std::vector<FinishSaveCall> finishCalls;
  uint8_t* saveRowBuffer() const { return saveRowBuffer_.get(); }
  size_t saveRowBufferSize() const { return saveRowBufferSize_; }

  // Values the test host stores into the save state words that have no
  // defined initial value, so that finishSave can tell them apart.
  static constexpr FltHostValue kState1Mark = 0x51;
  static constexpr FltHostValue kState3Mark = 0x53;

  // --- Implementation of the host calls (used by the C functions) ----------
  FltHandle open(const char16_t* name, int32_t flags, int32_t permission);
  int32_t close(FltHandle handle);
  int32_t read(FltHandle handle, void* buffer, int32_t byteCount);
  int32_t write(FltHandle handle, const void* buffer, int32_t byteCount);
  int64_t seek(FltHandle handle, int64_t offset, int32_t origin);
  void* alloc(uint32_t byteCount, int32_t flags, int32_t line,
              const char16_t* sourceFile);
  int32_t free(void* block, int32_t line, const char16_t* sourceFile);
  int32_t initBitmap(FltBitmap* bitmap, uint32_t structSize, int32_t width,
                     int32_t height, int32_t bitsPerPixel);
  int32_t getBitmapRow(FltBitmap* bitmap, void* buffer, int32_t row,
                       int32_t byteCount);
  int32_t prepareGrayBitmap(FltBitmap* bitmap);
  int32_t registerModule(FltLoadHook address);
  int32_t clrCreate(ClrConverter* converter, int32_t target, int32_t options,
                    ClrParams* params);
  int32_t clrConvert(ClrConverter converter, const uint8_t* source,
                     uint8_t* destination, int32_t pixelCount, int32_t rows,
                     int32_t reserved1, int32_t reserved2);
  int32_t clrRelease(ClrConverter converter);
  int32_t rowCallback(FltHostValue context, FltBitmap* bitmap,
                      const uint8_t* rowBuffer, uint32_t rowFlags, int32_t row,
                      int32_t rowCount, FltHostValue userData);
  int32_t prepareSave(FltBitmap* bitmap, FltHostValue* saveState1,
                      FltHostValue saveValueA, FltHostValue* saveState2,
                      uint8_t** saveRowBuffer, int32_t one,
                      FltHostValue saveValueC, FltHostValue saveValueD,
                      FltHostValue* saveState3);
  int32_t finishSave(FltBitmap* bitmap, FltHostValue* saveState1,
                     FltHostValue* saveState2, uint8_t** saveRowBuffer,
                     FltHostValue* saveState3);

 private:
  struct OpenFile {
    std::u16string name;
    int64_t position = 0;
    int32_t flags = 0;
    bool writable = false;
    bool openedByTest = false;
  };
  struct Block {
    uint32_t size = 0;
    int32_t line = 0;
    std::string sourceFile;
    int allocation = 0;
  };
  struct OwnedBitmap {
    std::unique_ptr<FltBitmap> descriptor;
    std::vector<uint8_t> pixels;
  };

  Event& record(Op op);
  OwnedBitmap* findBitmap(const FltBitmap* bitmap);

  std::map<std::u16string, std::vector<uint8_t>> files_;
  std::map<FltHandle, OpenFile> handles_;
  FltHandle nextHandle_ = 3;
  std::vector<Event> log_;
  std::map<void*, Block> blocks_;
  int allocations_ = 0;
  std::vector<std::string> badCalls_;

  bool openFails_ = false;
  std::vector<ReadFault> readFaults_;
  std::vector<SeekFault> seekFaults_;
  std::vector<WriteFault> writeFaults_;
  std::vector<AllocationFault> allocationFaults_;
  bool closeOverridden_ = false;
  int32_t closeResult_ = 0;
  int32_t initBitmapResult_ = 1;
  int32_t createResult_ = CLR_SUCCESS;
  int32_t registerResult_ = 1;
  std::map<int64_t, int32_t> convertResults_;
  int64_t readCalls_ = 0;
  int64_t writeCalls_ = 0;
  int64_t seekCalls_ = 0;
  int64_t convertCalls_ = 0;

  std::vector<std::unique_ptr<OwnedBitmap>> bitmaps_;
  uint64_t bitmapLimit_ = 64u << 20;

  std::set<Converter*> converters_;
  std::vector<std::unique_ptr<Converter>> converterStore_;
  int nextConverterId_ = 1;

  std::unique_ptr<uint8_t[]> saveRowBuffer_;
  size_t saveRowBufferSize_ = 0;
};

TestHost& host();

// The host functions a request carries, bound to host().
int32_t FLT_CALL FLT_REALIGN rowCallback(
    FltHostValue context, FltBitmap* bitmap, const uint8_t* rowBuffer,
    uint32_t rowFlags, int32_t row, int32_t rowCount, FltHostValue userData);
int32_t FLT_CALL FLT_REALIGN prepareSave(
    FltBitmap* bitmap, FltHostValue* saveState1, FltHostValue saveValueA,
    FltHostValue* saveState2, uint8_t** saveRowBuffer, int32_t one,
    FltHostValue saveValueC, FltHostValue saveValueD, FltHostValue* saveState3);
int32_t FLT_CALL FLT_REALIGN finishSave(FltBitmap* bitmap,
                                        FltHostValue* saveState1,
                                        FltHostValue* saveState2,
                                        uint8_t** saveRowBuffer,
                                        FltHostValue* saveState3);

// UTF-16 and UTF-8 for names; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view text);
std::u16string toUtf16(std::string_view text);

// The default converter's formula: ink amounts (255 = full ink) to light.
uint8_t lightFromInk(uint8_t ink, uint8_t black);

}  // namespace testhost

#endif
