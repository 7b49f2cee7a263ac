// The host side of the filter's three operations: probing a file with
// fltInfo, loading it with fltLoad through the row callback, and saving a
// bitmap with fltSave through prepareSave and finishSave. Everything the
// tool knows about SCT comes from these calls.
#ifndef TOOLS_SCT_SCT_FILES_H
#define TOOLS_SCT_SCT_FILES_H

#include <stdint.h>

#include <string>

#include "bitmap.h"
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
  // Why the file was not accepted, without the path.
  std::string problem;
  FltFileInfo info = {};

  bool accepted() const { return status == FLT_SUCCESS; }
};

// Opens `path` with hostOpen, calls fltInfo and closes it again. A missing
// file, a directory or anything else that is not a readable regular file is
// reported without calling the module.
ProbeResult probeSct(const FilterModule& module, const std::string& path);

// What a load gives: the bitmap as the loader set it up (8, 24 or 32 bits
// per pixel) and the resolution fltInfo reported.
struct LoadedSct {
  Bitmap bitmap;
  FltFileInfo info = {};
  // The file ended before its last row: the loader delivered every row,
  // with zero samples where the file had none.
  bool endedEarly = false;
};

// fltInfo, then fltLoad into a bitmap the loader sets up. `progress` (may
// be empty) hears of every row from the row callback. Throws FileError
// naming the path and the filter's code.
LoadedSct loadSct(const FilterModule& module, const std::string& path,
                  const RowProgress& progress = {});

// fltLoad into a bitmap that the host has set up itself (FLT_BITMAP_READY):
// each row is copied as far as both the row and the bitmap reach. `info` is
// the file's fltInfo record. Returns the status of fltLoad.
int32_t loadSctIntoBitmap(const FilterModule& module, const std::string& path,
                          const FltFileInfo& info, FltBitmap* bitmap);

// fltSave of `bitmap` (8, 24 or 32 bits per pixel; prepareSave brings it to
// 24 for the writer and back afterwards) to `path`, which reaches the
// writer exactly as given. On failure a partial file is removed and
// FileError names the filter's code.
void saveSct(const FilterModule& module, FltBitmap* bitmap,
             const std::string& path);

}  // namespace sct

#endif
