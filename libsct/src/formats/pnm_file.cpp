#include "pnm_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bitmap.h"
#include "errors.h"
#include "input_file.h"
#include "output_file.h"
#include "pixel_rows.h"
#include "row_sink.h"

namespace sct {

namespace {

// The header: magic, width, height and (except for bitmaps) the maximum
// sample value, each a decimal number between white space and comments.
class PnmParser {
 public:
  PnmParser(FILE* file, const std::string& path) : file_(file), path_(path) {}

  [[noreturn]] void fail(const std::string& problem) const {
    throw FileError(path_, problem);
  }

  // The next number of the header or of a plain body.
  uint32_t number(const char* what) {
    int c = skipSpaceAndComments();
    if (c == EOF)
      fail(std::string("truncated: the file ends before the ") + what);
    if (c < '0' || c > '9') {
      fail(std::string("not a valid Netpbm file: the ") + what +
           " is not a number");
    }
    uint64_t value = 0;
    while (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > INT32_MAX) fail(std::string("the ") + what + " is too large");
      c = getc(file_);
    }
    if (c != EOF) ungetc(c, file_);
    return static_cast<uint32_t>(value);
  }

  // Exactly one white-space character separates the header from a binary
  // body.
  void endOfHeader() {
    const int c = getc(file_);
    if (c == EOF) fail("truncated: the file ends after its header");
    if (!isSpace(c)) fail("not a valid Netpbm file: no space after the header");
  }

 private:
  static bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
  }

  int skipSpaceAndComments() {
    int c = getc(file_);
    while (c != EOF) {
      if (c == '#') {
        while (c != EOF && c != '\n' && c != '\r') c = getc(file_);
      } else if (isSpace(c)) {
        c = getc(file_);
      } else {
        break;
      }
    }
    return c;
  }

  FILE* file_;
  const std::string& path_;
};

struct PnmHeader {
  bool plain = false;  // P2, P3: decimal text samples
  int channels = 0;    // 1 gray, 3 RGB
  int32_t width = 0;
  int32_t height = 0;
  uint32_t maximum = 0;
};

PnmHeader readHeader(FILE* file, PnmParser& parser) {
  const int first = getc(file);
  if (first == EOF && feof(file) != 0) parser.fail(kEmptyFile);
  const int second = getc(file);
  if (first != 'P' || second == EOF) {
    parser.fail("not a PPM or PGM file (no Netpbm signature)");
  }
  PnmHeader header;
  switch (second) {
    case '2':
      header = {true, 1};
      break;
    case '3':
      header = {true, 3};
      break;
    case '5':
      header = {false, 1};
      break;
    case '6':
      header = {false, 3};
      break;
    case '1':
    case '4':
      parser.fail("PBM bitmaps are not supported (only PPM and PGM)");
    case '7':
      parser.fail("PAM files are not supported (only PPM and PGM)");
    default:
      parser.fail("not a PPM or PGM file (no Netpbm signature)");
  }
  header.width = static_cast<int32_t>(parser.number("width"));
  header.height = static_cast<int32_t>(parser.number("height"));
  header.maximum = parser.number("maximum value");
  if (header.width < 1 || header.height < 1) {
    parser.fail("the image is empty (" + std::to_string(header.width) + " x " +
                std::to_string(header.height) + ")");
  }
  if (header.maximum < 1 || header.maximum > 65535) {
    parser.fail("the maximum sample value " + std::to_string(header.maximum) +
                " is outside 1 to 65535");
  }
  if (!header.plain) parser.endOfHeader();
  return header;
}

// A header of a few bytes can claim billions of samples. Binary samples
// take their whole size in the file and a plain one at least a digit and a
// separator, so a claim the rest of the file cannot hold is refused before
// any buffer is sized from it.
void requireFileHoldsClaim(FILE* file, const PnmHeader& header,
                           PnmParser& parser) {
  struct stat status;
  const off_t position = ftello(file);
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode) ||
      position < 0) {
    return;  // not a plain file: the rows themselves tell when it ends
  }
  const uint64_t remaining =
      status.st_size > position
          ? static_cast<uint64_t>(status.st_size - position)
          : 0;
  // At most (2^31 - 1)^2 x 3 samples, which fits 64 bits.
  const uint64_t samples = static_cast<uint64_t>(header.width) *
                           static_cast<uint64_t>(header.height) *
                           static_cast<uint64_t>(header.channels);
  const std::string claim = "truncated: the header claims " +
                            std::to_string(header.width) + " x " +
                            std::to_string(header.height) + " pixels, ";
  if (header.plain) {
    // Samples below 2^63 cannot overflow twice their count.
    if (samples > (remaining + 1) / 2) {
      parser.fail(claim + std::to_string(samples) + " samples, but only " +
                  std::to_string(remaining) +
                  " bytes follow it (a plain sample takes at least two)");
    }
    return;
  }
  const uint64_t sampleBytes = header.maximum > 255 ? 2 : 1;
  if (samples > remaining / sampleBytes) {
    parser.fail(claim + std::to_string(samples * sampleBytes) +
                " bytes of samples, but only " + std::to_string(remaining) +
                " bytes follow it");
  }
}

// 8-bit level of every sample value up to the maximum, rounded.
std::vector<uint8_t> scaleTable(uint32_t maximum) {
  std::vector<uint8_t> table(maximum + 1);
  for (uint32_t value = 0; value <= maximum; ++value) {
    table[value] = static_cast<uint8_t>((value * 255u + maximum / 2) / maximum);
  }
  return table;
}

// Stores one row of samples as gray levels or blue, green, red.
void storeRow(const PnmHeader& header, const uint32_t* samples, uint8_t* bgr,
              const std::vector<uint8_t>& scale) {
  const auto width = static_cast<size_t>(header.width);
  if (header.channels == 1) {
    for (size_t x = 0; x < width; ++x) bgr[x] = scale[samples[x]];
  } else {
    for (size_t x = 0; x < width; ++x) {
      bgr[3 * x] = scale[samples[3 * x + 2]];
      bgr[3 * x + 1] = scale[samples[3 * x + 1]];
      bgr[3 * x + 2] = scale[samples[3 * x]];
    }
  }
}

// Reads `count` bytes of pixel data; `where` names the row for a message.
template <typename Where>
void readSamples(FILE* file, uint8_t* into, size_t count,
                 const std::string& path, const Where& where) {
  if (fread(into, 1, count, file) == count) return;
  if (ferror(file)) {
    throw FileError(path, std::string("cannot read: ") + strerror(errno));
  }
  throw FileError(path, "truncated: the pixel data ends" + where());
}

void writeAll(FILE* stream, const void* data, size_t bytes,
              const std::string& path) {
  if (fwrite(data, 1, bytes, stream) != bytes) {
    throw FileError(path, std::string("cannot write: ") + strerror(errno));
  }
}

}  // namespace

namespace {

// The rows of a Netpbm file, read one at a time: binary samples of 8 bits
// that use the whole range need neither a range check nor scaling, and go
// straight into the caller's row; others are read, checked and scaled.
class PnmRows : public RowSource {
 public:
  PnmRows(InputStream file, const std::string& path)
      : file_(std::move(file)), path_(path), parser_(file_.get(), path_) {
    header_ = readHeader(file_.get(), parser_);
    requireFileHoldsClaim(file_.get(), header_, parser_);
    scale_ = scaleTable(header_.maximum);
    rowSamples_ = static_cast<size_t>(header_.width) *
                  static_cast<size_t>(header_.channels);
    sampleBytes_ = header_.maximum > 255 ? 2 : 1;
    direct_ = !header_.plain && header_.maximum == 255;
    samples_.resize(direct_ ? 0 : rowSamples_);
    raw_.resize(header_.plain || direct_ ? 0 : rowSamples_ * sampleBytes_);
  }

  const PnmHeader& header() const { return header_; }

  void readRow(uint8_t* into) override {
    const int32_t row = row_++;
    // Only the errors name the row; a good row builds no text.
    const auto where = [&] {
      return " in row " + std::to_string(row + 1) + " of " +
             std::to_string(header_.height);
    };
    if (direct_) {
      readSamples(file_.get(), into, rowSamples_, path_, where);
      if (header_.channels == 3) {
        swapOuterBytes3(into, into, static_cast<size_t>(header_.width));
      }
      return;
    }
    if (header_.plain) {
      for (size_t i = 0; i < rowSamples_; ++i) {
        samples_[i] = parser_.number("sample");
      }
    } else {
      readSamples(file_.get(), raw_.data(), raw_.size(), path_, where);
      for (size_t i = 0; i < rowSamples_; ++i) {
        // Two-byte samples are stored most significant byte first.
        samples_[i] =
            sampleBytes_ == 1
                ? raw_[i]
                : (static_cast<uint32_t>(raw_[2 * i]) << 8) | raw_[2 * i + 1];
      }
    }
    for (size_t i = 0; i < rowSamples_; ++i) {
      if (samples_[i] > header_.maximum) {
        throw FileError(path_, "sample value " + std::to_string(samples_[i]) +
                                   " exceeds the maximum " +
                                   std::to_string(header_.maximum) + where());
      }
    }
    storeRow(header_, samples_.data(), into, scale_);
  }

  void finish() override {}

 private:
  InputStream file_;
  const std::string path_;
  PnmParser parser_;
  PnmHeader header_;
  std::vector<uint8_t> scale_;
  size_t rowSamples_ = 0;
  size_t sampleBytes_ = 1;
  bool direct_ = false;
  std::vector<uint32_t> samples_;
  std::vector<uint8_t> raw_;
  int32_t row_ = 0;
};

}  // namespace

OpenedPicture openPnmRows(const std::string& path, const NoteSink& notes) {
  auto rows = std::make_unique<PnmRows>(openForReading(path), path);
  const PnmHeader& header = rows->header();
  OpenedPicture opened;
  opened.header.bitmap =
      bitmapShape(header.width, header.height, 8 * header.channels);
  if (header.maximum > 255 && notes) notes(path, kSamplesReduced);
  opened.rows = std::move(rows);
  return opened;
}

Picture readPnm(const std::string& path, const NoteSink& notes) {
  return readAllRowsThenNote(
      [&path](const NoteSink& held) { return openPnmRows(path, held); }, path,
      notes);
}

namespace {

// Rows go out gathered into chunks of about 64 KiB, each in one write,
// where narrow rows would each be a write of the stream's small buffer.
class PnmWriter : public RowSink {
 public:
  PnmWriter(const FltBitmap& shape, const std::string& path, bool gray,
            bool replace)
      : shape_(shape),
        gray_(gray),
        path_(path),
        replace_(replace),
        output_(path),
        rowBytes_(static_cast<size_t>(shape.width) * (gray ? 1 : 3)),
        chunkRows_(static_cast<int32_t>(std::min<size_t>(
            std::max<size_t>(1, (size_t{64} << 10) / rowBytes_),
            static_cast<size_t>(shape.height)))) {
    reserveRowMemory(static_cast<uint64_t>(chunkRows_) * rowBytes_,
                     static_cast<uint64_t>(shape.width),
                     static_cast<uint64_t>(shape.height), path);
    chunk_.resize(static_cast<size_t>(chunkRows_) * rowBytes_);
    const std::string header = std::string(gray ? "P5" : "P6") + "\n" +
                               std::to_string(shape.width) + " " +
                               std::to_string(shape.height) + "\n255\n";
    writeAll(output_.stream(), header.data(), header.size(), path);
  }

  void writeRows(int32_t first, int32_t count, const uint8_t* pixels,
                 size_t stride) override {
    if (first != nextRow_ || count < 0 || count > shape_.height - first) {
      throw FileError(path_, "rows out of order for the Netpbm writer");
    }
    for (int32_t row = 0; row < count; ++row) {
      const uint8_t* from = pixels + static_cast<size_t>(row) * stride;
      uint8_t* line = chunk_.data() + static_cast<size_t>(held_) * rowBytes_;
      // A gray bitmap row is already the P5 row.
      if (gray_) {
        memcpy(line, from, rowBytes_);
      } else {
        rowToRgb(shape_, from, line);
      }
      ++nextRow_;
      if (++held_ == chunkRows_ || nextRow_ == shape_.height) {
        writeAll(output_.stream(), chunk_.data(),
                 static_cast<size_t>(held_) * rowBytes_, path_);
        held_ = 0;
      }
    }
  }

  void finish() override {
    if (nextRow_ != shape_.height) {
      throw FileError(path_, "the Netpbm writer lacks rows from " +
                                 std::to_string(nextRow_));
    }
    output_.commit(replace_);
  }

  int32_t bandRows() const override { return chunkRows_; }

 private:
  const FltBitmap shape_;
  const bool gray_;
  const std::string path_;
  const bool replace_;
  OutputFile output_;
  const size_t rowBytes_;
  const int32_t chunkRows_;
  std::vector<uint8_t> chunk_;
  int32_t held_ = 0;
  int32_t nextRow_ = 0;
};

}  // namespace

std::unique_ptr<RowSink> openPnmWriter(const FltBitmap& shape,
                                       const std::string& path, PnmKind kind,
                                       bool replace) {
  if (!shapeIsUsable(shape)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  const bool gray = isGrayBitmap(shape);
  if (kind == PnmKind::kGraymap && !gray) {
    throw FileError(path,
                    "PGM holds gray images only, and this one is in "
                    "colour (" +
                        std::to_string(shape.bitsPerPixel) +
                        " bits per pixel); use .ppm or .pnm");
  }
  return std::make_unique<PnmWriter>(shape, path, gray && kind != PnmKind::kPixmap,
                                     replace);
}

void writePnm(const FltBitmap& bitmap, const std::string& path, PnmKind kind,
              bool replace) {
  if (!bitmapIsUsable(bitmap)) {
    throw FileError(path, "the image holds no pixels to write");
  }
  writeBitmapRows(bitmap, *openPnmWriter(shapeOf(bitmap), path, kind, replace));
}

}  // namespace sct
