#include "sct_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "errors.h"
#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "host/status.h"
#include "input_file.h"
#include "output_file.h"
#include "unicode.h"

namespace sct {

namespace {

std::string systemError(int error) { return strerror(error); }

std::u16string hostFileName(const std::string& path) {
  std::optional<std::u16string> name = utf8ToUtf16(path);
  if (!name) throw FileError(path, "the file name holds a NUL byte");
  return *name;
}

// The reason the system gives for not opening `path` to read, after the
// kernel's hostOpen has failed on it.
std::string openFailure(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return "cannot open: " + systemError(errno);
  close(descriptor);
  return "cannot open the file";
}

class HostFile {
 public:
  explicit HostFile(FltHandle handle) : handle_(handle) {}
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  ~HostFile() {
    if (handle_ != FLT_INVALID_HANDLE) hostClose(handle_);
  }
  FltHandle handle() const { return handle_; }

 private:
  FltHandle handle_;
};

FltHostValue asHostValue(void* pointer) {
  return reinterpret_cast<FltHostValue>(pointer);
}

template <typename Type>
Type* fromHostValue(FltHostValue value) {
  return reinterpret_cast<Type*>(value);
}

// ---------------------------------------------------------------------------
// Loading.

// What the row callback needs to know about the file being loaded.
struct RowSink {
  int32_t fileWidth = 0;
  int32_t fileBitsPerPixel = 0;  // as fltInfo reports it: 8 or 24
  // The host set the bitmap up itself, so its depth says nothing about the
  // rows the loader delivers.
  bool hostSetUp = false;
  uint64_t rowsDropped = 0;
  int32_t fileHeight = 0;
  const RowProgress* progress = nullptr;  // null: nobody is listening
};

// The loader's row holds fileWidth pixels at its working depth. When the
// loader set the bitmap up, that depth is the bitmap's own (32 for CMYK,
// where fltInfo reports 24); otherwise fltInfo's depth is the safe bound,
// as no working depth is smaller than what fltInfo reports.
uint64_t deliveredRowBytes(const RowSink& sink, const FltBitmap& bitmap) {
  if (sink.fileWidth < 1) return 0;
  int32_t depth = sink.hostSetUp ? sink.fileBitsPerPixel : bitmap.bitsPerPixel;
  // No row the loader hands over is longer than four bytes a pixel.
  depth = std::clamp(depth, 0, 32);
  return static_cast<uint64_t>(sink.fileWidth) * static_cast<uint64_t>(depth) /
         8;
}

int32_t FLT_CALL FLT_REALIGN storeRow(FltHostValue context, FltBitmap* bitmap,
                                      const uint8_t* rowBuffer,
                                      uint32_t /*rowFlags*/, int32_t row,
                                      int32_t /*rowCount*/,
                                      FltHostValue /*userData*/) {
  RowSink* sink = fromHostValue<RowSink>(context);
  if (sink == nullptr || bitmap == nullptr || rowBuffer == nullptr) return 1;
  if (sink->progress != nullptr) (*sink->progress)(row + 1, sink->fileHeight);
  // A bitmap whose set-up failed has no pixels; the load goes on and the
  // host reports it afterwards.
  if (bitmap->pixels == nullptr || row < 0 || row >= bitmap->height ||
      bitmap->bytesPerLine <= 0) {
    ++sink->rowsDropped;
    return 1;
  }
  // rowOrder 1, set by the loader: memory row `row` is file line `row`.
  const uint64_t start =
      static_cast<uint64_t>(row) * static_cast<uint64_t>(bitmap->bytesPerLine);
  if (start >= bitmap->pixelBytes) {
    ++sink->rowsDropped;
    return 1;
  }
  const uint64_t count = std::min({deliveredRowBytes(*sink, *bitmap),
                                   static_cast<uint64_t>(bitmap->bytesPerLine),
                                   bitmap->pixelBytes - start});
  memcpy(bitmap->pixels + start, rowBuffer, static_cast<size_t>(count));
  return 1;
}

// Why the loader refused a header the probe accepted: the counts it needs
// to size its buffers.
std::string loadFailureText(const FltFileInfo& info, int32_t status) {
  if (status == FLT_ERR_INVALID_FORMAT && info.height > 0 && info.width < 1) {
    return "not an SCT image: the pixels-per-line field (bytes 1068-1079) "
           "holds " +
           std::to_string(info.width) + ", with " +
           std::to_string(info.height) + " lines to read";
  }
  if (status == FLT_ERR_INVALID_FORMAT && info.width > INT32_MAX / 5) {
    return "not an SCT image the loader can read: " +
           std::to_string(info.width) +
           " pixels a line (pixels-per-line field, bytes 1068-1079), more "
           "than " +
           groupedNumber(INT32_MAX / 5);
  }
  return fltStatusMessage(status);
}

int32_t runLoad(const FilterModule& module, const std::u16string& name,
                FltBitmap* bitmap, FltRowCallback callback, void* context,
                const SctReading& reading = {}) {
  FltLoadRequest request = {};
  request.extension.tag = FLT_EXTENSION_TAG;
  request.extension.version = FLT_EXTENSION_VERSION;
  request.extension.loadFlags = reading.lenient ? FLT_LOAD_LENIENT : 0;
  request.extension.lineLayout = reading.lineLayout;
  request.fileName = name.c_str();
  request.bitmap = bitmap;
  request.rowCallback = callback;
  request.callbackContext = asHostValue(context);
  request.callbackUserData = 0;
  return module.load(&request);
}

std::string sizeText(int32_t width, int32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// ---------------------------------------------------------------------------
// Saving.

// Shared between saveSct and its prepareSave through the request's first
// pass-through value.
struct SaveContext {
  // The depth the writer takes as it is: 24, or 8 and 32 for one and four
  // separations. Every other depth is widened to 24 bits.
  int32_t keptDepth = 24;
  // The bitmap has no pixels: a row source serves its rows, at the kept
  // depth already.
  bool rowSourced = false;
  std::string problem;  // why prepareSave refused, for the message
};

// What prepareSave made and finishSave releases, kept in saveState1.
struct SaveState {
  std::unique_ptr<uint8_t[]> rowBuffer;
  // For a bitmap that was not 24 bits per pixel: the caller's descriptor
  // holds a 24-bit copy during the save, and `original` its own contents.
  FltBitmap* target = nullptr;
  Bitmap original;
};

// A 24-bit copy of an 8- or 32-bit bitmap, memory row for memory row, with
// the same row order.
Bitmap widenTo24Bits(const FltBitmap& source) {
  Bitmap widened = tryCreateBitmap(source.width, source.height, 24);
  if (!widened) return nullptr;
  widened->rowOrder = source.rowOrder;
  widened->colorOrder = source.colorOrder;
  widened->flags = source.flags;
  for (int32_t row = 0; row < source.height; ++row) {
    const uint64_t offset = static_cast<uint64_t>(row);
    rowToBgr(source, source.pixels + offset * source.bytesPerLine,
             widened->pixels + offset * widened->bytesPerLine);
  }
  return widened;
}

int32_t prepareSaveChecked(FltBitmap* bitmap, SaveContext* context,
                           FltHostValue* saveState1, uint8_t** saveRowBuffer) {
  if (bitmap == nullptr ||
      (context->rowSourced ? bitmap->width < 1 || bitmap->height < 1
                           : !bitmapIsUsable(*bitmap))) {
    context->problem = "the image has no pixels to save";
    return 0;
  }
  auto state = std::make_unique<SaveState>();
  if (!context->rowSourced && bitmap->bitsPerPixel != 24 &&
      bitmap->bitsPerPixel != context->keptDepth) {
    Bitmap widened = widenTo24Bits(*bitmap);
    if (!widened) {
      context->problem = "image too large for memory (" +
                         sizeText(bitmap->width, bitmap->height) + ")";
      return 0;
    }
    std::swap(*bitmap, *widened);
    state->target = bitmap;
    state->original = std::move(widened);
  }
  // The writer builds every line in this buffer: at least a stored row and
  // at least three bytes a pixel.
  const uint64_t bufferBytes =
      std::max(static_cast<uint64_t>(bitmap->bytesPerLine),
               3 * static_cast<uint64_t>(bitmap->width));
  state->rowBuffer.reset(new (std::nothrow)
                             uint8_t[static_cast<size_t>(bufferBytes)]());
  if (!state->rowBuffer) {
    context->problem = "out of memory for a row buffer";
    if (state->target != nullptr) std::swap(*state->target, *state->original);
    return 0;
  }
  *saveRowBuffer = state->rowBuffer.get();
  *saveState1 = asHostValue(state.release());
  return 1;
}

int32_t FLT_CALL FLT_REALIGN prepareSave(
    FltBitmap* bitmap, FltHostValue* saveState1, FltHostValue saveValueA,
    FltHostValue* /*saveState2*/, uint8_t** saveRowBuffer, int32_t /*one*/,
    FltHostValue /*saveValueC*/, FltHostValue /*saveValueD*/,
    FltHostValue* /*saveState3*/) {
  // The state words start undefined; finishSave must find them empty if
  // this call gives up.
  *saveState1 = 0;
  *saveRowBuffer = nullptr;
  SaveContext* context = fromHostValue<SaveContext>(saveValueA);
  try {
    return prepareSaveChecked(bitmap, context, saveState1, saveRowBuffer);
  } catch (const std::exception& error) {
    context->problem = error.what();
    return 0;
  }
}

int32_t FLT_CALL FLT_REALIGN finishSave(FltBitmap* /*bitmap*/,
                                        FltHostValue* saveState1,
                                        FltHostValue* /*saveState2*/,
                                        uint8_t** saveRowBuffer,
                                        FltHostValue* /*saveState3*/) {
  std::unique_ptr<SaveState> state(fromHostValue<SaveState>(*saveState1));
  *saveState1 = 0;
  *saveRowBuffer = nullptr;
  if (state && state->target != nullptr) {
    // Give the caller its own bitmap back; the 24-bit copy goes with the
    // state.
    std::swap(*state->target, *state->original);
  }
  return 1;
}

}  // namespace

int32_t sctBitmapDepth(int32_t separations) {
  return separations == 1 ? 8 : separations == 4 ? 32 : 24;
}

ProbeResult probeSct(const FilterModule& module, const std::string& path,
                     const SctReading& reading) {
  ProbeResult result;
  if (std::optional<std::string> problem = inputFileProblem(path)) {
    result.problem = *problem;
    return result;
  }
  const std::optional<std::u16string> name = utf8ToUtf16(path);
  if (!name) {
    result.problem = "the file name holds a NUL byte";
    return result;
  }
  HostFile file(hostOpen(name->c_str(), HOST_OPEN_READ, HOST_PERMISSION_READ));
  if (file.handle() == FLT_INVALID_HANDLE) {
    result.problem = openFailure(path);
    return result;
  }
  // Ask for everything the probe can tell: the colour model, the sizes on
  // paper, the data area measured against the header.
  result.info.extension.tag = FLT_EXTENSION_TAG;
  result.info.extension.version = FLT_EXTENSION_VERSION;
  result.info.extension.probeFlags = reading.lenient ? FLT_PROBE_LENIENT : 0;
  result.info.extension.lineLayoutChoice = reading.lineLayout;
  FltInfoRequest request = {};
  request.file = file.handle();
  request.fileInfo = &result.info;
  result.status = module.info(&request);
  result.moduleAsked = true;
  if (result.status != FLT_SUCCESS) {
    const std::string refusal = refusalText(result.info.extension);
    result.problem =
        refusal.empty() ? fltStatusMessage(result.status) : refusal;
    if (!refusal.empty()) {
      result.refusedOffset = result.info.extension.refusedOffset;
      // A file with no bytes at all is said as such, not by the field it
      // lacks first.
      struct stat status;
      if (result.info.extension.refusedField == FLT_FIELD_SIGNATURE &&
          stat(path.c_str(), &status) == 0 && status.st_size == 0) {
        result.problem = "is empty";
      }
    }
    result.info = FltFileInfo{};
  }
  return result;
}

namespace {

const char* fieldName(int32_t field) {
  switch (field) {
    case FLT_FIELD_SIGNATURE:
      return "signature (bytes 80-81)";
    case FLT_FIELD_UNITS:
      return "units byte (byte 1024)";
    case FLT_FIELD_SEPARATION_COUNT:
      return "separation count (byte 1025)";
    case FLT_FIELD_SEPARATION_MASK:
      return "separation mask (bytes 1026-1027)";
    case FLT_FIELD_LINES:
      return "lines field (bytes 1056-1067)";
    case FLT_FIELD_PIXELS_PER_LINE:
      return "pixels-per-line field (bytes 1068-1079)";
    case FLT_FIELD_HEIGHT:
      return "height field (bytes 1028-1041)";
    case FLT_FIELD_WIDTH:
      return "width field (bytes 1042-1055)";
    default:
      return "header";
  }
}

std::string hexByte(uint8_t value) {
  char text[8];
  snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// A byte as a reader recognises it: '+' (0x2B), or 0x00 alone where it is
// no printable character.
std::string byteText(uint8_t value) {
  if (value >= 0x20 && value < 0x7F) {
    return std::string("'") + static_cast<char>(value) + "' (" +
           hexByte(value) + ")";
  }
  return hexByte(value);
}

// A field's bytes as text in quotes, unprintable bytes as \xNN.
std::string quotedBytes(const uint8_t* bytes, uint32_t length) {
  std::string text = "\"";
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t c = bytes[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    }
  }
  return text + "\"";
}

bool signField(int32_t field) {
  return field == FLT_FIELD_LINES || field == FLT_FIELD_PIXELS_PER_LINE ||
         field == FLT_FIELD_HEIGHT || field == FLT_FIELD_WIDTH;
}

}  // namespace

std::string refusalText(const FltInfoExtension& extension) {
  if (extension.filledVersion < FLT_EXTENSION_VERSION_2 ||
      extension.refusedField == FLT_FIELD_NONE) {
    return "";
  }
  const int32_t field = extension.refusedField;
  const uint8_t* bytes = extension.refusedBytes;
  const uint32_t length = std::min<uint32_t>(extension.refusedLength, 16);
  const std::string prefix = "not an SCT file: ";
  switch (extension.refusedReason) {
    case FLT_REFUSED_FILE_ENDS:
      return prefix + "the file ends " + (length > 0 ? "inside" : "before") +
             " its " + fieldName(field);
    case FLT_REFUSED_VALUE:
      if (field == FLT_FIELD_SIGNATURE && length >= 2) {
        return prefix + "no \"CT\" signature at byte 80 (found " +
               byteText(bytes[0]) + " " + byteText(bytes[1]) + ")";
      }
      if (field == FLT_FIELD_UNITS && length >= 1) {
        return prefix + "units byte is " + std::to_string(bytes[0]) +
               " (0 is millimetres, 1 inches); --lenient reads it as "
               "millimetres";
      }
      if (field == FLT_FIELD_SEPARATION_COUNT && length >= 1) {
        return prefix + "separation count is " + std::to_string(bytes[0]) +
               " (byte 1025: 1 is gray, 3 RGB, 4 CMYK)";
      }
      if (field == FLT_FIELD_SEPARATION_MASK && length >= 2) {
        return prefix + "separation mask is " + hexByte(bytes[0]) + " " +
               hexByte(bytes[1]) +
               " (bytes 1026-1027: 0x00, then not 0x00); --lenient lets the "
               "separation count decide";
      }
      break;
    case FLT_REFUSED_SIGN:
      if (signField(field) && length >= 1) {
        const bool lenientTakes = bytes[0] == ' ' ||
                                  (bytes[0] >= '0' && bytes[0] <= '9') ||
                                  bytes[0] == '.';
        return prefix + "the " + fieldName(field) + " begins with " +
               byteText(bytes[0]) + ", not '+'" +
               (lenientTakes ? "; --lenient reads it without the sign" : "");
      }
      break;
    case FLT_REFUSED_NO_NUMBER:
      return prefix + "the " + fieldName(field) + " holds no number (" +
             quotedBytes(bytes, length) + ")";
    case FLT_REFUSED_ZERO_SIZE:
      return prefix + "the " + fieldName(field) + " is a size of zero (" +
             quotedBytes(bytes, length) + ")";
    default:
      break;
  }
  return prefix + "the " + fieldName(field) + " is refused";
}

std::vector<std::string> deviationTexts(const FltInfoExtension& extension) {
  std::vector<std::string> texts;
  if (extension.filledVersion < FLT_EXTENSION_VERSION_2) return texts;
  const uint32_t deviations = extension.deviations;
  if ((deviations & FLT_DEVIATION_UNITS) != 0) {
    texts.push_back("byte 1024 (units) is " +
                    std::to_string(extension.unitsByte) +
                    ", neither 0 nor 1: read as millimetres");
  }
  if ((deviations & FLT_DEVIATION_MASK) != 0) {
    texts.push_back("bytes 1026-1027 (separation mask) are " +
                    hexByte(extension.maskBytes[0]) + " " +
                    hexByte(extension.maskBytes[1]) +
                    ": the separation count, " +
                    std::to_string(extension.separations) + ", decides");
  }
  const struct {
    uint32_t bit;
    int32_t field;
    int sign;
  } signs[] = {{FLT_DEVIATION_LINES_SIGN, FLT_FIELD_LINES, 0},
               {FLT_DEVIATION_PIXELS_SIGN, FLT_FIELD_PIXELS_PER_LINE, 1},
               {FLT_DEVIATION_HEIGHT_SIGN, FLT_FIELD_HEIGHT, 2},
               {FLT_DEVIATION_WIDTH_SIGN, FLT_FIELD_WIDTH, 3}};
  for (const auto& sign : signs) {
    if ((deviations & sign.bit) == 0) continue;
    const uint8_t found = extension.signBytes[sign.sign];
    texts.push_back(std::string("the ") + fieldName(sign.field) +
                    " begins with " + byteText(found) + ", not '+': read " +
                    (found == ' ' ? "as a number without sign"
                                  : "as a number from that byte on"));
  }
  return texts;
}

std::string layoutEvidenceText(const FltInfoExtension& extension) {
  if (extension.filledVersion < FLT_EXTENSION_VERSION_2 ||
      extension.lineLayout == 0) {
    return "";
  }
  const std::string lines = extension.lineLayout == FLT_LINES_UNPADDED
                                ? "unpadded lines"
                                : "padded lines";
  switch (extension.layoutReason) {
    case FLT_LAYOUT_EXACT_SIZE:
      return lines + ": the data area has exactly their size";
    case FLT_LAYOUT_HOST:
      return lines + " (--layout)";
    case FLT_LAYOUT_PAD_BYTES:
      return lines + ": " +
             (extension.padEvidence == FLT_PADS_CONSTANT
                  ? "the pad bytes are all " +
                        hexByte(static_cast<uint8_t>(extension.padValue))
                  : std::string("the pad places vary"));
    case FLT_LAYOUT_CONTENT: {
      const double samples =
          extension.comparedSamples > 0 ? extension.comparedSamples : 1;
      char text[160];
      snprintf(text, sizeof text,
               ": consecutive lines differ by %.1f a sample read unpadded, "
               "%.1f read padded",
               fltUInt64Get(extension.unpaddedDifference) / samples,
               fltUInt64Get(extension.paddedDifference) / samples);
      return lines + text;
    }
    default: {
      const uint64_t data = fltUInt64Get(extension.dataBytes);
      return lines + ": nothing in the data tells (the data area is " +
             (extension.lineLayout == FLT_LINES_UNPADDED
                  ? "longer than unpadded lines, " + groupedNumber(data) +
                        " bytes)"
                  : "shorter than unpadded lines)");
    }
  }
}

const char* colourModelName(int32_t separations) {
  switch (separations) {
    case 1:
      return "gray";
    case 3:
      return "RGB";
    case 4:
      return "CMYK";
    default:
      return "unknown";
  }
}

std::string dataAreaText(const FltInfoExtension& extension) {
  const bool unpadded = extension.filledVersion >= FLT_EXTENSION_VERSION_2
                            ? extension.lineLayout == FLT_LINES_UNPADDED
                            : extension.layout == FLT_DATA_UNPADDED;
  const std::string lines = unpadded ? "unpadded lines, " : "padded lines, ";
  switch (extension.layout) {
    case FLT_DATA_UNPADDED:
    case FLT_DATA_PADDED:
      return lines + "complete";
    case FLT_DATA_TRAILING:
      return lines + groupedNumber(fltUInt64Get(extension.trailingBytes)) +
             (fltUInt64Get(extension.trailingBytes) == 1
                  ? " trailing byte (ignored)"
                  : " trailing bytes (ignored)");
    case FLT_DATA_SHORT:
      return lines + groupedNumber(fltUInt64Get(extension.missingBytes)) +
             " bytes short: rows from " +
             std::to_string(extension.firstBlackRow) + " are black";
    default:
      return "not measured (the file's length cannot be had)";
  }
}

LoadedSct loadSct(const FilterModule& module, const std::string& path,
                  bool allowTruncated, const RowProgress& progress,
                  const SctReading& reading) {
  ProbeResult probe = probeSct(module, path, reading);
  if (!probe.accepted()) throw FileError(path, probe.problem, probe.status);

  // A data area that ends early is known from the probe's measurement,
  // before anything is allocated or a row is read: a header claiming far
  // more than its file holds is refused at once. (Without rows there is
  // nothing to miss; the load below says what is wrong.)
  const FltInfoExtension& extension = probe.info.extension;
  const int64_t lines = probe.info.height;
  if (probe.extended() && extension.layout == FLT_DATA_SHORT && lines > 0 &&
      !allowTruncated) {
    const int64_t missingRows =
        extension.firstBlackRow >= 0 ? lines - extension.firstBlackRow : lines;
    throw FileError(
        path,
        "truncated: the data area is " +
            groupedNumber(fltUInt64Get(extension.missingBytes)) +
            " bytes short, " + std::to_string(missingRows) + " of " +
            std::to_string(lines) +
            (missingRows == 1 ? " rows is missing" : " rows are missing") +
            "; --allow-truncated converts it with them black");
  }

  // The loader delivers every row the header claims, also into a bitmap it
  // could not set up, and nothing can stop it once it runs: a few header
  // bytes claiming billions of rows would keep it busy for hours. So the
  // host first makes sure that a bitmap of the reported size can exist at
  // all. The kernel hands out pixel memory without touching it, so the
  // trial costs next to nothing.
  if (probe.info.width > 0 && probe.info.height > 0) {
    createBitmap(probe.info.width, probe.info.height, probe.info.bitsPerPixel,
                 path);
  }

  LoadedSct loaded;
  loaded.info = probe.info;
  loaded.bitmap = emptyBitmap();
  RowSink sink;
  sink.fileWidth = probe.info.width;
  sink.fileBitsPerPixel = probe.info.bitsPerPixel;
  sink.fileHeight = probe.info.height;
  if (progress) sink.progress = &progress;
  // The loader opens its own handle on this thread and ignores short reads
  // in the data area; the kernel's count tells whether there were any.
  const uint64_t shortReadsBefore = hostShortReadsOnThisThread();
  const int32_t status = runLoad(module, hostFileName(path),
                                 loaded.bitmap.get(), &storeRow, &sink,
                                 reading);
  if (status != FLT_SUCCESS) {
    throw FileError(path, loadFailureText(probe.info, status), status);
  }
  loaded.endedEarly = hostShortReadsOnThisThread() != shortReadsBefore;
  if (reading.lineLayout != FLT_LINES_DECIDE) {
    SctReading decide = reading;
    decide.lineLayout = FLT_LINES_DECIDE;
    const ProbeResult decided = probeSct(module, path, decide);
    if (decided.extended()) {
      loaded.decidedLayout = layoutEvidenceText(decided.info.extension);
    }
  }
  if (!bitmapIsUsable(*loaded.bitmap)) {
    const std::string size = sizeText(probe.info.width, probe.info.height);
    if (probe.info.width > 0 && probe.info.height > 0) {
      throw FileError(path, "image too large for memory (" + size + ")");
    }
    throw FileError(path, "the image holds no pixels (" + size + ")");
  }
  return loaded;
}

int32_t loadSctIntoBitmap(const FilterModule& module, const std::string& path,
                          const FltFileInfo& info, FltBitmap* bitmap) {
  RowSink sink;
  sink.fileWidth = info.width;
  sink.fileBitsPerPixel = info.bitsPerPixel;
  sink.hostSetUp = true;
  bitmap->flags |= FLT_BITMAP_READY;
  return runLoad(module, hostFileName(path), bitmap, &storeRow, &sink);
}

namespace {

// What the row callback of a streamed load needs.
struct RowStream {
  const SctRowHandler* rows = nullptr;
  const RowProgress* progress = nullptr;  // null: nobody is listening
  int32_t height = 0;
  uint64_t shortReads = 0;  // the kernel's count before the load
  int32_t shortRow = -1;    // the first row read short
  std::exception_ptr failure;
};

int32_t FLT_CALL FLT_REALIGN passRow(FltHostValue context, FltBitmap*,
                                     const uint8_t* rowBuffer,
                                     uint32_t /*rowFlags*/, int32_t row,
                                     int32_t /*rowCount*/,
                                     FltHostValue /*userData*/) {
  RowStream* stream = fromHostValue<RowStream>(context);
  if (stream == nullptr || rowBuffer == nullptr) return 1;
  if (stream->progress != nullptr) (*stream->progress)(row + 1, stream->height);
  if (stream->failure || stream->shortRow >= 0) return 1;
  // The loader goes on after a short read with whatever its buffer holds;
  // a picture sent on with such a row would be wrong without a word.
  if (hostShortReadsOnThisThread() != stream->shortReads) {
    stream->shortRow = row;
    // The loader cannot be stopped, but the rest of the file need not be
    // read: its rows go nowhere (and a bad block is slow to fail again).
    hostRefuseReadsOnThisThread(true);
    return 1;
  }
  try {
    (*stream->rows)(row, rowBuffer);
  } catch (...) {
    stream->failure = std::current_exception();
    hostRefuseReadsOnThisThread(true);
  }
  return 1;
}

// Lets the thread read again once its load is over, however it ended.
struct ReadsAllowedAfterLoad {
  ReadsAllowedAfterLoad() = default;
  ReadsAllowedAfterLoad(const ReadsAllowedAfterLoad&) = delete;
  ReadsAllowedAfterLoad& operator=(const ReadsAllowedAfterLoad&) = delete;
  ~ReadsAllowedAfterLoad() { hostRefuseReadsOnThisThread(false); }
};

}  // namespace

void streamSct(const FilterModule& module, const std::string& path,
               const FltFileInfo& info, int32_t bitsPerPixel,
               const SctReading& reading, const SctRowHandler& rows,
               const RowProgress& progress) {
  // The rows go on as they come: the descriptor only tells the loader the
  // picture's shape, and has no pixels for it to keep.
  Bitmap shape = emptyBitmap();
  shape->width = info.width;
  shape->height = info.height;
  shape->bitsPerPixel = bitsPerPixel;
  shape->flags |= FLT_BITMAP_READY;
  RowStream stream;
  stream.rows = &rows;
  if (progress) stream.progress = &progress;
  stream.height = info.height;
  stream.shortReads = hostShortReadsOnThisThread();
  int32_t status = FLT_SUCCESS;
  {
    const ReadsAllowedAfterLoad readsAllowed;
    status = runLoad(module, hostFileName(path), shape.get(), &passRow,
                     &stream, reading);
  }
  if (status != FLT_SUCCESS) {
    throw FileError(path, loadFailureText(info, status), status);
  }
  if (stream.failure) std::rethrow_exception(stream.failure);
  if (stream.shortRow >= 0) {
    throw FileError(path, "cannot read row " + std::to_string(stream.shortRow) +
                              " of " + std::to_string(info.height) +
                              ": the file ends early or a read failed");
  }
}

namespace {

// fltSave of `bitmap` through prepareSave and finishSave, into a kernel
// replacement put in place only when the writer succeeded and `succeeded`
// (may be empty) agrees.
void runSave(const FilterModule& module, FltBitmap* bitmap,
             const std::string& path, const SctSaveLayout& layout,
             bool replace, bool rowSourced,
             const std::function<void()>& succeeded) {
  const std::u16string name = hostFileName(path);
  // The writer creates `path` itself; the kernel gives that create the
  // replacement's unnamed file, and the replacement takes the path's place
  // only after the writer has succeeded.
  HostReplacementFailure failure;
  Replacement replacement(path, &failure);
  if (replacement.id() == 0) {
    const int error = failure.systemError;
    throw FileError(path,
                    fltStatusMessage(FLT_ERR_FILE_CREATE) +
                        (error != 0 ? ": " + systemError(error) : ""),
                    FLT_ERR_FILE_CREATE);
  }
  hostRouteCreateToReplacement(replacement.id(), name.c_str());

  SaveContext context;
  context.rowSourced = rowSourced;
  context.keptDepth = sctBitmapDepth(layout.separations);
  FltSaveRequest request = {};
  request.extension.tag = FLT_EXTENSION_TAG;
  request.extension.version = FLT_EXTENSION_VERSION;
  request.extension.separations = layout.separations;
  request.extension.xResolution = layout.xResolution;
  request.extension.yResolution = layout.yResolution;
  const std::string stored =
      layout.name ? *layout.name : path.substr(path.find_last_of('/') + 1);
  request.extension.nameLength = static_cast<uint32_t>(
      std::min(stored.size(), sizeof request.extension.name - 1));
  memcpy(request.extension.name, stored.data(), request.extension.nameLength);
  request.fileName = name.c_str();
  request.bitmap = bitmap;
  request.saveValueA = asHostValue(&context);
  request.prepareSave = &prepareSave;
  request.finishSave = &finishSave;
  const int32_t status = module.save(&request);
  if (status == FLT_SUCCESS) {
    if (succeeded) succeeded();
    replacement.commit(replace);
    return;
  }
  if (!context.problem.empty()) {
    throw FileError(path, context.problem, status);
  }
  // A write the kernel saw fail says why in the system's words.
  const int writeError = hostLastWriteErrorOnThisThread();
  if (status == FLT_ERR_FILE_WRITE && writeError != 0) {
    throw FileError(path, "cannot write the SCT file: " +
                              systemError(writeError),
                    status);
  }
  throw FileError(path, fltStatusMessage(status), status);
}

// What hostGetBitmapRow asks of a save's row source: each row once, from
// the top, as the writer writes its lines; the row last served is kept, so
// that it can be served again.
struct SaveRows {
  const SctRowSource* source = nullptr;
  int32_t height = 0;
  int32_t next = 0;  // the row the source gives next
  std::vector<uint8_t> last;
  int32_t lastRow = -1;
  int32_t refusedRow = -1;  // a row asked for out of order
  std::exception_ptr failure;
};

int32_t serveRow(void* context, void* buffer, int32_t row, int32_t byteCount) {
  auto* rows = static_cast<SaveRows*>(context);
  if (rows->failure || rows->refusedRow >= 0) return 0;
  if (row != rows->lastRow) {
    if (row != rows->next) {
      rows->refusedRow = row;
      return 0;
    }
    try {
      (*rows->source)(row, rows->last.data());
    } catch (...) {
      rows->failure = std::current_exception();
      return 0;
    }
    rows->lastRow = row;
    ++rows->next;
  }
  const size_t count = static_cast<size_t>(byteCount);
  const size_t served = std::min(count, rows->last.size());
  memcpy(buffer, rows->last.data(), served);
  memset(static_cast<uint8_t*>(buffer) + served, 0, count - served);
  return 1;
}

// Detaches the source however the save ends.
struct AttachedRows {
  FltBitmap* bitmap;
  ~AttachedRows() { hostDetachRowSource(bitmap); }
};

}  // namespace

void saveSct(const FilterModule& module, FltBitmap* bitmap,
             const std::string& path, const SctSaveLayout& layout,
             bool replace) {
  runSave(module, bitmap, path, layout, replace, false, {});
}

void saveSctRows(const FilterModule& module, int32_t width, int32_t height,
                 const SctRowSource& source, const std::string& path,
                 const SctSaveLayout& layout, bool replace) {
  const int32_t depth = sctBitmapDepth(layout.separations);
  Bitmap shape = bitmapShape(width, height, depth);
  SaveRows rows;
  rows.source = &source;
  rows.height = height;
  rows.last.resize(static_cast<size_t>(width) * static_cast<size_t>(depth / 8));
  if (!hostAttachRowSource(shape.get(), &serveRow, &rows)) {
    throw FileError(path, "the kernel has no room for another row source");
  }
  const AttachedRows attached{shape.get()};
  runSave(module, shape.get(), path, layout, replace, true, [&rows, &path] {
    if (rows.failure) std::rethrow_exception(rows.failure);
    if (rows.refusedRow >= 0) {
      throw FileError(path, "the SCT writer asked for row " +
                                std::to_string(rows.refusedRow) +
                                " out of order, after row " +
                                std::to_string(rows.lastRow));
    }
    if (rows.next != rows.height) {
      throw FileError(path, "the SCT writer stopped after row " +
                                std::to_string(rows.next) + " of " +
                                std::to_string(rows.height));
    }
  });
}

}  // namespace sct
