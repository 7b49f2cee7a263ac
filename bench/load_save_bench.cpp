// Load and save benchmarks of the SCT filter module, each side by side with
// a plain program that moves the same bytes with read(2) or write(2).
//
//   sct_bench [--repetitions N] [--module PATH] [--size WIDTH HEIGHT] DATA_DIR
//
// It writes an RGB and a CMYK SCT file of 6000 x 4000 pixels into DATA_DIR,
// then, in the same run and alternating so that both see the same machine:
// - loads each through the module (the real kernel and colour library, a
//   row callback that copies each row into a kernel bitmap) and through the
//   baseline, which reads every plane line with read(2) and interleaves it
//   into the same bitmap; both must produce the same pixels;
// - converts the CMYK rows with the colour library alone and with a plain
//   division loop;
// - saves a 24-bit bitmap of that size through the module and through the
//   baseline, which writes the same bytes with write(2).
// For each it prints the best and median times and their ratio, and for the
// loads the filter's peak memory beyond the bitmap.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "host/color.h"
#include "host/filter.h"
#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "module.h"
#include "unicode.h"

namespace {

// Runs a loaded filter module and hand-written loops over the same pixels and times them only
// after their results agree. For loads and saves, module and baseline first run once untimed and
// are compared; the sides then go as closures to timeInTurns, whose results are read back by
// position. KernelBitmap holds the pixels, Descriptor does the raw file access of the generator
// and the baselines, and sctHeader serves both. Set-up and I/O errors travel as Failure to main,
// while a load or save that disagrees returns false, so the remaining benchmarks still run. The
// input files must exist before runLoad is called.
constexpr int kHeaderBytes = 2048;

// Ends the whole benchmark when thrown: main catches it as std::exception, prints the text and
// returns 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads errno at the moment of the call, so it has to follow the failing system call directly,
// before another call can change the value.
std::string systemError(const std::string& what) {
  return what + ": " + strerror(errno);
}

// File names go to the kernel as UTF-16.
std::u16string toUtf16(const std::string& text) {
  std::optional<std::u16string> name = sct::utf8ToUtf16(text);
  if (!name) throw Failure(text + ": a path with a NUL byte");
  return *name;
}

// ---------------------------------------------------------------------------
// Plain file access for the baselines and the generator.

class Descriptor {
 public:
  // Throws when the file cannot be opened, so a constructed object holds an open descriptor until
  // close().
  Descriptor(const std::string& path, int flags) : path_(path) {
    // The mode 0644 counts only when the flags contain O_CREAT; for the reading callers open
    // ignores it.
    descriptor_ = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (descriptor_ < 0) throw Failure(systemError(path));
  }
  ~Descriptor() {
    // After close() the number is -1 and nothing happens here. This path serves the readers and an
    // unwinding writer, and it drops the result of ::close.
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  // A copy would close the same descriptor number a second time, perhaps after the system had
  // given it to another file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // Loops because read(2) may deliver fewer bytes than asked for. It returns only with the whole
  // buffer filled; a byteCount of 0 reads nothing.
  void readFully(void* buffer, size_t byteCount) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (byteCount > 0) {
      const ssize_t result = ::read(descriptor_, bytes, byteCount);
      // A signal that arrives before any byte was moved is no error, so the same request is made
      // again.
      if (result < 0 && errno == EINTR) continue;
      // A result of 0 means the end of the file and sets no errno, which is why this message
      // carries no system text.
      if (result <= 0) throw Failure(path_ + ": short read");
      bytes += result;
      byteCount -= static_cast<size_t>(result);
    }
  }
  // The counterpart of readFully: a partial write advances the pointer and the rest goes out in
  // the next call.
  void writeFully(const void* buffer, size_t byteCount) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (byteCount > 0) {
      const ssize_t result = ::write(descriptor_, bytes, byteCount);
      if (result < 0 && errno == EINTR) continue;
      if (result <= 0) throw Failure(systemError(path_ + ": write"));
      bytes += result;
      byteCount -= static_cast<size_t>(result);
    }
  }
  // Writers call this rather than leave it to the destructor, since close can report a delayed
  // write error and a destructor has no way to pass it on.
  void close() {
    const int result = ::close(descriptor_);
    // Cleared before the check, so that the destructor does not close the number again when the
    // next line throws.
    descriptor_ = -1;
    if (result != 0) throw Failure(systemError(path_ + ": close"));
  }

 private:
  std::string path_;
  int descriptor_ = -1;
};

// A missing file gives -1, which equals no expected size, so writeSctFile then creates it.
int64_t fileSize(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return -1;
  return static_cast<int64_t>(status.st_size);
}

// ---------------------------------------------------------------------------
// The files.

// Varies along rows, columns and planes, so that a sample taken from the
// wrong place shows in the comparison of the two loads.
uint8_t sample(int32_t row, int plane, int32_t column) {
  // The cast keeps the low byte. Row 1, plane 2, column 3 gives 21 ^ (3 + 122) = 21 ^ 125 = 104.
  return static_cast<uint8_t>((column * 7) ^ (row * 3 + plane * 61));
}

// A header as the format lays it out: the name, "CT", millimetres, the
// separation count and mask, the sizes for 300 pixels per inch and the
// counts, each number after its "+".
std::vector<uint8_t> sctHeader(const std::string& name, int separations,
                               int32_t width, int32_t height) {
  // Everything not set below stays zero, including the bytes after the last number field.
  std::vector<uint8_t> header(kHeaderBytes, 0);
  memset(header.data(), ' ', 80);
  // At most 79 bytes of the name are taken, so the 80-byte field ends in at least one space; a
  // longer name is cut.
  memcpy(header.data(), name.data(), std::min<size_t>(name.size(), 79));
  header[80] = 'C';
  header[81] = 'T';
  header[1024] = 0;
  // The count takes two bytes, high byte first, and so does the mask below.
  header[1025] = static_cast<uint8_t>(separations);
  header[1026] = 0;
  // Four separations set the four low bits and three set the low three; any other count gets bit 3
  // alone.
  header[1027] = separations == 4 ? 0x0F : separations == 3 ? 0x07 : 0x08;
  // Copies without the terminating NUL, because the fields touch: 1028 + 14 = 1042, 1042 + 14 =
  // 1056 and 1056 + 12 = 1068.
  auto put = [&header](size_t offset, const char* text) {
    memcpy(&header[offset], text, strlen(text));
  };
  char text[32];
  // The sign and 13 padded characters fill the 14 bytes of the field. A height of 4000 is 4000 /
  // 300 x 25.4 = 338.666667 mm, ten characters after three spaces.
  snprintf(text, sizeof text, "+%13.6f", height / 300.0 * 25.4);
  put(1028, text);
  snprintf(text, sizeof text, "+%13.6f", width / 300.0 * 25.4);
  put(1042, text);
  // Twelve characters with leading zeros: 4000 becomes +00000004000.
  snprintf(text, sizeof text, "+%011d", static_cast<int>(height));
  put(1056, text);
  snprintf(text, sizeof text, "+%011d", static_cast<int>(width));
  put(1068, text);
  return header;
}

void writeSctFile(const std::string& path, int separations, int32_t width,
                  int32_t height) {
  // The 64-bit first factor keeps the product from overflowing at large sizes. RGB at 6000 x 4000
  // gives 2048 + 72,000,000 = 72,002,048 bytes; plane lines are written without padding, also for
  // an odd width.
  const int64_t expected = kHeaderBytes + int64_t{separations} * width * height;
  // The size alone decides. A file left short by an interrupted run is written again, but after a
  // change to sample or sctHeader the old files have to be deleted by hand.
  if (fileSize(path) == expected) return;  // made by an earlier run
  Descriptor file(path, O_WRONLY | O_CREAT | O_TRUNC);
  // For a path without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path
  // becomes the name.
  const std::vector<uint8_t> header =
      sctHeader(path.substr(path.rfind('/') + 1), separations, width, height);
  file.writeFully(header.data(), header.size());
  // Holds one image line with its planes one after the other; plane 1, column 2 at width 6000 lies
  // at index 6002.
  std::vector<uint8_t> line(static_cast<size_t>(separations) *
                            static_cast<size_t>(width));
  for (int32_t row = 0; row < height; ++row) {
    for (int plane = 0; plane < separations; ++plane) {
      for (int32_t column = 0; column < width; ++column) {
        line[static_cast<size_t>(plane) * static_cast<size_t>(width) +
             static_cast<size_t>(column)] = sample(row, plane, column);
      }
    }
    file.writeFully(line.data(), line.size());
  }
  file.close();
}

// ---------------------------------------------------------------------------
// Bitmaps from the kernel, released by it.

class KernelBitmap {
 public:
  // The bitmap is zeroed before the kernel sees it. If set-up fails the constructor throws, and
  // the destructor, with its release, does not run.
  KernelBitmap(int32_t width, int32_t height, int32_t bitsPerPixel) {
    memset(&bitmap_, 0, sizeof bitmap_);
    if (hostInitBitmap(&bitmap_, sizeof bitmap_, width, height, bitsPerPixel) !=
        1) {
      throw Failure("the kernel cannot set up a " + std::to_string(width) +
                    " x " + std::to_string(height) + " bitmap");
    }
    // The host has set it up, so the loader leaves it as it is; row 0 is
    // the top row, which is the file's first line.
    bitmap_.flags = FLT_BITMAP_READY;
    bitmap_.rowOrder = 1;
  }
  ~KernelBitmap() { hostReleaseBitmap(&bitmap_); }
  // The destructor hands the pixels back to the kernel, so two objects must not share them.
  KernelBitmap(const KernelBitmap&) = delete;
  KernelBitmap& operator=(const KernelBitmap&) = delete;

  FltBitmap* get() { return &bitmap_; }
  // Steps by bytesPerLine, not by rowBytes, because a line may carry padding. The index is not
  // checked; callers stay within 0 to height - 1.
  uint8_t* row(int32_t index) {
    return bitmap_.pixels + static_cast<size_t>(index) *
                                static_cast<size_t>(bitmap_.bytesPerLine);
  }
  // The bytes that hold pixels, without padding: 6000 pixels of 24 bits are 18000 bytes.
  size_t rowBytes() const {
    return static_cast<size_t>(bitmap_.width) *
           static_cast<size_t>(bitmap_.bitsPerPixel) / 8;
  }
  // Covers the whole pixel block, padding included, so every page of it is touched.
  void clear() { memset(bitmap_.pixels, 0, bitmap_.pixelBytes); }

 private:
  FltBitmap bitmap_;
};

// What a host's row callback does: copy the row into the bitmap, no more
// than both hold.
int32_t FLT_CALL FLT_REALIGN copyRow(FltHostValue, FltBitmap* bitmap,
                                     const uint8_t* rowBuffer, uint32_t,
                                     int32_t row, int32_t, FltHostValue) {
  // A row outside the bitmap is skipped but still answered with 1, the same value as for a copied
  // row.
  if (bitmap->pixels == nullptr || row < 0 || row >= bitmap->height) return 1;
  const size_t rowBytes = static_cast<size_t>(bitmap->width) *
                          static_cast<size_t>(bitmap->bitsPerPixel) / 8;
  memcpy(bitmap->pixels + static_cast<size_t>(row) *
                              static_cast<size_t>(bitmap->bytesPerLine),
         rowBuffer,
         std::min(rowBytes, static_cast<size_t>(bitmap->bytesPerLine)));
  return 1;
}

// ---------------------------------------------------------------------------
// Timing.

using bench::Timings;
using Clock = std::chrono::steady_clock;

// Returns seconds. The steady clock does not jump when the system time is set, and an exception
// from the work passes straight through to the caller.
double timeOnce(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Callers rely on element i of the result belonging to element i of the sides, with the module or
// the library at 0.
std::vector<Timings> timeInTurns(
    int repetitions, const std::vector<std::function<void()>>& sides) {
  return bench::timeInTurns(repetitions, sides, timeOnce);
}

// Shorter labels are padded to this width so that the columns line up; a longer one would be
// printed whole and shift its line.
constexpr int kLabelWidth = 44;

// The times are in seconds, hence the factor 1e3 for milliseconds. The rate uses the median: 72 MB
// in 0.050 s prints as 1440 MB/s.
void printTimes(const char* label, const Timings& times, double megabytes) {
  printf("  %-*s best %7.1f ms  median %7.1f ms  (%5.0f MB/s)\n", kLabelWidth,
         label, times.best() * 1e3, times.median() * 1e3,
         megabytes / times.median());
}

// A value above 1 means that the first side is slower: 60 ms against 50 ms prints 1.20. Best is
// divided by best and median by median, so the two figures need not come from the same turns.
void printRatio(const char* label, const Timings& module,
                const Timings& baseline, const char* goal) {
  printf("  %-*s best %7.2f     median %7.2f     %s\n", kLabelWidth, label,
         module.best() / baseline.best(), module.median() / baseline.median(),
         goal);
}

// The most resident memory since the last reset, from the kernel's own
// account: the reset makes the current size the new peak.
bool resetResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The stream buffers the write; without the flush a refusal by the kernel would not yet show in
  // the state returned below.
  clear.flush();
  return static_cast<bool>(clear);
}
// Finds the line that starts with the field name and a colon. Returns -1 when the file cannot be
// read or has no such line.
int64_t residentKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      // atoll skips the blanks after the colon and stops at the unit behind the number.
      return std::atoll(line.c_str() + prefix.size());
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Loads.

struct LoadCase {
  const char* title;
  std::string path;
  // 3 selects the RGB loop and adds the tuned side; any other value takes the four-plane path in
  // the plain baseline.
  int separations;
  // Has to match what the baseline writes per pixel: 24 for three separations, 32 for four.
  int32_t bitsPerPixel;
};

// The request points into the caller's name and bitmap, so both must outlive the call. The rows
// arrive through copyRow while load runs, and a status other than FLT_SUCCESS becomes a Failure.
void loadThroughModule(const sct::FilterModule& module,
                       const std::u16string& name, KernelBitmap& bitmap) {
  FltLoadRequest request;
  // Fields not assigned below reach the module as zero.
  memset(&request, 0, sizeof request);
  request.fileName = name.c_str();
  request.bitmap = bitmap.get();
  request.rowCallback = copyRow;
  const int32_t status = module.load(&request);
  if (status != FLT_SUCCESS) {
    throw Failure("fltLoad returned " + std::to_string(status));
  }
}

// The plain program: one read(2) per plane line, in file order, and a
// simple loop that interleaves the planes into the bitmap. RGB samples are
// used as they are; CMYK samples are the light each ink leaves (the file
// stores the complement of the ink), so each channel is the rounded product
// of its sample and the black sample.
void loadThroughPlainBaseline(const LoadCase& test, KernelBitmap& bitmap) {
  // The size comes from the bitmap and not from the header, which is read and then ignored, so the
  // bitmap must be made with the size of the file.
  const int32_t width = bitmap.get()->width;
  const int32_t height = bitmap.get()->height;
  const size_t planeBytes = static_cast<size_t>(width);
  // The file is opened anew on every call, so opening it and reading the header count towards the
  // measured time.
  Descriptor file(test.path, O_RDONLY);
  std::vector<uint8_t> header(kHeaderBytes);
  file.readFully(header.data(), header.size());
  // Room for four planes even with three separations, so that the plane3 pointer below stays
  // inside the buffer.
  std::vector<uint8_t> planes(4 * planeBytes);
  const uint8_t* plane0 = planes.data();
  const uint8_t* plane1 = plane0 + planeBytes;
  const uint8_t* plane2 = plane1 + planeBytes;
  const uint8_t* plane3 = plane2 + planeBytes;
  for (int32_t row = 0; row < height; ++row) {
    for (int plane = 0; plane < test.separations; ++plane) {
      file.readFully(planes.data() + static_cast<size_t>(plane) * planeBytes,
                     planeBytes);
    }
    uint8_t* pixel = bitmap.row(row);
    if (test.separations == 3) {
      for (int32_t column = 0; column < width; ++column, pixel += 3) {
        // The bitmap stores blue, green, red while the file stores red first, so plane 0 goes to
        // byte 2.
        pixel[0] = plane2[column];
        pixel[1] = plane1[column];
        pixel[2] = plane0[column];
      }
    } else {
      for (int32_t column = 0; column < width; ++column, pixel += 4) {
        const unsigned black = plane3[column];
        // Adding 127 before the division rounds to nearest: 200 x 130 = 26000, and 26127 / 255
        // gives 102 where 26000 / 255 would give 101. The largest case, 255 x 255, gives 255 and
        // fits the byte.
        pixel[0] = static_cast<uint8_t>((plane2[column] * black + 127) / 255);
        pixel[1] = static_cast<uint8_t>((plane1[column] * black + 127) / 255);
        pixel[2] = static_cast<uint8_t>((plane0[column] * black + 127) / 255);
        // The comparison covers all four bytes of a pixel, so the module has to fill this one with
        // 255 as well.
        pixel[3] = 255;
      }
    }
  }
}

// memcpy permits an address that is not a multiple of four, which occurs in the second and third
// plane when the width is none. Compilers turn it into a plain load; storeWord does the same for
// writing.
uint32_t loadWord(const uint8_t* bytes) {
  uint32_t word;
  memcpy(&word, bytes, sizeof word);
  return word;
}
void storeWord(uint8_t* bytes, uint32_t word) {
  memcpy(bytes, &word, sizeof word);
}

// The same RGB load as tightly as a direct program does it without any
// host layer: one read(2) per image line, all three plane lines at once,
// and the interleave four pixels (three 32-bit words) at a time, a form
// the compiler vectorises (little-endian words).
void loadThroughTunedBaseline(const LoadCase& test, KernelBitmap& bitmap) {
  const int32_t width = bitmap.get()->width;
  const int32_t height = bitmap.get()->height;
  const size_t planeBytes = static_cast<size_t>(width);
  Descriptor file(test.path, O_RDONLY);
  std::vector<uint8_t> header(kHeaderBytes);
  file.readFully(header.data(), header.size());
  // Laid out for exactly three planes, so runLoad calls this for three separations only.
  std::vector<uint8_t> line(3 * planeBytes);
  const uint8_t* red = line.data();
  const uint8_t* green = red + planeBytes;
  const uint8_t* blue = green + planeBytes;
  for (int32_t row = 0; row < height; ++row) {
    file.readFully(line.data(), line.size());
    uint8_t* pixels = bitmap.row(row);
    size_t column = 0;
    // Written as an addition because planeBytes - 4 would wrap around for widths below 4. The
    // condition also keeps the word loads inside their plane.
    for (; column + 4 <= planeBytes; column += 4) {
      const uint32_t r = loadWord(red + column);
      const uint32_t g = loadWord(green + column);
      const uint32_t b = loadWord(blue + column);
      uint8_t* out = pixels + 3 * column;
      // Twelve output bytes come from three words. The first holds B0 G0 R0 B1; B1 sits in bits 8
      // to 15 of b, and the shift by 16 moves it to the top byte.
      storeWord(out, (b & 0xFF) | (g & 0xFF) << 8 | (r & 0xFF) << 16 |
                         (b & 0xFF00) << 16);
      // The second word holds G1 R1 B2 G2.
      storeWord(out + 4, (g >> 8 & 0xFF) | (r >> 8 & 0xFF) << 8 |
                             (b >> 16 & 0xFF) << 16 | (g >> 16 & 0xFF) << 24);
      // The third word holds R2 B3 G3 R3, which completes four pixels.
      storeWord(out + 8, (r >> 16 & 0xFF) | (b >> 24) << 8 | (g >> 24) << 16 |
                             (r >> 24) << 24);
    }
    // Takes the one to three pixels left when the width is no multiple of four: none at 6000, one
    // at 6001.
    for (; column < planeBytes; ++column) {
      pixels[3 * column] = blue[column];
      pixels[3 * column + 1] = green[column];
      pixels[3 * column + 2] = red[column];
    }
  }
}

// Compares the pixel bytes and leaves the padding out, since the two sides need not fill it alike.
// Both bitmaps must have the same size and depth; the first differing row is printed and ends the
// search.
bool sameRows(KernelBitmap& first, KernelBitmap& second) {
  for (int32_t row = 0; row < first.get()->height; ++row) {
    if (memcmp(first.row(row), second.row(row), first.rowBytes()) != 0) {
      printf("  the two loads differ in row %d\n", static_cast<int>(row));
      return false;
    }
  }
  return true;
}

// Returns false, before anything is timed, when the module leaves memory behind or a baseline
// produces other pixels. The memory figures come from the one untimed load by the module.
bool runLoad(const sct::FilterModule& module, const LoadCase& test,
             int32_t width, int32_t height, int repetitions) {
  // Converted once here, so the conversion is not part of the timed load.
  const std::u16string name = toUtf16(test.path);
  KernelBitmap moduleBitmap(width, height, test.bitsPerPixel);
  KernelBitmap baselineBitmap(width, height, test.bitsPerPixel);
  const double megabytes =
      static_cast<double>(fileSize(test.path) - kHeaderBytes) / 1e6;
  printf("\nload %s %d x %d: %s (%.1f MB of samples, %d-bit bitmap)\n",
         test.title, static_cast<int>(width), static_cast<int>(height),
         test.path.c_str(), megabytes, static_cast<int>(test.bitsPerPixel));

  // One load each that is not timed: it warms the page cache and the
  // bitmaps, and lets the results be compared.
  const bool tuned = test.separations == 3;
  // Clearing makes the pages of both bitmaps resident before the memory readings, so they do not
  // count as growth during the load. A row that one side fails to write also stays zero and shows
  // up in the comparison.
  moduleBitmap.clear();
  baselineBitmap.clear();
  hostResetPeakBytes();
  // The bitmaps are already allocated; subtracting what is live now leaves the load's own share of
  // the peak.
  const uint64_t liveBefore = hostMemoryStatistics().liveBytes;
  const int64_t residentBefore = residentKilobytes("VmRSS");
  const bool residentReset = resetResidentPeak();
  loadThroughModule(module, name, moduleBitmap);
  // Both peaks are read before the baseline runs, whose buffers and file access could raise the
  // resident figure.
  const int64_t residentPeak = residentKilobytes("VmHWM");
  const uint64_t peak = hostMemoryStatistics().peakBytes - liveBefore;
  if (!hostMemoryIsClean()) {
    printf("  the filter left memory behind:\n%s", hostMemoryReport().c_str());
    return false;
  }
  loadThroughPlainBaseline(test, baselineBitmap);
  if (!sameRows(moduleBitmap, baselineBitmap)) return false;
  if (tuned) {
    // Without this the pixels of the plain baseline would still be there and hide rows that the
    // tuned loop did not write.
    baselineBitmap.clear();
    loadThroughTunedBaseline(test, baselineBitmap);
    if (!sameRows(moduleBitmap, baselineBitmap)) return false;
  }

  // The closures hold references to locals of this function, which is sound because timeInTurns
  // finishes with them before it returns.
  std::vector<std::function<void()>> sides = {
      [&] { loadThroughModule(module, name, moduleBitmap); },
      [&] { loadThroughPlainBaseline(test, baselineBitmap); }};
  if (tuned) {
    sides.push_back([&] { loadThroughTunedBaseline(test, baselineBitmap); });
  }
  const std::vector<Timings> times = timeInTurns(repetitions, sides);
  printTimes("fltLoad, real kernel, row callback", times[0], megabytes);
  printTimes("baseline: read(2) per plane line, byte loop", times[1],
             megabytes);
  if (tuned) {
    printTimes("tuned: read(2) per line, word interleave", times[2], megabytes);
  }
  printRatio("ratio module / baseline", times[0], times[1],
             tuned ? "(goal: at most 1.30)" : "");
  if (tuned) printRatio("ratio module / tuned", times[0], times[2], "");
  // Peak bytes divided by the width tell how many line widths the filter holds: 24000 bytes at
  // width 6000 print as 4.0.
  printf("  %-*s %llu bytes = %.1f x width, beside a %.1f MB bitmap\n",
         kLabelWidth, "peak filter memory (kernel tracker)",
         static_cast<unsigned long long>(peak),
         static_cast<double>(peak) / width,
         static_cast<double>(moduleBitmap.get()->pixelBytes) / 1e6);
  // If the reset failed, the high-water mark could stem from earlier work, so the line is left
  // out.
  if (residentReset && residentBefore >= 0 && residentPeak >= 0) {
    printf("  %-*s %lld kB\n", kLabelWidth,
           "resident memory growth during the load",
           static_cast<long long>(
               std::max<int64_t>(0, residentPeak - residentBefore)));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The colour conversion alone.

void runConversion(int32_t width, int32_t height, int repetitions) {
  // The parameter block refers to two further blocks on this stack frame, so all three stay in
  // scope for as long as the converter is used.
  ClrParams params;
  memset(&params, 0, sizeof params);
  ClrAuxBlock auxBlock;
  memset(&auxBlock, 0, sizeof auxBlock);
  ClrSourceFormat sourceFormat{CLR_SOURCE_FORMAT_SIZE, FLT_FORMAT_SCT,
                               CLR_SOURCE_FORMAT_PLANAR};
  params.structSize = CLR_PARAMS_SIZE;
  params.version = CLR_PARAMS_VERSION;
  params.sourceKind = CLR_PARAMS_SOURCE_KIND;
  params.bitsPerSample = CLR_PARAMS_BITS_PER_SAMPLE;
  auxBlock.level = CLR_AUX_BLOCK_LEVEL;
  clrParamsSetAuxBlock(&params, &auxBlock);
  clrParamsSetSourceFormat(&params, &sourceFormat);
  ClrConverter converter = nullptr;
  if (clrCreate(&converter, CLR_CREATE_TARGET, CLR_CREATE_OPTIONS, &params) !=
      CLR_SUCCESS) {
    throw Failure("clrCreate refused the loader's parameters");
  }
  // Declared after the parameter blocks, so the converter is released before they go out of scope,
  // also when a Failure is thrown below.
  std::unique_ptr<ClrConverterObject, int32_t(FLT_CALL*)(ClrConverter)> release(
      converter, clrRelease);

  const size_t rowBytes = 4 * static_cast<size_t>(width);
  std::vector<uint8_t> source(rowBytes);
  for (size_t byte = 0; byte < rowBytes; ++byte) {
    // The byte / 7 term keeps the pattern from simply repeating every 256 bytes.
    source[byte] = static_cast<uint8_t>(byte * 29 + byte / 7);
  }
  std::vector<uint8_t> libraryRow(rowBytes);
  std::vector<uint8_t> plainRow(rowBytes);
  // Being volatile, it forces the compiler to keep the results that are added to it, and with them
  // the conversion loops.
  volatile uint8_t sink = 0;
  auto library = [&] {
    for (int32_t row = 0; row < height; ++row) {
      // Changes the input for each row, so that the compiler cannot convert one row once and reuse
      // it.
      source[0] = static_cast<uint8_t>(row);
      clrConvert(converter, source.data(), libraryRow.data(), width,
                 CLR_CONVERT_ROWS, 0, 0);
      // The remainder keeps the index inside the row buffer when there are more rows than bytes in
      // a row.
      sink = sink + libraryRow[static_cast<size_t>(row) % rowBytes];
    }
  };
  auto plain = [&] {
    for (int32_t row = 0; row < height; ++row) {
      source[0] = static_cast<uint8_t>(row);
      for (size_t pixel = 0; pixel < static_cast<size_t>(width); ++pixel) {
        const uint8_t* ink = &source[4 * pixel];
        uint8_t* light = &plainRow[4 * pixel];
        // The source holds ink here, unlike the file samples of the load baseline, so both factors
        // are complemented first. Ink 100 with black 50 gives 155 x 205 = 31775, and 31902 / 255 =
        // 125.
        const unsigned white = 255u - ink[3];
        for (int channel = 0; channel < 3; ++channel) {
          light[channel] =
              static_cast<uint8_t>(((255u - ink[channel]) * white + 127) / 255);
        }
        light[3] = 255;
      }
      sink = sink + plainRow[static_cast<size_t>(row) % rowBytes];
    }
  };
  // One untimed pass each. Both end with the same source[0], so the last row converted by either
  // must be identical; that row is what the check below compares.
  library();
  plain();
  if (libraryRow != plainRow)
    throw Failure("clrConvert and the plain loop differ");

  const std::vector<Timings> times = timeInTurns(repetitions, {library, plain});
  const Timings& libraryTimes = times[0];
  const Timings& plainTimes = times[1];
  // The cast comes first so that the product is formed in double and cannot overflow an int32_t.
  const double megapixels = static_cast<double>(width) * height / 1e6;
  printf("\nCMYK conversion alone, %d rows of %d pixels\n",
         static_cast<int>(height), static_cast<int>(width));
  printf("  %-*s best %7.1f ms  median %7.1f ms  (%5.0f Mpixel/s)\n",
         kLabelWidth, "clrConvert", libraryTimes.best() * 1e3,
         libraryTimes.median() * 1e3, megapixels / libraryTimes.median());
  printf("  %-*s best %7.1f ms  median %7.1f ms  (%5.0f Mpixel/s)\n",
         kLabelWidth, "plain loop dividing by 255", plainTimes.best() * 1e3,
         plainTimes.median() * 1e3, megapixels / plainTimes.median());
  printRatio("ratio library / plain loop", libraryTimes, plainTimes, "");
}

// ---------------------------------------------------------------------------
// Saves.

// The host's prepareSave: a row buffer of max(bytesPerLine, 3 x width)
// bytes, the bitmap already 24 bits per pixel. The save's own state comes
// back to the host through saveValueA.
struct SaveHost {
  // Owned by the frame of saveThroughModule, so the pointer that prepareSave hands out stays valid
  // until module.save returns.
  std::vector<uint8_t> rowBuffer;
};

int32_t FLT_CALL FLT_REALIGN prepareSave(FltBitmap* bitmap, FltHostValue*,
                                         FltHostValue saveValueA, FltHostValue*,
                                         uint8_t** saveRowBuffer, int32_t,
                                         FltHostValue, FltHostValue,
                                         FltHostValue*) {
  // Undoes the cast in saveThroughModule, which put the address of its SaveHost into saveValueA.
  auto* host = reinterpret_cast<SaveHost*>(saveValueA);
  if (host == nullptr || bitmap == nullptr) return 0;
  // Returning 0 refuses the save; this host offers no conversion from other depths.
  if (bitmap->bitsPerPixel != 24) return 0;
  host->rowBuffer.assign(
      std::max<size_t>(static_cast<size_t>(bitmap->bytesPerLine),
                       3 * static_cast<size_t>(bitmap->width)),
      0);
  *saveRowBuffer = host->rowBuffer.data();
  return 1;
}

int32_t FLT_CALL FLT_REALIGN finishSave(FltBitmap*, FltHostValue*,
                                        FltHostValue*, uint8_t** saveRowBuffer,
                                        FltHostValue*) {
  // Takes back the pointer only. The memory belongs to the vector and goes with the SaveHost.
  if (saveRowBuffer != nullptr) *saveRowBuffer = nullptr;
  return 1;
}

// Hands the module's status back unchanged; moduleSave in runSave turns a failure into an
// exception.
int32_t saveThroughModule(const sct::FilterModule& module,
                          const std::string& path, FltBitmap* bitmap) {
  const std::u16string name = toUtf16(path);
  SaveHost host;
  FltSaveRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = name.c_str();
  request.bitmap = bitmap;
  request.saveValueA = reinterpret_cast<FltHostValue>(&host);
  request.prepareSave = prepareSave;
  request.finishSave = finishSave;
  return module.save(&request);
}

// The plain program: the header in one write(2), then for every row its
// red, green and blue plane lines, each in one write(2) (or, tuned, all
// three in one), padded to an even length as SCT readers expect.
void saveThroughBaseline(const std::string& path, KernelBitmap& bitmap,
                         bool oneWritePerLine) {
  const int32_t width = bitmap.get()->width;
  const int32_t height = bitmap.get()->height;
  // An odd width gets one extra byte per plane line: 5 becomes 6, while 6000 stays 6000.
  const size_t lineBytes = static_cast<size_t>(width) + (width % 2);
  Descriptor file(path, O_WRONLY | O_CREAT | O_TRUNC);
  // The name in this header is fixed, so the first kHeaderBytes may differ from the module's file,
  // and sameDataArea starts behind them.
  const std::vector<uint8_t> header =
      sctHeader("baseline.sct", 3, width, height);
  file.writeFully(header.data(), header.size());
  // The loop below fills width bytes of each plane, so a padding byte keeps this zero for every
  // row.
  std::vector<uint8_t> planes(3 * lineBytes, 0);
  uint8_t* red = planes.data();
  uint8_t* green = red + lineBytes;
  uint8_t* blue = green + lineBytes;
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* pixel = bitmap.row(row);
    for (int32_t column = 0; column < width; ++column, pixel += 3) {
      blue[column] = pixel[0];
      green[column] = pixel[1];
      red[column] = pixel[2];
    }
    // Both branches write the same bytes in the same order. At 4000 rows it is 4000 calls against
    // 12000.
    if (oneWritePerLine) {
      file.writeFully(planes.data(), planes.size());
    } else {
      file.writeFully(red, lineBytes);
      file.writeFully(green, lineBytes);
      file.writeFully(blue, lineBytes);
    }
  }
  file.close();
}

// Compares in blocks of 64 KiB. The final, shorter read sets eof on both streams and still has its
// bytes compared before the loop ends.
bool sameDataArea(const std::string& first, const std::string& second) {
  std::ifstream a(first, std::ios::binary);
  std::ifstream b(second, std::ios::binary);
  a.seekg(kHeaderBytes);
  b.seekg(kHeaderBytes);
  std::vector<char> bufferA(1 << 16);
  std::vector<char> bufferB(1 << 16);
  while (a && b) {
    a.read(bufferA.data(), static_cast<std::streamsize>(bufferA.size()));
    b.read(bufferB.data(), static_cast<std::streamsize>(bufferB.size()));
    // The counts are checked first because the length for memcmp is taken from the first file
    // alone.
    if (a.gcount() != b.gcount() ||
        memcmp(bufferA.data(), bufferB.data(),
               static_cast<size_t>(a.gcount())) != 0) {
      return false;
    }
  }
  // A file that could not be opened skips the loop without reaching eof, so the result is then
  // false.
  return a.eof() && b.eof();
}

// Returns false when the two files differ, and leaves both in the folder for inspection because
// the unlink calls come after that return.
bool runSave(const sct::FilterModule& module, const std::string& folder,
             int32_t width, int32_t height, int repetitions) {
  printf("\nsave RGB %d x %d\n", static_cast<int>(width),
         static_cast<int>(height));
  KernelBitmap bitmap(width, height, 24);
  for (int32_t row = 0; row < height; ++row) {
    uint8_t* pixel = bitmap.row(row);
    for (int32_t column = 0; column < width; ++column, pixel += 3) {
      for (int channel = 0; channel < 3; ++channel) {
        // Channel 0 is blue and takes plane 2, so the saved planes carry the same pattern as the
        // generated RGB file.
        pixel[channel] = sample(row, 2 - channel, column);
      }
    }
  }
  const std::string modulePath = folder + "/saved-by-module.sct";
  const std::string baselinePath = folder + "/saved-by-baseline.sct";
  // The name conversion in saveThroughModule is part of each timed save, unlike in runLoad, where
  // it is done beforehand.
  auto moduleSave = [&] {
    const int32_t status = saveThroughModule(module, modulePath, bitmap.get());
    if (status != FLT_SUCCESS) {
      throw Failure("fltSave returned " + std::to_string(status));
    }
  };
  auto baselineSave = [&] { saveThroughBaseline(baselinePath, bitmap, false); };
  auto tunedSave = [&] { saveThroughBaseline(baselinePath, bitmap, true); };
  moduleSave();
  baselineSave();
  if (fileSize(modulePath) != fileSize(baselinePath) ||
      !sameDataArea(modulePath, baselinePath)) {
    printf("  the module's file and the baseline's differ after the header\n");
    return false;
  }
  const double megabytes =
      static_cast<double>(fileSize(baselinePath) - kHeaderBytes) / 1e6;

  // The baseline and the tuned side write to the same path; each call truncates the file and
  // writes it in full.
  const std::vector<Timings> times =
      timeInTurns(repetitions, {moduleSave, baselineSave, tunedSave});
  printTimes("fltSave, real kernel", times[0], megabytes);
  printTimes("baseline: write(2) per plane line", times[1], megabytes);
  printTimes("tuned: write(2) per line", times[2], megabytes);
  printRatio("ratio module / baseline", times[0], times[1],
             "(goal: at most 1.30)");
  printRatio("ratio module / tuned", times[0], times[2], "");
  unlink(modulePath.c_str());
  unlink(baselinePath.c_str());
  return true;
}

// ---------------------------------------------------------------------------

struct Options {
  int repetitions = 7;
  std::string module;
  int32_t width = 6000;
  int32_t height = 4000;
  std::string folder;
};

// Exits with 2, which sets a wrong command line apart from the 1 of a failed or disagreeing run.
[[noreturn]] void usage(const char* program) {
  fprintf(stderr,
          "usage: %s [--repetitions N] [--module PATH] [--size WIDTH HEIGHT] "
          "DATA_DIR\n",
          program);
  exit(2);
}

// Accepts whole numbers from 1 to 1000000 and goes to usage, which does not return, for anything
// else.
int32_t positive(const char* program, const char* text) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  // end == text means there was no digit, and a character left over rejects input such as 12x. A
  // number too large for long is clamped by strtol and then fails the upper limit.
  if (end == text || *end != '\0' || value < 1 || value > 1000000) {
    usage(program);
  }
  return static_cast<int32_t>(value);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // An option whose value is missing fails this test, falls through the other branches because
    // of its leading dash, and ends in usage.
    if (argument == "--repetitions" && i + 1 < argc) {
      options.repetitions = positive(argv[0], argv[++i]);
    } else if (argument == "--module" && i + 1 < argc) {
      options.module = argv[++i];
    } else if (argument == "--size" && i + 2 < argc) {
      options.width = positive(argv[0], argv[++i]);
      options.height = positive(argv[0], argv[++i]);
    } else if (options.folder.empty() && argument[0] != '-') {
      options.folder = argument;
    } else {
      usage(argv[0]);
    }
  }
  if (options.folder.empty()) usage(argv[0]);
  if (options.module.empty()) {
    options.module = sct::FilterModule::defaultPath();
  }
  return options;
}

}  // namespace

// Returns 0 when all comparisons agree and 1 for a difference or an exception.
int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  try {
    // An existing folder is fine. Just the last part of the path is created, so its parent has to
    // exist.
    if (mkdir(options.folder.c_str(), 0755) != 0 && errno != EEXIST) {
      throw Failure(systemError(options.folder));
    }
    const std::unique_ptr<sct::FilterModule> module =
        sct::FilterModule::open(options.module);
    printf("module %s, %d repetitions of each side\n", options.module.c_str(),
           options.repetitions);

    const LoadCase loads[] = {
        {"RGB", options.folder + "/bench-rgb.sct", 3, 24},
        {"CMYK", options.folder + "/bench-cmyk.sct", 4, 32},
    };
    // Both files are written before the first load, so no generating falls between the
    // measurements.
    for (const LoadCase& test : loads) {
      writeSctFile(test.path, test.separations, options.width, options.height);
    }
    bool allAgree = true;
    for (const LoadCase& test : loads) {
      // The call stands left of && on purpose: with allAgree first, one disagreement would skip
      // the remaining loads.
      allAgree = runLoad(*module, test, options.width, options.height,
                         options.repetitions) &&
                 allAgree;
    }
    runConversion(options.width, options.height, options.repetitions);
    allAgree = runSave(*module, options.folder, options.width, options.height,
                       options.repetitions) &&
               allAgree;
    return allAgree ? 0 : 1;
  } catch (const std::exception& error) {
    fprintf(stderr, "sct_bench: %s\n", error.what());
    return 1;
  }
}
