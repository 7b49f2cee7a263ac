// The host side of the filter's three operations: probing a file with
// fltInfo, loading it with fltLoad through the row callback, and saving a
// bitmap with fltSave through prepareSave and finishSave. Everything the
// tool knows about SCT comes from these calls.
#ifndef LIBSCT_SCT_FILES_H
#define LIBSCT_SCT_FILES_H

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bitmap.h"
#include "byte_counts.h"
#include "host/filter.h"
#include "module.h"
#include "picture.h"

namespace sct {

struct ProbeResult {
  // FLT_SUCCESS, the status fltInfo returned, or FLT_ERR_FILE_OPEN when the
  // host could not open the file and the module was never asked.
  int32_t status = FLT_ERR_FILE_OPEN;
  // Whether fltInfo was called; when not, the host found the file unusable.
  bool moduleAsked = false;
  // For a header the probe refused: the first byte of the field whose check
  // failed; -1 otherwise.
  int32_t refusedOffset = -1;
  // Why the file was not accepted, without the path.
  std::string problem;
  FltFileInfo info = {};

  bool accepted() const { return status == FLT_SUCCESS; }
  // The module filled the record extension as well: info.extension holds
  // the colour model, the sizes on paper and the data area measured
  // against the header.
  bool extended() const {
    return accepted() && info.extension.filledVersion >= 1;
  }
};

// How an SCT file is read, through the record extension.
struct SctReading {
  // Accept the header deviations that leave the pixels unambiguous: an
  // unknown units byte, separation mask bytes that disagree with the count,
  // a number field without its "+" (FLT_PROBE_LENIENT, FLT_LOAD_LENIENT).
  bool lenient = false;
  // FLT_LINES_DECIDE, or the lines to read whatever the data says.
  int32_t lineLayout = FLT_LINES_DECIDE;
};

// Opens `path` with hostOpen, calls fltInfo with the record extension asked
// for and closes the file again. A missing file, a directory or anything
// else that is not a readable regular file is reported without calling the
// module. A refused header's problem names the check that failed.
ProbeResult probeSct(const FilterModule& module, const std::string& path,
                     const SctReading& reading = {});

// Why the probe refused a header, from the extension's refusal fields: "not
// an SCT file: units byte is 2 (0 is millimetres, 1 inches)". Empty when
// the block holds no refusal.
std::string refusalText(const FltInfoExtension& extension);

// The deviations a lenient probe accepted, one text each, naming the byte:
// "byte 1024 (units) is 2: read as millimetres".
std::vector<std::string> deviationTexts(const FltInfoExtension& extension);

// How the lines were told apart, for -v: "unpadded lines: the pad places
// vary", "padded lines (--layout)".
std::string layoutEvidenceText(const FltInfoExtension& extension);

// "gray", "RGB" or "CMYK" for an extended probe's separation count.
const char* colourModelName(int32_t separations);

// The data area in words, for an extended probe: "unpadded lines,
// complete", "padded lines, 1,234 bytes short: rows from 812 are black",
// "unpadded lines, 1,928 trailing bytes (ignored)".
std::string dataAreaText(const FltInfoExtension& extension);

// What a load gives: the bitmap as the loader set it up (8, 24 or 32 bits
// per pixel) and the resolution fltInfo reported.
struct LoadedSct {
  Bitmap bitmap;
  FltFileInfo info = {};
  // The file ended before its last row: the loader delivered every row,
  // with zero samples where the file had none.
  bool endedEarly = false;
  // With the lines chosen by the user: what the data itself says
  // (layoutEvidenceText), so that -v can tell the choice's effect.
  std::string decidedLayout;
};

// fltInfo, then fltLoad into a bitmap the loader sets up. A file whose data
// area ends before its last row is refused unless `allowTruncated`: the
// probe's measurement says so before anything is allocated, so a few bytes
// claiming gigabytes cost nothing. `progress` (may be empty) hears of every
// row from the row callback. Throws FileError naming the path and the
// filter's code.
LoadedSct loadSct(const FilterModule& module, const std::string& path,
                  bool allowTruncated, const RowProgress& progress = {},
                  const SctReading& reading = {});

// fltLoad into a bitmap that the host has set up itself (FLT_BITMAP_READY):
// each row is copied as far as both the row and the bitmap reach. `info` is
// the file's fltInfo record. Returns the status of fltLoad.
int32_t loadSctIntoBitmap(const FilterModule& module, const std::string& path,
                          const FltFileInfo& info, FltBitmap* bitmap);

// Hears each row of a streamed load: its index and its pixels, a row of
// the working depth (8, 24 or 32 bits a pixel, as bitmap.h lays them out).
using SctRowHandler = std::function<void(int32_t row, const uint8_t* pixels)>;

// fltLoad with every row handed to `rows` as the loader delivers it, and
// nothing of the picture kept: the loader gets a descriptor the host has set
// up (FLT_BITMAP_READY) of the file's size and `bitsPerPixel`, the working
// depth its separations give, without pixels. `info` is the file's fltInfo
// record, from a probe that measured a complete data area. The loader
// cannot be stopped, so an exception from `rows` ends the handing on of
// rows and is rethrown once fltLoad has returned. A row the kernel read
// short (the file shrank or a read failed since the probe) fails the load,
// naming the row. `progress` (may be empty) hears of every row. Throws
// FileError naming the path and the filter's code.
void streamSct(const FilterModule& module, const std::string& path,
               const FltFileInfo& info, int32_t bitsPerPixel,
               const SctReading& reading, const SctRowHandler& rows,
               const RowProgress& progress = {});

// What an SCT file is written as, through the save request's extension.
// The bitmap depth an SCT file of `separations` loads into and a save of
// that many separations takes: 8 bits for gray, 32 for CMYK inks, 24
// (blue, green, red) for RGB.
int32_t sctBitmapDepth(int32_t separations);

struct SctSaveLayout {
  // 1: an 8-bit gray bitmap as one separation; 4: a 32-bit bitmap of C, M,
  // Y, K inks as four; 3: red, green and blue, from any bitmap.
  int32_t separations = 3;
  // Pixels per inch for the size fields; 0 keeps the writer's fixed sizes.
  int32_t xResolution = 0;
  int32_t yResolution = 0;
  // The header's name field, at most 79 bytes; without it the base name of
  // the path saved to, so that no folder of the user's ends up in the file.
  std::optional<std::string> name;
};

// fltSave of `bitmap` to `path`, which reaches the writer exactly as given.
// For three separations prepareSave brings an 8- or 32-bit bitmap to 24
// bits for the writer and back afterwards; for one or four the bitmap must
// already be 8 or 32 bits. The writer's create is routed to a kernel
// replacement, so `path` changes only once the save has succeeded, and
// then in one step; with `replace` false an existing file is kept and
// OutputExistsError thrown. On failure FileError names the filter's code.
void saveSct(const FilterModule& module, FltBitmap* bitmap,
             const std::string& path, const SctSaveLayout& layout = {},
             bool replace = true);

// Gives row `row` of a picture being saved, at the writer's depth (8 bits
// a pixel for one separation, blue, green, red for three, C, M, Y, K for
// four), into `into`. Asked for each row once, from the top. May throw.
using SctRowSource = std::function<void(int32_t row, uint8_t* into)>;

// saveSct of a picture of `width` x `height` that nobody holds whole: the
// writer's hostGetBitmapRow pulls each row from `source` as it asks for it
// (the kernel's row sources), so only a row is held. An exception from
// `source` ends the save without a file and is rethrown; a row the writer
// asks for out of order fails it.
void saveSctRows(const FilterModule& module, int32_t width, int32_t height,
                 const SctRowSource& source, const std::string& path,
                 const SctSaveLayout& layout = {}, bool replace = true);

}  // namespace sct

#endif
