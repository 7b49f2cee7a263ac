/*
 * Stands in for the host and colour library that a filter calls, so that tests can run the filter
 * against files in memory and see what it did. Each C function at the end forwards to the one
 * TestHost returned by host(), which records an event, applies the faults a test has set up, and
 * then does the work on its maps of files, handles, blocks and converters. Tests add files and
 * faults first, run the filter, then read the log, the call records and problems(). All of this
 * state lasts until reset(), so one test's leftovers would otherwise reach the next.
 */
#include "testhost/test_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace testhost {
namespace {

// Fresh blocks are filled with this, so that a filter relying on zeroed
// memory, or handing the host bytes it never wrote, shows it.
constexpr uint8_t kFreshBlockFill = 0xA5;
// The host row buffer of a save starts out holding this.
constexpr uint8_t kRowBufferFill = 0xEE;

// file() returns a reference, so the answer for an unknown name must be an object that outlives
// the call.
const std::vector<uint8_t> kNoFile;

// Rounds a line up to a multiple of four bytes. A width of 5 at 24 bits is 120 bits; (120 + 31) /
// 32 gives 4 words, so 16 bytes. The product is formed in 64 bits because a large width would
// overflow 32, and initBitmap() needs the true value to refuse it.
int64_t bytesPerLineFor(int32_t width, int32_t bitsPerPixel) {
  return ((static_cast<int64_t>(width) * bitsPerPixel + 31) / 32) * 4;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out an operation
// added without a name. The return after it serves values outside the enum.
const char* opName(Op op) {
  switch (op) {
    case Op::Open:
      return "hostOpen";
    case Op::Close:
      return "hostClose";
    case Op::Read:
      return "hostRead";
    case Op::Write:
      return "hostWrite";
    case Op::Seek:
      return "hostSeek";
    case Op::Alloc:
      return "hostAlloc";
    case Op::Free:
      return "hostFree";
    case Op::InitBitmap:
      return "hostInitBitmap";
    case Op::GetBitmapRow:
      return "hostGetBitmapRow";
    case Op::PrepareGrayBitmap:
      return "hostPrepareGrayBitmap";
    case Op::RegisterModule:
      return "hostRegisterModule";
    case Op::ClrCreate:
      return "clrCreate";
    case Op::ClrConvert:
      return "clrConvert";
    case Op::ClrRelease:
      return "clrRelease";
    case Op::RowCallback:
      return "rowCallback";
    case Op::PrepareSave:
      return "prepareSave";
    case Op::FinishSave:
      return "finishSave";
  }
  return "?";
}

// Most cases write only the arguments and leave the closing bracket and result to the shared last
// lines, giving for example "hostRead(3, 80 bytes at 0) = 80". Operations without a case of their
// own show empty brackets.
std::string describe(const Event& event) {
  std::ostringstream out;
  out << opName(event.op) << "(";
  switch (event.op) {
    case Op::Open:
      // std::hex stays in force on the stream, so it is set back to decimal here; the handle
      // printed as the result would otherwise come out in hexadecimal.
      out << '"' << toUtf8(event.fileName) << "\", 0x" << std::hex
          << event.openFlags << ", 0x" << event.permission << std::dec;
      break;
    case Op::Close:
      out << event.handle;
      break;
    case Op::Read:
    case Op::Write:
      out << event.handle << ", " << event.byteCount << " bytes at "
          << event.position;
      break;
    case Op::Seek:
      out << event.handle << ", " << event.offset << ", origin " << event.origin
          << ", from " << event.position;
      break;
    case Op::Alloc:
      // Closes the bracket itself, since the allocation number and the address come after it, and
      // therefore returns without reaching the shared ending.
      out << event.size << ", " << event.allocFlags << ", line "
          << event.sourceLine << ", " << event.sourceFile << ") #"
          << event.allocation << " = " << event.address;
      return out.str();
    case Op::Free:
      out << "#" << event.allocation << " " << event.address << ", line "
          << event.sourceLine << ", " << event.sourceFile;
      break;
    case Op::InitBitmap:
      out << event.bitmap << ", " << event.structSize << ", " << event.width
          << ", " << event.height << ", " << event.bitsPerPixel;
      break;
    case Op::GetBitmapRow:
      out << event.bitmap << ", row " << event.row << ", " << event.byteCount
          << " bytes";
      break;
    case Op::RowCallback:
      out << "row " << event.row;
      break;
    case Op::ClrConvert:
      out << event.byteCount << " pixels";
      break;
    default:
      break;
  }
  out << ") = " << event.result;
  return out.str();
}

// Keeps what a call asked for and what it returned, but leaves out handles, addresses and source
// lines. Those can differ between two runs that make the same calls, so the shapes are what can be
// compared.
std::vector<CallShape> callShapes(const std::vector<Event>& log) {
  std::vector<CallShape> shapes;
  for (const Event& event : log) {
    shapes.push_back({event.op, event.position, event.offset, event.origin,
                      event.byteCount, event.size, event.result});
  }
  return shapes;
}

// Moves forward to the next event of the wanted kind and steps past it. Each event of another kind
// on the way is reported as a failure, so a test must ask for the calls in their exact order. With
// Open, Seek, Read in the log, asking for Open and then Read reports the Seek and still returns
// the Read.
const Event& LogCursor::next(Op op) {
  // Static, so that the reference returned at the end of the log stays valid. The test goes on
  // with a blank event after the failure is reported.
  static const Event missing;
  while (at_ < log_.size() && log_[at_].op != op) {
    ADD_FAILURE() << "unexpected " << describe(log_[at_]) << ", wanted "
                  << opName(op);
    ++at_;
  }
  if (at_ == log_.size()) {
    ADD_FAILURE() << "missing " << opName(op);
    return missing;
  }
  return log_[at_++];
}

// Joins surrogate pairs before encoding, and turns a surrogate without its partner into U+FFFD so
// that the output is valid UTF-8. The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, written as F0 9F 98 80.
std::string toUtf8(std::u16string_view text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      // The low half has been used up as well; without this step it would be met again as a lone
      // surrogate and add a U+FFFD.
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      result += static_cast<char>(code);
    } else if (code < 0x800) {
      result += static_cast<char>(0xC0 | (code >> 6));
      result += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      result += static_cast<char>(0xE0 | (code >> 12));
      result += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      result += static_cast<char>(0xF0 | (code >> 18));
      result += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      result += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return result;
}

// The lead byte gives the sequence length and the first bits, and each following byte adds six
// more. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is 0xE9. A byte that cannot start a
// sequence becomes U+FFFD and uses up one byte.
std::u16string toUtf16(std::string_view text) {
  std::u16string result;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    uint32_t code = 0xFFFD;
    size_t length = 1;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07u;
    }
    if (length > 1) {
      // A sequence that runs past the end uses up only its lead byte, so the bytes after it are
      // decoded on their own: a text ending in E2 82 yields U+FFFD twice. The check also keeps the
      // loop below from reading beyond the text.
      if (i + length > text.size()) {
        code = 0xFFFD;
        length = 1;
      } else {
        for (size_t k = 1; k < length; ++k) {
          code = (code << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3Fu);
        }
      }
    }
    // Values above 0xFFFF need two units. 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
    // give D83D and whose lower ten bits 0x200 give DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      result += static_cast<char16_t>(0xD800 + (code >> 10));
      result += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      result += static_cast<char16_t>(code);
    }
    i += length;
  }
  return result;
}

// Multiplies the light left by the ink with the light left by black, on a scale of 0 to 255.
// Adding 127 rounds to the nearest value: ink 100 with black 50 is 155 * 205 = 31775, which gives
// 125 where plain division would give 124. Tests can call it to work out the bytes clrConvert()
// should have produced.
uint8_t lightFromInk(uint8_t ink, uint8_t black) {
  return static_cast<uint8_t>(((255 - ink) * (255 - black) + 127) / 255);
}

// The C functions carry no pointer to a host object, so they all meet in this single instance,
// built on first use.
TestHost& host() {
  static TestHost instance;
  return instance;
}

// Blocks the filter never released are plain malloc memory, known only through the keys of
// blocks_. They must be freed before the assignment replaces that map. The assignment also puts
// the log, faults, call counters and files back to their initial state, so references taken from
// them earlier are no longer valid.
void TestHost::reset() {
  for (auto& entry : blocks_) ::free(entry.first);
  *this = TestHost();
}

// --- Files -----------------------------------------------------------------

void TestHost::addFile(std::u16string_view name, std::vector<uint8_t> bytes) {
  // Replaces the contents if the name exists. Open handles hold the name and a position, not the
  // bytes, so they read the new contents from where they stood.
  files_[std::u16string(name)] = std::move(bytes);
}
void TestHost::addFile(std::string_view utf8Name, std::vector<uint8_t> bytes) {
  addFile(toUtf16(utf8Name), std::move(bytes));
}
bool TestHost::hasFile(std::u16string_view name) const {
  return files_.count(std::u16string(name)) != 0;
}
bool TestHost::hasFile(std::string_view utf8Name) const {
  return hasFile(toUtf16(utf8Name));
}
// An absent file and an empty one look the same here; hasFile() tells them apart. The reference
// goes into files_, so it shows later writes by the filter.
const std::vector<uint8_t>& TestHost::file(std::u16string_view name) const {
  auto found = files_.find(std::u16string(name));
  return found == files_.end() ? kNoFile : found->second;
}
const std::vector<uint8_t>& TestHost::file(std::string_view utf8Name) const {
  return file(toUtf16(utf8Name));
}

// Gives a test a handle to pass to the filter without an event in the log and without regard to
// openFails_. The mark openedByTest keeps the handle out of openFilterHandles() and problems(),
// since closing it is not the filter's task. A name that was never added gives FLT_INVALID_HANDLE.
FltHandle TestHost::openForTest(std::string_view utf8Name) {
  const std::u16string name = toUtf16(utf8Name);
  if (!files_.count(name)) return FLT_INVALID_HANDLE;
  const FltHandle handle = nextHandle_++;
  OpenFile& open = handles_[handle];
  open.name = name;
  open.openedByTest = true;
  return handle;
}

// Adds no event, and an unknown handle is ignored rather than counted as a bad call, so it may
// follow a filter that has already closed the file.
void TestHost::closeForTest(FltHandle handle) { handles_.erase(handle); }

bool TestHost::isOpen(FltHandle handle) const {
  return handles_.count(handle) != 0;
}

// Returns -1 for a handle that is not open, which no open file can have as its position.
int64_t TestHost::position(FltHandle handle) const {
  auto found = handles_.find(handle);
  return found == handles_.end() ? -1 : found->second.position;
}

size_t TestHost::openFilterHandles() const {
  size_t count = 0;
  for (const auto& entry : handles_) {
    if (!entry.second.openedByTest) ++count;
  }
  return count;
}

// --- Faults ----------------------------------------------------------------

void TestHost::cutRead(int64_t call, int32_t deliver) {
  // Calls are numbered from 1 and counted over all handles, including reads that fail. cutRead(2,
  // 10) lets the second read deliver at most 10 bytes, fewer if the file ends sooner.
  ReadFault fault;
  fault.call = call;
  fault.deliver = deliver;
  addReadFault(fault);
}

void TestHost::failRead(int64_t call) {
  ReadFault fault;
  fault.call = call;
  fault.fail = true;
  addReadFault(fault);
}

// Goes by where a read starts, not by the bytes it covers. With position 2048 and deliver 0, a
// read of 4096 bytes starting at 0 is left whole, while one starting at 2048 gets nothing.
void TestHost::cutReadsFrom(int64_t position, int32_t deliver) {
  ReadFault fault;
  fault.position = position;
  fault.fromPosition = true;
  fault.deliver = deliver;
  addReadFault(fault);
}

// Changes only the number that the seek reports; the file position still moves to the real end. An
// occurrence of 0 affects every seek from the end, and 2 only the second one counted since the
// fault was added.
void TestHost::seekToEndReports(int64_t result, int occurrence) {
  SeekFault fault;
  fault.origin = HOST_SEEK_END;
  fault.occurrence = occurrence;
  fault.result = result;
  addSeekFault(fault);
}

void TestHost::cutWrite(int64_t call, int32_t accept) {
  addWriteFault(WriteFault{call, accept});
}

// Call 0 matches every write, and a negative accept count makes write() return -1 instead of
// taking fewer bytes.
void TestHost::failEveryWrite() { addWriteFault(WriteFault{0, -1}); }

// Counts attempts from 1, and an attempt that was made to fail still takes a number. Later
// allocations thus keep the numbers they have in a run without the fault.
void TestHost::failAllocation(int64_t call) {
  AllocationFault fault;
  fault.call = call;
  addAllocationFault(fault);
}

void TestHost::failAllocationOfSize(int64_t size) {
  AllocationFault fault;
  fault.size = size;
  addAllocationFault(fault);
}

// The scripted call is still logged and its source bytes kept, but the destination is left
// untouched whatever the result is. Setting the same call again replaces the earlier result.
void TestHost::clrConvertReturnsOnCall(int64_t call, int32_t result) {
  convertResults_[call] = result;
}

// --- Log -------------------------------------------------------------------

Event& TestHost::record(Op op) {
  // Callers fill in the event through this reference. It must not be used after another event is
  // recorded, since growing the log may move its elements.
  log_.emplace_back();
  log_.back().op = op;
  return log_.back();
}

std::vector<Event> TestHost::events(Op op) const {
  std::vector<Event> result;
  for (const Event& event : log_) {
    if (event.op == op) result.push_back(event);
  }
  return result;
}

size_t TestHost::count(Op op) const {
  return static_cast<size_t>(
      std::count_if(log_.begin(), log_.end(),
                    [op](const Event& event) { return event.op == op; }));
}

std::vector<Op> TestHost::ops() const {
  std::vector<Op> result;
  for (const Event& event : log_) result.push_back(event.op);
  return result;
}

// Returns -1 if the operation never happened. A test that compares indexes to check an order
// should rule that out first, because -1 comes before every real index.
long TestHost::firstIndex(Op op) const {
  for (size_t i = 0; i < log_.size(); ++i) {
    if (log_[i].op == op) return static_cast<long>(i);
  }
  return -1;
}

long TestHost::lastIndex(Op op) const {
  // Runs from size down to 1 and looks at i - 1, because an unsigned index could never fall below
  // zero to end the loop.
  for (size_t i = log_.size(); i > 0; --i) {
    if (log_[i - 1].op == op) return static_cast<long>(i - 1);
  }
  return -1;
}

// Includes requests that were refused, since alloc() records the event before it looks at the
// faults.
std::vector<uint32_t> TestHost::allocationSizes() const {
  std::vector<uint32_t> result;
  for (const Event& event : log_) {
    if (event.op == Op::Alloc) result.push_back(event.size);
  }
  return result;
}

// Lists allocation numbers, not addresses, because malloc may hand out the same address again
// after a release. A refused hostFree also leaves an entry, holding the number a new Event starts
// with.
std::vector<int> TestHost::releaseOrder() const {
  std::vector<int> result;
  for (const Event& event : log_) {
    if (event.op == Op::Free) result.push_back(event.allocation);
  }
  return result;
}

std::string TestHost::logText() const {
  std::string text;
  for (size_t i = 0; i < log_.size(); ++i) {
    // Header writes come one byte at a time; fold runs of them.
    if (log_[i].op == Op::Write && log_[i].byteCount == 1) {
      // Extends the run while the next event is also a one-byte write and sits directly after the
      // last one. A seek or a jump in position ends the run, so it stays visible in the text.
      size_t end = i;
      while (end + 1 < log_.size() && log_[end + 1].op == Op::Write &&
             log_[end + 1].byteCount == 1 &&
             log_[end + 1].position == log_[end].position + 1) {
        ++end;
      }
      // Folds runs of four or more; shorter ones are printed call by call. Writes at positions 0
      // to 79 give end = 79 and the line "80 one-byte writes from 0".
      if (end > i + 2) {
        text += "  " + std::to_string(end - i + 1) + " one-byte writes from " +
                std::to_string(log_[i].position) + "\n";
        // Leaves i on the last folded event, and the loop's own step moves on to the first one
        // after the run.
        i = end;
        continue;
      }
    }
    text += "  " + describe(log_[i]) + "\n";
  }
  return text;
}

// Joins the bad calls noted along the way with whatever is still held at this moment: blocks,
// converters and files opened by the filter. It belongs after the filter has finished, as anything
// in legitimate use before then would be listed too. An empty result means nothing was found.
std::vector<std::string> TestHost::problems() const {
  std::vector<std::string> result = badCalls_;
  for (const auto& entry : blocks_) {
    result.push_back(
        "leaked block #" + std::to_string(entry.second.allocation) + " of " +
        std::to_string(entry.second.size) + " bytes from line " +
        std::to_string(entry.second.line) + " of " + entry.second.sourceFile);
  }
  if (!converters_.empty()) {
    result.push_back(std::to_string(converters_.size()) +
                     " converter(s) never released");
  }
  for (const auto& entry : handles_) {
    if (!entry.second.openedByTest) {
      result.push_back("file \"" + toUtf8(entry.second.name) +
                       "\" left open (handle " + std::to_string(entry.first) +
                       ")");
    }
  }
  return result;
}

// --- Bitmaps -----------------------------------------------------------------

TestHost::OwnedBitmap* TestHost::findBitmap(const FltBitmap* bitmap) {
  // Compares addresses only and never looks through the given pointer, so null or a stray address
  // simply gives no match.
  for (auto& owned : bitmaps_) {
    if (owned->descriptor.get() == bitmap) return owned.get();
  }
  return nullptr;
}

// Makes a zeroed descriptor with no pixels, the state in which getBitmapRow() refuses every row
// until initBitmap() has succeeded. Each descriptor has its own heap object owned through
// bitmaps_, so its address holds when more bitmaps are added.
FltBitmap* TestHost::newDescriptor() {
  auto owned = std::make_unique<OwnedBitmap>();
  owned->descriptor = std::make_unique<FltBitmap>();
  memset(owned->descriptor.get(), 0, sizeof(FltBitmap));
  owned->descriptor->structSize = sizeof(FltBitmap);
  FltBitmap* descriptor = owned->descriptor.get();
  bitmaps_.push_back(std::move(owned));
  return descriptor;
}

// Makes a ready bitmap with zeroed pixels without logging anything, as it is the test's doing and
// not the filter's. A negative bytesPerLine asks for the usual rounded length; any other value is
// used as given, so a test can choose an unusual line length. A negative height gives no pixels.
FltBitmap* TestHost::newBitmap(int32_t width, int32_t height,
                               int32_t bitsPerPixel, int32_t bytesPerLine) {
  FltBitmap* bitmap = newDescriptor();
  OwnedBitmap* owned = findBitmap(bitmap);
  bitmap->width = width;
  bitmap->height = height;
  bitmap->bitsPerPixel = bitsPerPixel;
  bitmap->bytesPerLine =
      bytesPerLine >= 0
          ? bytesPerLine
          : static_cast<int32_t>(bytesPerLineFor(width, bitsPerPixel));
  owned->pixels.assign(static_cast<size_t>(bitmap->bytesPerLine) *
                           static_cast<size_t>(std::max(height, 0)),
                       0);
  bitmap->pixels = owned->pixels.data();
  bitmap->pixelBytes = owned->pixels.size();
  return bitmap;
}

// Does no range check; getBitmapRow() makes its checks before calling it. The offset is computed
// in size_t because row times line length can exceed 32 bits.
uint8_t* TestHost::bitmapRow(FltBitmap* bitmap, int32_t row) {
  return bitmap->pixels +
         static_cast<size_t>(row) * static_cast<size_t>(bitmap->bytesPerLine);
}

// Succeeds only if the scripted result is 1, the descriptor came from this host and the size fits.
// An unknown descriptor or a size that does not fit forces the result to 0; other scripted values
// are returned as they are, but no pixels are made for them.
int32_t TestHost::initBitmap(FltBitmap* bitmap, uint32_t structSize,
                             int32_t width, int32_t height,
                             int32_t bitsPerPixel) {
  Event& event = record(Op::InitBitmap);
  event.bitmap = bitmap;
  event.structSize = structSize;
  event.width = width;
  event.height = height;
  event.bitsPerPixel = bitsPerPixel;
  OwnedBitmap* owned = findBitmap(bitmap);
  int32_t result = initBitmapResult_;
  const int64_t lineBytes = bytesPerLineFor(width, bitsPerPixel);
  // The line length is checked before the multiplication: with it and the height each below 2^31,
  // the 64-bit product cannot wrap and slip under bitmapLimit_. A height of 0 is accepted, a width
  // of 0 is not.
  const bool fits =
      width > 0 && height >= 0 && lineBytes <= INT32_MAX &&
      static_cast<uint64_t>(lineBytes) * static_cast<uint64_t>(height) <=
          bitmapLimit_;
  if (owned == nullptr || !fits) result = 0;
  if (result == 1) {
    bitmap->structSize = structSize;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bitsPerPixel = bitsPerPixel;
    bitmap->bytesPerLine = static_cast<int32_t>(lineBytes);
    owned->pixels.assign(
        static_cast<size_t>(lineBytes) * static_cast<size_t>(height), 0);
    bitmap->pixels = owned->pixels.data();
    bitmap->pixelBytes = owned->pixels.size();
  } else if (owned != nullptr) {
    // Drops pixels from an earlier success as well, so a filter that ignores the failure finds a
    // null pointer and not an old image. The width, height and depth fields keep their former
    // values.
    owned->pixels.clear();
    bitmap->pixels = nullptr;
    bitmap->pixelBytes = 0;
  }
  event.result = result;
  return result;
}

// Allows up to the full line length, so the padding at the end of a line may be copied too. A
// request outside the bitmap returns 0 and leaves the buffer as it was, fill bytes included.
int32_t TestHost::getBitmapRow(FltBitmap* bitmap, void* buffer, int32_t row,
                               int32_t byteCount) {
  Event& event = record(Op::GetBitmapRow);
  event.bitmap = bitmap;
  event.address = buffer;
  event.row = row;
  event.byteCount = byteCount;
  event.result = 0;
  if (bitmap == nullptr || bitmap->pixels == nullptr || row < 0 ||
      row >= bitmap->height || byteCount < 0 ||
      byteCount > bitmap->bytesPerLine) {
    return 0;
  }
  memcpy(buffer, bitmapRow(bitmap, row), static_cast<size_t>(byteCount));
  event.result = 1;
  return 1;
}

int32_t TestHost::prepareGrayBitmap(FltBitmap* bitmap) {
  Event& event = record(Op::PrepareGrayBitmap);
  event.bitmap = bitmap;
  event.result = 0;
  if (bitmap != nullptr && bitmap->bitsPerPixel == 8) {
    // Multiplying by 0x010101 puts the same value into the three low bytes: entry 128 becomes
    // 0x808080.
    for (uint32_t i = 0; i < 256; ++i) bitmap->palette[i] = i * 0x010101u;
    bitmap->paletteSize = 256;
    event.result = 1;
  }
  return static_cast<int32_t>(event.result);
}

// The address is only logged, never called, so a test can compare it with the hook it expects.
int32_t TestHost::registerModule(FltLoadHook address) {
  Event& event = record(Op::RegisterModule);
  event.address = reinterpret_cast<const void*>(address);
  event.result = registerResult_;
  return registerResult_;
}

// --- File operations
// -----------------------------------------------------------

FltHandle TestHost::open(const char16_t* name, int32_t flags,
                         int32_t permission) {
  // Every attempt is logged, with FLT_INVALID_HANDLE as the result until the open has succeeded.
  Event& event = record(Op::Open);
  event.fileName = name != nullptr ? std::u16string(name) : std::u16string();
  event.openFlags = flags;
  event.permission = permission;
  event.result = FLT_INVALID_HANDLE;
  if (openFails_ || name == nullptr) return FLT_INVALID_HANDLE;
  auto found = files_.find(event.fileName);
  if (found == files_.end()) {
    // Without the create flag a missing file is an error. An existing file is emptied only if both
    // truncate and read-write are set, so a read-only open never loses its contents.
    if (!(flags & HOST_OPEN_CREATE)) return FLT_INVALID_HANDLE;
    found = files_.emplace(event.fileName, std::vector<uint8_t>()).first;
  } else if ((flags & HOST_OPEN_TRUNCATE) && (flags & HOST_OPEN_READ_WRITE)) {
    found->second.clear();
  }
  // Numbers are not used again before reset(). A handle used after its close is therefore found to
  // be unknown, and cannot reach a file opened later.
  const FltHandle handle = nextHandle_++;
  OpenFile& open = handles_[handle];
  open.name = event.fileName;
  open.flags = flags;
  open.writable = (flags & HOST_OPEN_READ_WRITE) != 0;
  event.handle = handle;
  event.result = handle;
  return handle;
}

int32_t TestHost::close(FltHandle handle) {
  Event& event = record(Op::Close);
  event.handle = handle;
  auto found = handles_.find(handle);
  if (found == handles_.end()) {
    badCalls_.push_back("hostClose of unknown handle " +
                        std::to_string(handle));
    event.result = -1;
    return -1;
  }
  // The handle goes away even if the close is set to report another result, so a simulated failure
  // does not also show up as a file left open.
  handles_.erase(found);
  event.result = closeOverridden_ ? closeResult_ : 0;
  return static_cast<int32_t>(event.result);
}

int32_t TestHost::read(FltHandle handle, void* buffer, int32_t byteCount) {
  // Counted before any check, so calls that fail use up a number too and the numbers given to
  // cutRead() and failRead() match the order of hostRead events in the log.
  const int64_t call = ++readCalls_;
  Event& event = record(Op::Read);
  event.handle = handle;
  event.address = buffer;
  event.byteCount = byteCount;
  event.result = -1;
  auto found = handles_.find(handle);
  if (found == handles_.end()) {
    badCalls_.push_back("hostRead on unknown handle " + std::to_string(handle));
    return -1;
  }
  OpenFile& open = found->second;
  event.position = open.position;
  if (byteCount < 0) return -1;
  const std::vector<uint8_t>& bytes = files_[open.name];
  const int64_t size = static_cast<int64_t>(bytes.size());
  // Limits the read to what is left: at position 2048 of a 2060-byte file, a request for 100 bytes
  // gives 12. Past the end the difference is negative and becomes 0, an ordinary end of file
  // rather than an error.
  int64_t deliver =
      std::max<int64_t>(0, std::min<int64_t>(byteCount, size - open.position));
  // All conditions of a fault must hold; call 0 and a negative position match anything. If several
  // cuts apply, the smallest counts. A failing fault returns before the position moves, while a
  // cut read advances by what it delivered, so the next read continues from there.
  for (const ReadFault& fault : readFaults_) {
    if (fault.call != 0 && fault.call != call) continue;
    if (fault.position >= 0) {
      if (fault.fromPosition ? open.position < fault.position
                             : open.position != fault.position) {
        continue;
      }
    }
    if (fault.fail) return -1;
    deliver = std::min<int64_t>(deliver, fault.deliver);
  }
  if (deliver > 0) {
    memcpy(buffer, bytes.data() + open.position, static_cast<size_t>(deliver));
  }
  open.position += deliver;
  event.result = deliver;
  return static_cast<int32_t>(deliver);
}

int32_t TestHost::write(FltHandle handle, const void* buffer,
                        int32_t byteCount) {
  const int64_t call = ++writeCalls_;
  Event& event = record(Op::Write);
  event.handle = handle;
  event.address = buffer;
  event.byteCount = byteCount;
  event.result = -1;
  auto found = handles_.find(handle);
  if (found == handles_.end()) {
    badCalls_.push_back("hostWrite on unknown handle " +
                        std::to_string(handle));
    return -1;
  }
  OpenFile& open = found->second;
  event.position = open.position;
  // A handle opened without read-write refuses writes with -1 but is not noted as a bad call.
  if (!open.writable || byteCount < 0) return -1;
  int64_t accept = byteCount;
  for (const WriteFault& fault : writeFaults_) {
    if (fault.call != 0 && fault.call != call) continue;
    // Returns before the file or position is touched, so a failed write leaves no partial data. A
    // cut write does store the first bytes and moves the position by that many.
    if (fault.accept < 0) return -1;
    accept = std::min<int64_t>(accept, fault.accept);
  }
  std::vector<uint8_t>& bytes = files_[open.name];
  // Writing beyond the end fills the gap with zeros: 3 bytes written at position 12 of a 10-byte
  // file make it 15 bytes long, with bytes 10 and 11 zero.
  const size_t end = static_cast<size_t>(open.position + accept);
  if (bytes.size() < end) bytes.resize(end, 0);
  if (accept > 0) {
    memcpy(bytes.data() + open.position, buffer, static_cast<size_t>(accept));
  }
  open.position += accept;
  event.result = accept;
  return static_cast<int32_t>(accept);
}

int64_t TestHost::seek(FltHandle handle, int64_t offset, int32_t origin) {
  const int64_t call = ++seekCalls_;
  Event& event = record(Op::Seek);
  event.handle = handle;
  event.offset = offset;
  event.origin = origin;
  event.result = -1;
  auto found = handles_.find(handle);
  if (found == handles_.end()) {
    badCalls_.push_back("hostSeek on unknown handle " + std::to_string(handle));
    return -1;
  }
  OpenFile& open = found->second;
  event.position = open.position;
  int64_t base = 0;
  if (origin == HOST_SEEK_CURRENT) {
    base = open.position;
  } else if (origin == HOST_SEEK_END) {
    base = static_cast<int64_t>(files_[open.name].size());
  } else if (origin != HOST_SEEK_SET) {
    return -1;
  }
  int64_t result = -1;
  // A target before the start is refused and the position stays. A target beyond the end is
  // allowed; reads there deliver nothing.
  if (base + offset >= 0) {
    open.position = base + offset;
    result = open.position;
  }
  // Runs after the position has been set, so faults alter only the reported value. If several
  // apply, the last one added decides.
  for (SeekFault& fault : seekFaults_) {
    if (fault.call != 0 && fault.call != call) continue;
    if (fault.origin >= 0 && fault.origin != origin) continue;
    if (fault.matchOffset && fault.offset != offset) continue;
    // Counts the seeks that meet the conditions, not all seeks. With occurrence 2 the first such
    // seek brings matched to 1 and is skipped, and the second has its result replaced.
    ++fault.matched;
    if (fault.occurrence != 0 && fault.occurrence != fault.matched) continue;
    result = fault.result;
  }
  event.result = result;
  return result;
}

// --- Memory
// ----------------------------------------------------------------------

void* TestHost::alloc(uint32_t byteCount, int32_t flags, int32_t line,
                      const char16_t* sourceFile) {
  // Numbers every attempt from 1. The same number names the block in the log, in releaseOrder()
  // and in the leak messages.
  const int allocation = ++allocations_;
  Event& event = record(Op::Alloc);
  event.size = byteCount;
  event.allocFlags = flags;
  event.sourceLine = line;
  event.sourceFile = sourceFile != nullptr ? toUtf8(sourceFile) : "";
  event.allocation = allocation;
  // The conditions add up: a fault with both a size and a line needs both to match. Call 0 and a
  // negative size or line match anything.
  for (const AllocationFault& fault : allocationFaults_) {
    if (fault.call != 0 && fault.call != allocation) continue;
    if (fault.size >= 0 && fault.size != byteCount) continue;
    if (fault.line >= 0 && fault.line != line) continue;
    event.result = 0;
    return nullptr;
  }
  // Exactly the size asked for, so that AddressSanitizer sees any overrun.
  void* block = ::malloc(byteCount == 0 ? 1 : byteCount);
  if (block == nullptr) return nullptr;
  memset(block, kFreshBlockFill, byteCount);
  // This entry is what free() checks against, what problems() reports as a leak and what
  // clrCreate() uses to decide whether an address may be read.
  blocks_[block] = Block{byteCount, line, event.sourceFile, allocation};
  event.address = block;
  event.result = 1;
  return block;
}

// An address not in blocks_ is noted and refused, not passed to the C library, so a double free
// becomes a readable problem and the test run goes on. A null block counts as such a bad call too.
int32_t TestHost::free(void* block, int32_t line, const char16_t* sourceFile) {
  Event& event = record(Op::Free);
  event.address = block;
  event.sourceLine = line;
  event.sourceFile = sourceFile != nullptr ? toUtf8(sourceFile) : "";
  auto found = blocks_.find(block);
  if (found == blocks_.end()) {
    badCalls_.push_back("hostFree of a block that is not held (line " +
                        std::to_string(line) + "): a double or unknown free");
    event.result = -1;
    return -1;
  }
  // Taken from the entry before it is erased; releaseOrder() depends on this number.
  event.allocation = found->second.allocation;
  ::free(block);
  blocks_.erase(found);
  event.result = 0;
  return 0;
}

// --- Colour library
// ---------------------------------------------------------------

int32_t TestHost::clrCreate(ClrConverter* converter, int32_t target,
                            int32_t options, ClrParams* params) {
  Event& event = record(Op::ClrCreate);
  // The size before the new entry is added is the index that entry will have, so the event leads
  // to its record in creates.
  event.record = creates.size();
  creates.emplace_back();
  CreateCall& call = creates.back();
  call.converterSlot = converter;
  call.target = target;
  call.options = options;
  call.paramsAddress = params;
  // The parameters are copied, as the filter may release or reuse its block once the call has
  // returned, while the test looks at them later.
  if (params != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(params);
    call.params.assign(bytes, bytes + CLR_PARAMS_SIZE);
    call.auxBlock = clrParamsAuxBlock(params);
    call.sourceFormat = clrParamsSourceFormat(params);
    // Read the records only when they are blocks the filter holds, so that a
    // wrong address shows as a failed expectation rather than a crash.
    auto held = [this](const void* address, size_t size) {
      // Matches only the start address of a block, and requires the block to be large enough for
      // the whole record that is about to be copied.
      auto found = blocks_.find(const_cast<void*>(address));
      return found != blocks_.end() && found->second.size >= size;
    };
    if (held(call.auxBlock, sizeof(ClrAuxBlock))) {
      memcpy(&call.auxLevel, call.auxBlock, sizeof call.auxLevel);
    }
    if (held(call.sourceFormat, sizeof(ClrSourceFormat))) {
      memcpy(&call.sourceFormatCopy, call.sourceFormat,
             sizeof(ClrSourceFormat));
    }
  }
  int32_t result = createResult_;
  // A null converter overrides the scripted result, since there is nowhere to store the new one.
  // On any result but CLR_SUCCESS the caller's variable is not written.
  if (converter == nullptr) result = CLR_ERR_ARGUMENT;
  if (result == CLR_SUCCESS) {
    // converterStore_ keeps the object even after its release, and only converters_ says which are
    // live. The address is thus not given to a later converter, and a stale value can be
    // recognised.
    converterStore_.push_back(std::make_unique<Converter>());
    Converter* object = converterStore_.back().get();
    object->id = nextConverterId_++;
    converters_.insert(object);
    *converter = reinterpret_cast<ClrConverter>(object);
    call.converter = *converter;
  }
  event.address = call.converter;
  event.result = result;
  return result;
}

int32_t TestHost::clrConvert(ClrConverter converter, const uint8_t* source,
                             uint8_t* destination, int32_t pixelCount,
                             int32_t rows, int32_t reserved1,
                             int32_t reserved2) {
  const int64_t callNumber = ++convertCalls_;
  Event& event = record(Op::ClrConvert);
  event.address = converter;
  event.byteCount = pixelCount;
  event.record = converts.size();
  converts.emplace_back();
  ConvertCall& call = converts.back();
  call.converter = converter;
  call.source = source;
  call.destination = destination;
  call.pixelCount = pixelCount;
  call.rows = rows;
  call.reserved1 = reserved1;
  call.reserved2 = reserved2;
  auto* object = reinterpret_cast<Converter*>(converter);
  // The converter is looked up by its address and not dereferenced, so an invalid value gives an
  // argument error.
  if (!converters_.count(object) || pixelCount < 0 || source == nullptr ||
      destination == nullptr) {
    event.result = CLR_ERR_ARGUMENT;
    return CLR_ERR_ARGUMENT;
  }
  const size_t bytes = static_cast<size_t>(pixelCount) * 4;
  // Only pixelCount decides how much is read, four bytes for each pixel; rows is just recorded.
  // The copy is made before converting, as the filter may use one buffer for source and
  // destination or refill it for the next row.
  call.sourceBytes.assign(source, source + bytes);
  auto scripted = convertResults_.find(callNumber);
  if (scripted != convertResults_.end()) {
    event.result = scripted->second;
    return scripted->second;
  }
  // Each pixel is read in full before its output is written, so converting in place works. Yellow,
  // magenta and cyan set bytes 0, 1 and 2, and byte 3 is always 255. Full cyan alone, 0 0 255 0,
  // becomes 255 255 0 255.
  for (size_t i = 0; i < static_cast<size_t>(pixelCount); ++i) {
    const uint8_t yellow = source[4 * i];
    const uint8_t magenta = source[4 * i + 1];
    const uint8_t cyan = source[4 * i + 2];
    const uint8_t black = source[4 * i + 3];
    destination[4 * i] = lightFromInk(yellow, black);
    destination[4 * i + 1] = lightFromInk(magenta, black);
    destination[4 * i + 2] = lightFromInk(cyan, black);
    destination[4 * i + 3] = 255;
  }
  event.result = CLR_SUCCESS;
  return CLR_SUCCESS;
}

int32_t TestHost::clrRelease(ClrConverter converter) {
  Event& event = record(Op::ClrRelease);
  event.address = converter;
  auto* object = reinterpret_cast<Converter*>(converter);
  // Removes the converter from the live set only. A second release finds nothing there and is
  // noted as a bad call.
  if (!converters_.erase(object)) {
    badCalls_.push_back("clrRelease of a converter that is not live");
    event.result = CLR_ERR_ARGUMENT;
    return CLR_ERR_ARGUMENT;
  }
  event.result = CLR_SUCCESS;
  return CLR_SUCCESS;
}

// --- Host functions of the requests
// -------------------------------------------

int32_t TestHost::rowCallback(FltHostValue context, FltBitmap* bitmap,
                              const uint8_t* rowBuffer, uint32_t rowFlags,
                              int32_t row, int32_t rowCount,
                              FltHostValue userData) {
  Event& event = record(Op::RowCallback);
  event.bitmap = bitmap;
  event.address = rowBuffer;
  event.row = row;
  event.record = rowCalls.size();
  rowCalls.emplace_back();
  RowCall& call = rowCalls.back();
  call.context = context;
  call.bitmap = bitmap;
  call.rowBuffer = rowBuffer;
  call.flags = rowFlags;
  call.row = row;
  call.rowCount = rowCount;
  call.userData = userData;
  // A negative rowCopyBytes means the pixel bytes without line padding: 5 pixels at 24 bits copy
  // 15 bytes, not 16. Otherwise it is the exact count to copy, which the filter's buffer must then
  // hold.
  int64_t copy = rowCopyBytes;
  if (copy < 0 && bitmap != nullptr) {
    copy = static_cast<int64_t>(bitmap->width) * bitmap->bitsPerPixel / 8;
  }
  if (copy > 0 && rowBuffer != nullptr) {
    call.bytes.assign(rowBuffer, rowBuffer + copy);
  }
  event.result = rowCallbackResult;
  // The hook runs once the call is fully recorded, and the event is not touched afterwards because
  // the hook may cause further events. If it changes rowCallbackResult, this call already returns
  // the new value, while the log keeps the old one.
  if (onRow) onRow(call);
  return rowCallbackResult;
}

int32_t TestHost::prepareSave(FltBitmap* bitmap, FltHostValue* saveState1,
                              FltHostValue saveValueA, FltHostValue* saveState2,
                              uint8_t** saveRowBuffer, int32_t one,
                              FltHostValue saveValueC, FltHostValue saveValueD,
                              FltHostValue* saveState3) {
  Event& event = record(Op::PrepareSave);
  event.bitmap = bitmap;
  event.record = prepareCalls.size();
  PrepareSaveCall call;
  call.bitmap = bitmap;
  call.saveState1 = saveState1;
  call.saveValueA = saveValueA;
  call.saveState2 = saveState2;
  // The value is read now, since the pointer refers to the caller's variable, which may have
  // changed or be gone when the test looks at the record.
  call.saveState2Value = saveState2 != nullptr ? *saveState2 : 0;
  call.saveRowBuffer = saveRowBuffer;
  call.one = one;
  call.saveValueC = saveValueC;
  call.saveValueD = saveValueD;
  call.saveState3 = saveState3;
  prepareCalls.push_back(call);
  // States 1 and 3 receive known marks, by which a test can tell whether the filter kept them and
  // passed the same variables to finishSave().
  if (saveState1 != nullptr) *saveState1 = kState1Mark;
  if (saveState3 != nullptr) *saveState3 = kState3Mark;
  if (bitmap != nullptr && save.setBitsPerPixel != 0) {
    bitmap->bitsPerPixel = save.setBitsPerPixel;
  }
  // Puts another bitmap into the request during the call. A filter that goes on using the pointer
  // it read earlier then works with the wrong bitmap, and the test can see it.
  if (save.request != nullptr && save.swapTo != nullptr) {
    save.request->bitmap = save.swapTo;
  }
  // Read after the swap, so that the row buffer is sized for the bitmap the filter should be using
  // from here on.
  const FltBitmap* named =
      save.request != nullptr ? save.request->bitmap : bitmap;
  if (save.supplyRowBuffer && saveRowBuffer != nullptr) {
    int64_t size = save.rowBufferSize;
    if (size < 0 && named != nullptr) {
      // Takes the larger of the line length and three bytes per pixel. For 5 pixels at 8 bits the
      // line is 8 bytes, so the buffer has 15; at 24 bits the line of 16 bytes wins.
      size = std::max<int64_t>(named->bytesPerLine,
                               3 * static_cast<int64_t>(named->width));
    }
    saveRowBufferSize_ = static_cast<size_t>(std::max<int64_t>(size, 0));
    // Exactly that size, so that AddressSanitizer sees a writer that builds
    // its line beyond what the host promised.
    saveRowBuffer_.reset(
        new uint8_t[saveRowBufferSize_ == 0 ? 1 : saveRowBufferSize_]);
    memset(saveRowBuffer_.get(), kRowBufferFill, saveRowBufferSize_);
    *saveRowBuffer = saveRowBuffer_.get();
  }
  event.result = save.result;
  return save.result;
}

int32_t TestHost::finishSave(FltBitmap* bitmap, FltHostValue* saveState1,
                             FltHostValue* saveState2, uint8_t** saveRowBuffer,
                             FltHostValue* saveState3) {
  Event& event = record(Op::FinishSave);
  event.bitmap = bitmap;
  event.record = finishCalls.size();
  FinishSaveCall call;
  call.bitmap = bitmap;
  call.saveState1 = saveState1;
  call.saveState2 = saveState2;
  call.saveRowBuffer = saveRowBuffer;
  call.saveState3 = saveState3;
  // The pointer must be read before the buffer is released below. It shows whether the filter
  // handed back the same row buffer it was given.
  call.rowBufferValue = saveRowBuffer != nullptr ? *saveRowBuffer : nullptr;
  finishCalls.push_back(call);
  // The host takes its row buffer back here; a writer that still used it
  // afterwards would touch freed memory.
  saveRowBuffer_.reset();
  event.result = 1;
  return 1;
}

// A plain function with the host's calling convention, whose address can be handed to the filter
// where that of a member function could not. The two functions after it exist for the same reason.
int32_t FLT_CALL FLT_REALIGN rowCallback(
    FltHostValue context, FltBitmap* bitmap, const uint8_t* rowBuffer,
    uint32_t rowFlags, int32_t row, int32_t rowCount, FltHostValue userData) {
  return host().rowCallback(context, bitmap, rowBuffer, rowFlags, row, rowCount,
                            userData);
}

int32_t FLT_CALL FLT_REALIGN
prepareSave(FltBitmap* bitmap, FltHostValue* saveState1,
            FltHostValue saveValueA, FltHostValue* saveState2,
            uint8_t** saveRowBuffer, int32_t one, FltHostValue saveValueC,
            FltHostValue saveValueD, FltHostValue* saveState3) {
  return host().prepareSave(bitmap, saveState1, saveValueA, saveState2,
                            saveRowBuffer, one, saveValueC, saveValueD,
                            saveState3);
}

int32_t FLT_CALL FLT_REALIGN finishSave(FltBitmap* bitmap,
                                        FltHostValue* saveState1,
                                        FltHostValue* saveState2,
                                        uint8_t** saveRowBuffer,
                                        FltHostValue* saveState3) {
  return host().finishSave(bitmap, saveState1, saveState2, saveRowBuffer,
                           saveState3);
}

}  // namespace testhost

// --- The C functions the filter links against
// ------------------------------------

using testhost::host;

extern "C" {

// The filter's calls are bound to these definitions at link time, so names, parameters and calling
// convention must agree with the declarations it was compiled against. They add no checks of their
// own, so that everything a test can observe happens in TestHost.
FltHandle FLT_CALL hostOpen(const char16_t* fileName, int32_t openFlags,
                            int32_t permission) {
  return host().open(fileName, openFlags, permission);
}

int32_t FLT_CALL hostClose(FltHandle file) { return host().close(file); }

int32_t FLT_CALL hostRead(FltHandle file, void* buffer, int32_t byteCount) {
  return host().read(file, buffer, byteCount);
}

int32_t FLT_CALL hostWrite(FltHandle file, const void* buffer,
                           int32_t byteCount) {
  return host().write(file, buffer, byteCount);
}

int64_t FLT_CALL hostSeek(FltHandle file, int64_t offset, int32_t origin) {
  return host().seek(file, offset, origin);
}

// The line and file name come from the calling code and end up in the leak message, which is how a
// lost block is traced to its place of allocation.
void* FLT_CALL hostAlloc(uint32_t byteCount, int32_t flags, int32_t sourceLine,
                         const char16_t* sourceFile) {
  return host().alloc(byteCount, flags, sourceLine, sourceFile);
}

int32_t FLT_CALL hostFree(void* block, int32_t sourceLine,
                          const char16_t* sourceFile) {
  return host().free(block, sourceLine, sourceFile);
}

int32_t FLT_CALL hostInitBitmap(FltBitmap* bitmap, uint32_t structSize,
                                int32_t width, int32_t height,
                                int32_t bitsPerPixel) {
  return host().initBitmap(bitmap, structSize, width, height, bitsPerPixel);
}

int32_t FLT_CALL hostGetBitmapRow(FltBitmap* bitmap, void* buffer, int32_t row,
                                  int32_t byteCount) {
  return host().getBitmapRow(bitmap, buffer, row, byteCount);
}

int32_t FLT_CALL hostPrepareGrayBitmap(FltBitmap* bitmap) {
  return host().prepareGrayBitmap(bitmap);
}

int32_t FLT_CALL hostRegisterModule(FltLoadHook codeAddress) {
  return host().registerModule(codeAddress);
}

// The colour library shares the host's log, so a test can check the order of calls across both,
// such as a converter being released before the file is closed.
int32_t FLT_CALL clrCreate(ClrConverter* converter, int32_t target,
                           int32_t options, ClrParams* params) {
  return host().clrCreate(converter, target, options, params);
}

int32_t FLT_CALL clrConvert(ClrConverter converter, const uint8_t* source,
                            uint8_t* destination, int32_t pixelCount,
                            int32_t rows, int32_t reserved1,
                            int32_t reserved2) {
  return host().clrConvert(converter, source, destination, pixelCount, rows,
                           reserved1, reserved2);
}

int32_t FLT_CALL clrRelease(ClrConverter converter) {
  return host().clrRelease(converter);
}

}  // extern "C"
