// libFuzzer target: arbitrary bytes as an SCT file, probed with fltInfo
// twice, plain and with the record extension, and, when the probe accepts
// them, loaded with fltLoad, all through the in-memory test host. The two
// probes must agree on the result and the seven fields, and the tagged one
// must describe the data area consistently. A complete data area that loads
// is saved again with fltSave through the extension, as gray, RGB or CMYK
// with the file's resolution, and must keep every sample and read back with
// the same resolution. Sanitizers catch bad memory use;
// the harness itself stops on anything the host saw go wrong (a leaked block, a
// double free, a converter never released, a file left open) and on a row
// buffer that does not hold a full row.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "testhost/entry_points.h"
#include "testhost/test_host.h"

namespace {

constexpr char kFileName[] = "fuzz.sct";
constexpr char16_t kFileName16[] = u"fuzz.sct";
constexpr char kBackName[] = "back.sct";
constexpr char16_t kBackName16[] = u"back.sct";

// A header may describe an image far larger than the input. The loader then
// reads short and still delivers every row, which is right but makes an
// input take seconds and the call log gigabytes. So load only images of a
// size a fuzzing run can afford; larger ones are probed only. Widths the
// loader must refuse before it allocates anything (below 1, or so large
// that its buffers' sizes do not fit 32 bits) are always loaded: refusing
// them is exactly what must hold.
constexpr int64_t kMostRows = 4096;
constexpr int64_t kMostWidth = 1 << 16;
constexpr int64_t kMostPixels = 1 << 18;

bool loaderMustRefuseWidth(int32_t width) {
  return width < 1 || static_cast<int64_t>(width) * 5 > INT32_MAX;
}

bool affordable(const FltFileInfo& info) {
  if (loaderMustRefuseWidth(info.width)) return true;
  if (info.width > kMostWidth) return false;
  if (info.height > kMostRows) return false;
  const int64_t rows = info.height > 0 ? info.height : 0;
  return rows * info.width <= kMostPixels;
}

[[noreturn]] void stop(const std::string& message) {
  fprintf(stderr, "fuzz_load: %s\n", message.c_str());
  abort();
}

// As a host would: copy the row into the bitmap. Reading the whole row
// makes AddressSanitizer check that the loader's row buffer holds one.
int32_t FLT_CALL FLT_REALIGN copyRow(FltHostValue, FltBitmap* bitmap,
                                     const uint8_t* rowBuffer,
                                     uint32_t rowFlags, int32_t row,
                                     int32_t rowCount, FltHostValue) {
  if (rowBuffer == nullptr) stop("row callback without a row buffer");
  if (rowCount != 1) stop("row count " + std::to_string(rowCount));
  if ((rowFlags & FLT_ROWFLAGS_ALWAYS) != FLT_ROWFLAGS_ALWAYS) {
    stop("row flags " + std::to_string(rowFlags));
  }
  if (bitmap->pixels == nullptr) return 1;
  if (row < 0 || row >= bitmap->height) stop("row " + std::to_string(row));
  const size_t rowBytes = static_cast<size_t>(bitmap->width) *
                          static_cast<size_t>(bitmap->bitsPerPixel) / 8;
  memcpy(bitmap->pixels + static_cast<size_t>(row) *
                              static_cast<size_t>(bitmap->bytesPerLine),
         rowBuffer, rowBytes);
  return 1;
}

void checkHost(const char* after) {
  const std::vector<std::string> problems = testhost::host().problems();
  if (problems.empty()) return;
  std::string message = std::string("after ") + after + ":";
  for (const std::string& problem : problems) message += "\n  " + problem;
  stop(message);
}

// The probe's result and record for one file; `tagged` asks for the block,
// `lenient` for a lenient reading.
int32_t probeOnce(const char* name, bool tagged, FltFileInfo* info,
                  bool lenient = false) {
  testhost::TestHost& host = testhost::host();
  memset(info, 0, sizeof *info);
  if (tagged) {
    info->extension.tag = FLT_EXTENSION_TAG;
    info->extension.version = FLT_EXTENSION_VERSION;
    info->extension.probeFlags = lenient ? FLT_PROBE_LENIENT : 0;
  }
  FltInfoRequest probe;
  memset(&probe, 0, sizeof probe);
  probe.file = host.openForTest(name);
  probe.fileInfo = info;
  const int32_t result = fltInfo(&probe);
  if (result == FLT_SUCCESS && host.position(probe.file) != 1056) {
    stop("probe left the position at " +
         std::to_string(host.position(probe.file)));
  }
  host.closeForTest(probe.file);
  return result;
}

// What the tagged probe says about the data area must add up.
void checkBlock(const FltFileInfo& info, size_t fileSize) {
  const FltInfoExtension& block = info.extension;
  if (block.filledVersion != FLT_EXTENSION_VERSION) {
    stop("block not filled after a success");
  }
  if (block.lineLayout != FLT_LINES_UNPADDED &&
      block.lineLayout != FLT_LINES_PADDED && block.layout != FLT_DATA_UNMEASURED) {
    stop("no line layout for a measured data area");
  }
  const uint64_t expected = block.lineLayout == FLT_LINES_UNPADDED
                                ? fltUInt64Get(block.unpaddedDataBytes)
                                : fltUInt64Get(block.paddedDataBytes);
  const uint64_t unpadded = fltUInt64Get(block.unpaddedDataBytes);
  const uint64_t padded = fltUInt64Get(block.paddedDataBytes);
  const int64_t dataBytes = static_cast<int64_t>(fltUInt64Get(block.dataBytes));
  const uint64_t trailing = fltUInt64Get(block.trailingBytes);
  const uint64_t missing = fltUInt64Get(block.missingBytes);
  if (dataBytes != static_cast<int64_t>(fileSize) - 2048) {
    stop("dataBytes " + std::to_string(dataBytes));
  }
  if (padded < unpadded) stop("padded size below the unpadded one");
  if (block.nameLength > 80) stop("name length above 80");
  bool consistent = false;
  switch (block.layout) {
    case FLT_DATA_UNPADDED:
      consistent = static_cast<uint64_t>(dataBytes) == unpadded &&
                   block.firstBlackRow == -1 && trailing == 0 && missing == 0;
      break;
    case FLT_DATA_PADDED:
      consistent = static_cast<uint64_t>(dataBytes) == padded &&
                   block.firstBlackRow == -1 && trailing == 0 && missing == 0;
      break;
    case FLT_DATA_TRAILING:
      consistent = dataBytes >= 0 &&
                   static_cast<uint64_t>(dataBytes) == expected + trailing &&
                   trailing > 0 && block.firstBlackRow == -1 && missing == 0;
      break;
    case FLT_DATA_SHORT:
      consistent =
          missing > 0 && trailing == 0 && block.firstBlackRow >= 0 &&
          (block.firstBlackRow == 0 || block.firstBlackRow < info.height);
      break;
    default:
      break;
  }
  if (!consistent) {
    stop("layout " + std::to_string(block.layout) + " with data " +
         std::to_string(dataBytes) + ", unpadded " + std::to_string(unpadded) +
         ", padded " + std::to_string(padded) + ", trailing " +
         std::to_string(trailing) + ", missing " + std::to_string(missing) +
         ", first black row " + std::to_string(block.firstBlackRow));
  }
}

// What the loaded image saves as: the separations and every sample of a
// complete data area, and the resolution where the writer can give it back
// exactly. Gray and RGB come from the loaded bitmap; CMYK from the inks the
// loader handed the colour library (yellow, magenta, cyan, black), put in the
// order the colour library's pass-through gives a host (cyan first).
void saveBack(const FltFileInfo& tagged, FltBitmap* loaded,
              const uint8_t* data) {
  testhost::TestHost& host = testhost::host();
  const FltInfoExtension& block = tagged.extension;
  if (block.layout != FLT_DATA_UNPADDED && block.layout != FLT_DATA_PADDED &&
      block.layout != FLT_DATA_TRAILING) {
    return;
  }
  const int32_t width = tagged.width;
  const int32_t height = tagged.height;
  if (width < 1 || height < 1 || loaded->pixels == nullptr) return;
  const int separations = block.separations;
  FltBitmap* bitmap = loaded;
  if (separations == 4) {
    if (host.converts.size() != static_cast<size_t>(height)) {
      stop("a CMYK load converted " + std::to_string(host.converts.size()) +
           " rows of " + std::to_string(height));
    }
    bitmap = host.newBitmap(width, height, 32);
    bitmap->rowOrder = 1;
    for (int32_t row = 0; row < height; ++row) {
      const std::vector<uint8_t>& inks =
          host.converts[static_cast<size_t>(row)].sourceBytes;
      uint8_t* line = host.bitmapRow(bitmap, row);
      for (size_t i = 0; i < static_cast<size_t>(width); ++i) {
        line[4 * i] = inks[4 * i + 2];
        line[4 * i + 1] = inks[4 * i + 1];
        line[4 * i + 2] = inks[4 * i];
        line[4 * i + 3] = inks[4 * i + 3];
      }
    }
  }
  auto exact = [](int32_t resolution) {
    return resolution >= 1 && resolution <= 10000000;
  };
  const bool keepResolution =
      exact(tagged.xResolution) && exact(tagged.yResolution);

  FltSaveRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = kBackName16;
  request.bitmap = bitmap;
  request.extension.tag = FLT_EXTENSION_TAG;
  request.extension.version = FLT_EXTENSION_VERSION;
  request.extension.separations = separations;
  request.extension.xResolution = keepResolution ? tagged.xResolution : 0;
  request.extension.yResolution = keepResolution ? tagged.yResolution : 0;
  request.prepareSave = testhost::prepareSave;
  request.finishSave = testhost::finishSave;
  host.save.request = &request;
  const int32_t saved = fltSave(&request);
  checkHost("fltSave");
  if (saved != FLT_SUCCESS) stop("save back: " + std::to_string(saved));

  const std::vector<uint8_t>& back = host.file(kBackName16);
  const size_t planes = static_cast<size_t>(separations);
  const size_t rows = static_cast<size_t>(height);
  const size_t pixels = static_cast<size_t>(width);
  const size_t lineIn =
      block.lineLayout == FLT_LINES_UNPADDED ? pixels : pixels + 1;
  const size_t lineOut = pixels + (pixels & 1);
  if (back.size() != 2048 + planes * rows * lineOut) {
    stop("saved back as " + std::to_string(back.size()) + " bytes");
  }
  for (size_t line = 0; line < planes * rows; ++line) {
    if (memcmp(data + 2048 + line * lineIn, back.data() + 2048 + line * lineOut,
               pixels) != 0) {
      stop("plane line " + std::to_string(line) + " changed on the way back");
    }
  }
  FltFileInfo again;
  if (probeOnce(kBackName, true, &again) != FLT_SUCCESS) {
    stop("the saved file does not probe");
  }
  checkHost("fltInfo of the saved file");
  if (again.width != width || again.height != height ||
      again.extension.separations != separations ||
      (keepResolution && (again.xResolution != tagged.xResolution ||
                          again.yResolution != tagged.yResolution))) {
    stop("the saved file reads back as " + std::to_string(again.width) + " x " +
         std::to_string(again.height) + " at " +
         std::to_string(again.xResolution) + " x " +
         std::to_string(again.yResolution));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testhost::TestHost& host = testhost::host();
  host.reset();
  host.addFile(kFileName, std::vector<uint8_t>(data, data + size));

  FltFileInfo info;
  const int32_t probed = probeOnce(kFileName, false, &info);
  checkHost("fltInfo");
  const size_t plainCalls = host.log().size();
  FltFileInfo tagged;
  if (probeOnce(kFileName, true, &tagged) != probed)
    stop("the tag changed the result");
  checkHost("fltInfo with the extension");
  if (probed == FLT_SUCCESS) {
    if (info.width != tagged.width || info.height != tagged.height ||
        info.bitsPerPixel != tagged.bitsPerPixel ||
        fltUInt64Get(info.imageBytes) != fltUInt64Get(tagged.imageBytes) ||
        info.xResolution != tagged.xResolution ||
        info.yResolution != tagged.yResolution) {
      stop("the tag changed the seven fields");
    }
    checkBlock(tagged, size);
  } else if (tagged.extension.filledVersion != FLT_EXTENSION_VERSION ||
             tagged.extension.refusedField == FLT_FIELD_NONE ||
             host.log().size() != 2 * plainCalls) {
    stop("a failed probe with the extension did more than the plain one, "
         "or did not say why");
  }
  // A lenient probe accepts whatever the strict one does, alike, and
  // perhaps more; what it accepts, a lenient load reads.
  FltFileInfo lenient;
  const int32_t lenientProbed = probeOnce(kFileName, true, &lenient, true);
  checkHost("fltInfo, lenient");
  if (probed == FLT_SUCCESS &&
      (lenientProbed != FLT_SUCCESS || lenient.width != info.width ||
       lenient.height != info.height ||
       lenient.xResolution != info.xResolution ||
       lenient.extension.deviations != 0)) {
    stop("the lenient probe read a valid header otherwise");
  }
  if (probed != FLT_SUCCESS && lenientProbed == FLT_SUCCESS) {
    if (lenient.extension.deviations == 0) {
      stop("the lenient probe accepted a header without a deviation");
    }
    if (!affordable(lenient)) return 0;
    FltLoadRequest load;
    memset(&load, 0, sizeof load);
    load.fileName = kFileName16;
    load.bitmap = host.newDescriptor();
    load.rowCallback = copyRow;
    load.extension = {FLT_EXTENSION_TAG, FLT_EXTENSION_VERSION,
                      FLT_LOAD_LENIENT, FLT_LINES_DECIDE};
    fltLoad(&load);
    checkHost("fltLoad, lenient");
    return 0;
  }
  if (probed != FLT_SUCCESS || !affordable(info)) return 0;

  FltLoadRequest load;
  memset(&load, 0, sizeof load);
  load.fileName = kFileName16;
  load.bitmap = host.newDescriptor();
  load.rowCallback = copyRow;
  const int32_t loaded = fltLoad(&load);
  checkHost("fltLoad");
  if (loaded == FLT_SUCCESS) saveBack(tagged, load.bitmap, data);
  return 0;
}
