// fltSave through the test host: prepareSave and finishSave with their
// arguments, the header byte for byte, the write pattern, rows in order and
// with the pad byte of odd widths, every exit, and round trips through the
// probe and the loader. With the record extension: gray, RGB and CMYK
// bitmaps written as one, three and four separations, checked against a
// reader of our own written here from the format's layout; the physical
// size from the host's resolution, read back exactly by the probe; and a
// CMYK file that comes back byte for byte through a load and a save.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testhost/entry_points.h"
#include "testhost/fixture.h"
#include "testhost/sct_builder.h"

namespace testhost {
namespace {

const char16_t kFileName[] = u"out.sct";
constexpr FltHostValue kValueA = 0xA1A1;
constexpr FltHostValue kValueB = 0xB2B2;
constexpr FltHostValue kValueC = 0xC3C3;
constexpr FltHostValue kValueD = 0xD4D4;

uint8_t pixelByte(int32_t row, int32_t column, int byte) {
  return static_cast<uint8_t>(row * 29 + column * 7 + byte * 89 + 3);
}

// The 80 bytes of the name field for a name whose UTF-8 form is `utf8`.
std::vector<uint8_t> nameField(std::string_view utf8) {
  std::vector<uint8_t> field(80, ' ');
  if (utf8.size() <= 79) {
    memcpy(field.data(), utf8.data(), utf8.size());
    field[utf8.size()] = 0;
  } else {
    field[79] = 0;
  }
  return field;
}

// The whole header the writer produces.
std::vector<uint8_t> expectedHeader(const std::vector<uint8_t>& name,
                                    int32_t height, int32_t width) {
  std::vector<uint8_t> header(2048, 0);
  memcpy(header.data(), name.data(), 80);
  header[80] = 'C';
  header[81] = 'T';
  header[1025] = 3;
  header[1027] = 7;
  const std::string text = "+.26666666E+01+.34133333E+01+" +
                           SctBuilder::countText(height) + "+" +
                           SctBuilder::countText(width);
  memcpy(header.data() + 1028, text.data(), text.size());
  return header;
}

// The image line the file should hold for one bitmap row: byte 2 of each
// pixel, then byte 1, then byte 0, each plane line followed by a 0x00 when
// the width is odd.
std::vector<uint8_t> expectedLine(const uint8_t* row, int32_t width) {
  std::vector<uint8_t> line;
  for (int byte : {2, 1, 0}) {
    for (int32_t i = 0; i < width; ++i) line.push_back(row[3 * i + byte]);
    if (width % 2 != 0) line.push_back(0);
  }
  return line;
}

// --- An independent reader -------------------------------------------------

// An SCT file as the layout describes it, read without the module.
struct SctFile {
  std::string fault;  // empty when the file reads
  int units = -1;
  int separations = 0;
  int maskFirst = -1;
  int maskSecond = -1;
  std::string heightText;  // the 13 characters after the sign
  std::string widthText;
  double heightInUnits = 0;
  double widthInUnits = 0;
  long lines = 0;
  long width = 0;
  bool padded = false;
  std::vector<uint8_t> padBytes;
  // samples[row][separation][column]
  std::vector<std::vector<std::vector<uint8_t>>> samples;
  std::vector<uint8_t> dataArea;
};

SctFile readSct(const std::vector<uint8_t>& bytes) {
  SctFile file;
  if (bytes.size() < 2048) {
    file.fault = "shorter than the header";
    return file;
  }
  auto text = [&](size_t offset, size_t length) {
    return std::string(bytes.begin() + static_cast<long>(offset),
                       bytes.begin() + static_cast<long>(offset + length));
  };
  if (text(80, 2) != "CT") file.fault = "signature";
  file.units = bytes[1024];
  file.separations = bytes[1025];
  file.maskFirst = bytes[1026];
  file.maskSecond = bytes[1027];
  for (size_t sign : {1028u, 1042u, 1056u, 1068u}) {
    if (bytes[sign] != '+') file.fault = "sign at " + std::to_string(sign);
  }
  file.heightText = text(1029, 13);
  file.widthText = text(1043, 13);
  file.heightInUnits = strtod(file.heightText.c_str(), nullptr);
  file.widthInUnits = strtod(file.widthText.c_str(), nullptr);
  file.lines = strtol(text(1057, 11).c_str(), nullptr, 10);
  file.width = strtol(text(1069, 11).c_str(), nullptr, 10);
  for (size_t i = 1080; i < 2048; ++i) {
    if (bytes[i] != 0) file.fault = "reserved byte " + std::to_string(i);
  }
  file.dataArea.assign(bytes.begin() + 2048, bytes.end());
  const size_t data = file.dataArea.size();
  const size_t planes = static_cast<size_t>(file.separations);
  const size_t lines = static_cast<size_t>(file.lines);
  const size_t width = static_cast<size_t>(file.width);
  size_t planeLine = width;
  if (data == planes * lines * width) {
    file.padded = false;
  } else if (data == planes * lines * (width + 1)) {
    file.padded = true;
    planeLine = width + 1;
  } else {
    file.fault = "data area of " + std::to_string(data) + " bytes";
    return file;
  }
  size_t at = 0;
  file.samples.resize(lines);
  for (size_t row = 0; row < lines; ++row) {
    file.samples[row].resize(planes);
    for (size_t plane = 0; plane < planes; ++plane) {
      const uint8_t* line = file.dataArea.data() + at;
      file.samples[row][plane].assign(line, line + width);
      if (file.padded) file.padBytes.push_back(line[width]);
      at += planeLine;
    }
  }
  return file;
}

FltSaveExtension extensionFor(int32_t separations, int32_t xResolution = 0,
                              int32_t yResolution = 0) {
  FltSaveExtension extension;
  memset(&extension, 0, sizeof extension);
  extension.tag = FLT_EXTENSION_TAG;
  extension.version = FLT_EXTENSION_VERSION_1;
  extension.separations = separations;
  extension.xResolution = xResolution;
  extension.yResolution = yResolution;
  return extension;
}

class SaveTest : public HostTest {
 protected:
  // A bitmap with a pattern in every byte of its pixels, 0xAB behind them.
  FltBitmap* patternBitmap(int32_t width, int32_t height,
                           int32_t bytesPerLine = -1, int32_t bits = 24) {
    FltBitmap* bitmap = host().newBitmap(width, height, bits, bytesPerLine);
    bitmap->rowOrder = 1;  // row 0 on top
    const int32_t pixelBytes = bits / 8;
    for (int32_t row = 0; row < height; ++row) {
      uint8_t* line = host().bitmapRow(bitmap, row);
      for (int32_t i = 0; i < bitmap->bytesPerLine; ++i) {
        line[i] = i < pixelBytes * width
                      ? pixelByte(row, i / pixelBytes, i % pixelBytes)
                      : 0xAB;
      }
    }
    return bitmap;
  }

  int32_t save(FltBitmap* bitmap, const char16_t* name = kFileName) {
    memset(&request_, 0, sizeof request_);
    return send(bitmap, name);
  }
  // The request as a host that knows the extension fills it; the rest of
  // the range behind offset 28 is marked, since the module must not read it.
  int32_t save(FltBitmap* bitmap, const FltSaveExtension& extension) {
    memset(&request_, 0x5A, sizeof request_);
    request_.extension = extension;
    return send(bitmap, kFileName);
  }
  int32_t send(FltBitmap* bitmap, const char16_t* name) {
    request_.fileName = name;
    request_.bitmap = bitmap;
    request_.saveValueA = kValueA;
    request_.saveValueB = kValueB;
    request_.saveValueC = kValueC;
    request_.saveValueD = kValueD;
    request_.prepareSave = testhost::prepareSave;
    request_.finishSave = testhost::finishSave;
    host().save.request = &request_;
    return fltSave(&request_);
  }

  // fltInfo on the saved file, with the extension asked for.
  int32_t probeSaved(FltFileInfo* info) {
    memset(info, 0, sizeof *info);
    info->extension.tag = FLT_EXTENSION_TAG;
    info->extension.version = FLT_EXTENSION_VERSION;
    FltInfoRequest request;
    memset(&request, 0, sizeof request);
    request.file = host().openForTest("out.sct");
    request.fileInfo = info;
    const int32_t result = fltInfo(&request);
    host().closeForTest(request.file);
    return result;
  }

  // finishSave once, and after the file was closed when it was opened.
  void expectFinishedOnce(bool opened) const {
    ASSERT_EQ(host().finishCalls.size(), 1u);
    if (opened) {
      ASSERT_EQ(host().count(Op::Close), 1u);
      EXPECT_LT(host().firstIndex(Op::Close),
                host().firstIndex(Op::FinishSave));
    } else {
      EXPECT_EQ(host().count(Op::Open), 0u);
      EXPECT_EQ(host().count(Op::Close), 0u);
    }
    for (Op op : {Op::Write, Op::Seek, Op::GetBitmapRow, Op::Open}) {
      EXPECT_LT(host().lastIndex(op), host().firstIndex(Op::FinishSave))
          << opName(op) << " after finishSave";
    }
  }

  // The ordinals of the plane releases after finishSave.
  std::vector<int> releasesAfterFinish() const {
    std::vector<int> result;
    const std::vector<Event>& log = host().log();
    for (size_t i = static_cast<size_t>(host().firstIndex(Op::FinishSave));
         i < log.size(); ++i) {
      if (log[i].op == Op::Free) result.push_back(log[i].allocation);
    }
    return result;
  }

  FltSaveRequest request_;
};

// --- The header ------------------------------------------------------------

TEST_F(SaveTest, WritesTheHeaderByteForByte) {
  struct Case {
    int32_t width;
    int32_t height;
  };
  const Case cases[] = {{1, 1},  {2, 12},    {256, 200}, {4, 1000},
                        {10, 3}, {2, 99999}, {0, 0}};
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.width) + " x " +
                 std::to_string(item.height));
    ASSERT_EQ(save(patternBitmap(item.width, item.height)), FLT_SUCCESS);
    const std::vector<uint8_t>& file = host().file(kFileName);
    ASSERT_GE(file.size(), 2048u);
    const std::vector<uint8_t> header(file.begin(), file.begin() + 2048);
    EXPECT_EQ(header,
              expectedHeader(nameField("out.sct"), item.height, item.width));
    nextCase();
  }
}

// The UTF-8 name field; on Windows the field is in the ANSI code page, and
// tests/windows checks it through the real WideCharToMultiByte.
#if !defined(_WIN32)
TEST_F(SaveTest, StoresTheNameByItsLength) {
  struct Case {
    const char* reason;
    std::u16string name;
    std::string field;  // UTF-8 stored, or "" for 79 spaces and 0x00
    bool fits;
  };
  const std::string name78(78, 'n');
  const std::string name79 = "dir/" + std::string(75, 'm');
  std::u16string e39;  // 39 x U+00E9, 78 bytes of UTF-8
  for (int i = 0; i < 39; ++i) e39 += u'\u00e9';
  const std::vector<Case> cases = {
      {"empty", u"", "", true},
      {"12 characters", u"picture1.sct", "picture1.sct", true},
      {"78 bytes", toUtf16(name78), name78, true},
      {"79 bytes with a directory part", toUtf16(name79), name79, true},
      {"80 bytes", toUtf16(std::string(80, 'x')), "", false},
      {"120 bytes", toUtf16(std::string(120, 'y')), "", false},
      {"two-byte characters, 79 bytes", e39 + u"a", toUtf8(e39) + "a", true},
      {"two-byte characters, 80 bytes", e39 + u"\u00e9", "", false},
      {"a pair of surrogates is 4 bytes", u"a\U0001F600b.sct",
       "a\xF0\x9F\x98\x80"
       "b.sct",
       true},
      {"unpaired high surrogate",
       std::u16string(u"ab") + char16_t(0xD83D) + u".sct", "", false},
      {"unpaired low surrogate", std::u16string(1, char16_t(0xDC00)), "",
       false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    ASSERT_EQ(save(patternBitmap(2, 1), item.name.c_str()), FLT_SUCCESS);
    const std::vector<uint8_t>& file = host().file(item.name);
    ASSERT_GE(file.size(), 80u);
    const std::vector<uint8_t> field(file.begin(), file.begin() + 80);
    if (item.fits) {
      EXPECT_EQ(field, nameField(item.field));
    } else {
      std::vector<uint8_t> fallback(80, ' ');
      fallback[79] = 0;
      EXPECT_EQ(field, fallback);
    }
    nextCase();
  }
}
#endif

// A host of version 2 gives the name field's text itself: its bytes as
// they are (any byte but 0x00), at most 79, whatever the file is called.
// Version 1 keeps the file name.
TEST_F(SaveTest, AHostOfVersionTwoNamesTheField) {
  struct Case {
    const char* reason;
    uint32_t version;
    std::string given;
    uint32_t length;
    std::string field;
  };
  const std::string long90(90, 'q');
  const std::vector<Case> cases = {
      {"a base name", 2, "scan.sct", 8, "scan.sct"},
      {"empty", 2, "", 0, ""},
      {"bytes that are not UTF-8", 2, "caf\xE9.sct", 8, "caf\xE9.sct"},
      {"the length counts, not what follows", 2, "abcdef", 3, "abc"},
      {"a 0x00 ends it", 2, std::string("ab\0cd", 5), 5, "ab"},
      {"a length beyond the field is cut to 79", 2, long90, 90,
       std::string(79, 'q')},
      {"version 1 keeps the file's own name", 1, "scan.sct", 8, "out.sct"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    FltSaveExtension extension = extensionFor(3);
    extension.version = item.version;
    extension.nameLength = item.length;
    memcpy(extension.name, item.given.data(),
           std::min<size_t>(item.given.size(), sizeof extension.name));
    ASSERT_EQ(save(patternBitmap(2, 1), extension), FLT_SUCCESS);
    const std::vector<uint8_t>& file = host().file(kFileName);
    ASSERT_GE(file.size(), 80u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 80),
              nameField(item.field));
    nextCase();
  }
}

// The name in one write of 80 bytes, then every header byte in a write of
// its own, with absolute seeks, then one write per row.
TEST_F(SaveTest, WritesInTheExactPattern) {
  const int32_t width = 4;
  const int32_t height = 3;
  FltBitmap* bitmap = patternBitmap(width, height);
  ASSERT_EQ(save(bitmap), FLT_SUCCESS);
  LogCursor calls(host().log());
  auto seekTo = [&](int64_t position) {
    const Event& seek = calls.next(Op::Seek);
    EXPECT_EQ(seek.offset, position);
    EXPECT_EQ(seek.origin, HOST_SEEK_SET);
  };
  auto singleBytes = [&](int64_t from, int64_t to) {
    for (int64_t position = from; position <= to; ++position) {
      const Event& write = calls.next(Op::Write);
      if (write.byteCount != 1 || write.position != position) {
        ADD_FAILURE() << "wanted a one-byte write at " << position << ", got "
                      << describe(write);
        return;
      }
    }
  };
  calls.next(Op::PrepareSave);
  const Event& open = calls.next(Op::Open);
  EXPECT_EQ(open.fileName, kFileName);
  EXPECT_EQ(open.openFlags, 0x302);
  EXPECT_EQ(open.permission, 0x80);
  seekTo(0);
  const Event& nameBuffer = calls.next(Op::Alloc);
  EXPECT_EQ(nameBuffer.size, 80u);
  EXPECT_EQ(nameBuffer.allocFlags, 1);
  EXPECT_EQ(calls.next(Op::Free).allocation, nameBuffer.allocation);
  const Event& name = calls.next(Op::Write);
  EXPECT_EQ(name.byteCount, 80);
  EXPECT_EQ(name.position, 0);
  seekTo(80);
  singleBytes(80, 1027);
  seekTo(1025);
  singleBytes(1025, 1025);
  seekTo(1027);
  singleBytes(1027, 1027);
  seekTo(1028);
  singleBytes(1028, 1055);
  seekTo(1056);
  singleBytes(1056, 1067);
  seekTo(1068);
  singleBytes(1068, 1079);
  seekTo(1080);
  singleBytes(1080, 2047);
  std::vector<int> planes;
  for (int plane = 0; plane < 3; ++plane) {
    const Event& alloc = calls.next(Op::Alloc);
    EXPECT_EQ(alloc.size, 2u * width);
    EXPECT_EQ(alloc.allocFlags, 1);
    EXPECT_GT(alloc.sourceLine, 0);
    planes.push_back(alloc.allocation);
  }
  seekTo(2048);
  for (int32_t row = 0; row < height; ++row) {
    const Event& fetch = calls.next(Op::GetBitmapRow);
    EXPECT_EQ(fetch.bitmap, bitmap);
    EXPECT_EQ(fetch.row, row);
    EXPECT_EQ(fetch.byteCount, bitmap->bytesPerLine);
    EXPECT_EQ(fetch.address, host().finishCalls.at(0).rowBufferValue);
    const Event& line = calls.next(Op::Write);
    EXPECT_EQ(line.byteCount, 3 * width);
    EXPECT_EQ(line.position, 2048 + row * 3 * width);
  }
  calls.next(Op::Close);
  calls.next(Op::FinishSave);
  for (int plane : planes) EXPECT_EQ(calls.next(Op::Free).allocation, plane);
  EXPECT_EQ(calls.position(), host().log().size())
      << "calls after the last release";
  EXPECT_EQ(host().count(Op::Write), 1971u + height);
}

// --- Rows ------------------------------------------------------------------

TEST_F(SaveTest, WritesRowsTopFirstByRowOrder) {
  struct Case {
    int32_t rowOrder;
    std::vector<int32_t> rows;  // bitmap rows in file order
  };
  const Case cases[] = {
      {1, {0, 1, 2}}, {0, {2, 1, 0}}, {2, {2, 1, 0}}, {-1, {2, 1, 0}}};
  for (const Case& item : cases) {
    SCOPED_TRACE("rowOrder " + std::to_string(item.rowOrder));
    FltBitmap* bitmap = patternBitmap(2, 3);
    bitmap->rowOrder = item.rowOrder;
    ASSERT_EQ(save(bitmap), FLT_SUCCESS);
    const std::vector<uint8_t>& file = host().file(kFileName);
    ASSERT_EQ(file.size(), 2048u + 3 * 2 * 3);
    std::vector<int32_t> fetched;
    for (const Event& fetch : host().events(Op::GetBitmapRow)) {
      fetched.push_back(fetch.row);
    }
    EXPECT_EQ(fetched, item.rows);
    for (size_t line = 0; line < 3; ++line) {
      const std::vector<uint8_t> stored(file.begin() + 2048 + 6 * line,
                                        file.begin() + 2048 + 6 * (line + 1));
      EXPECT_EQ(stored,
                expectedLine(host().bitmapRow(bitmap, item.rows[line]), 2));
    }
    nextCase();
  }
}

TEST_F(SaveTest, TwoPixelRowBecomesItsPlaneLines) {
  FltBitmap* bitmap = host().newBitmap(2, 1, 24);
  const uint8_t pixels[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  memcpy(host().bitmapRow(bitmap, 0), pixels, sizeof pixels);
  ASSERT_EQ(save(bitmap), FLT_SUCCESS);
  const std::vector<uint8_t>& file = host().file(kFileName);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 2048, file.end()),
            std::vector<uint8_t>({0x33, 0x66, 0x22, 0x55, 0x11, 0x44}));
}

// Odd widths pad every plane line with one 0x00; even widths stay unpadded.
// The host row buffer is exactly max(bytesPerLine, 3 x width), so a padded
// line built in it would overrun it (AddressSanitizer reports that).
TEST_F(SaveTest, PadsThePlaneLinesOfOddWidths) {
  struct Case {
    int32_t width;
    int32_t height;
    int32_t bytesPerLine;  // -1: padded to 4 bytes
  };
  const Case cases[] = {{1, 2, -1}, {1, 2, 3},  {3, 3, 9},
                        {5, 2, -1}, {7, 1, 21}, {2, 2, -1},
                        {4, 3, 12}, {6, 2, 30}, {101, 3, -1}};
  for (const Case& item : cases) {
    SCOPED_TRACE("width " + std::to_string(item.width) + ", bytesPerLine " +
                 std::to_string(item.bytesPerLine));
    FltBitmap* bitmap =
        patternBitmap(item.width, item.height, item.bytesPerLine);
    ASSERT_EQ(save(bitmap), FLT_SUCCESS);
    EXPECT_EQ(
        host().saveRowBufferSize(),
        static_cast<size_t>(std::max(bitmap->bytesPerLine, 3 * item.width)));
    const std::vector<uint8_t>& file = host().file(kFileName);
    const size_t lineBytes =
        3 * static_cast<size_t>(item.width + item.width % 2);
    ASSERT_EQ(file.size(), 2048 + lineBytes * item.height);
    for (int32_t row = 0; row < item.height; ++row) {
      const auto start =
          file.begin() + 2048 + static_cast<long>(lineBytes) * row;
      EXPECT_EQ(
          std::vector<uint8_t>(start, start + static_cast<long>(lineBytes)),
          expectedLine(host().bitmapRow(bitmap, row), item.width))
          << "row " << row;
    }
    nextCase();
  }
}

TEST_F(SaveTest, LongerRowsNeverReachTheFile) {
  // Rows 4 bytes longer than 3 x width, the extra bytes marked 0xAB.
  FltBitmap* bitmap = patternBitmap(2, 2, 3 * 2 + 4);
  ASSERT_EQ(save(bitmap), FLT_SUCCESS);
  const std::vector<uint8_t>& file = host().file(kFileName);
  ASSERT_EQ(file.size(), 2048u + 12);
  for (const Event& fetch : host().events(Op::GetBitmapRow)) {
    EXPECT_EQ(fetch.byteCount, 10);
  }
  for (const Event& write : host().events(Op::Write)) {
    if (write.position >= 2048) {
      EXPECT_EQ(write.byteCount, 6);
    }
  }
  for (size_t i = 2048; i < file.size(); ++i) EXPECT_NE(file[i], 0xAB);
}

TEST_F(SaveTest, HeightZeroWritesTheHeaderAlone) {
  ASSERT_EQ(save(patternBitmap(3, 0)), FLT_SUCCESS);
  EXPECT_EQ(host().file(kFileName).size(), 2048u);
  EXPECT_EQ(host().count(Op::GetBitmapRow), 0u);
  expectFinishedOnce(true);
}

TEST_F(SaveTest, ReplacesALongerOldFile) {
  host().addFile(kFileName, std::vector<uint8_t>(10000, 0x5A));
  ASSERT_EQ(save(patternBitmap(2, 2)), FLT_SUCCESS);
  EXPECT_EQ(host().file(kFileName).size(), 2048u + 12);
}

// --- prepareSave and finishSave --------------------------------------------

TEST_F(SaveTest, HandsTheHostItsArguments) {
  FltBitmap* bitmap = patternBitmap(2, 2);
  ASSERT_EQ(save(bitmap), FLT_SUCCESS);
  ASSERT_EQ(host().prepareCalls.size(), 1u);
  const PrepareSaveCall& prepare = host().prepareCalls[0];
  EXPECT_EQ(prepare.bitmap, bitmap);
  EXPECT_EQ(prepare.saveValueA, kValueA);
  EXPECT_EQ(prepare.saveState2Value, kValueB);
  EXPECT_EQ(prepare.one, 1);
  EXPECT_EQ(prepare.saveValueC, kValueC);
  EXPECT_EQ(prepare.saveValueD, kValueD);
  ASSERT_NE(prepare.saveState1, nullptr);
  ASSERT_NE(prepare.saveState2, nullptr);
  ASSERT_NE(prepare.saveRowBuffer, nullptr);
  ASSERT_NE(prepare.saveState3, nullptr);
  // Four distinct words.
  const std::vector<const void*> words = {
      prepare.saveState1, prepare.saveState2, prepare.saveRowBuffer,
      prepare.saveState3};
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t k = i + 1; k < words.size(); ++k) EXPECT_NE(words[i], words[k]);
  }
  ASSERT_EQ(host().finishCalls.size(), 1u);
  const FinishSaveCall& finish = host().finishCalls[0];
  EXPECT_EQ(finish.bitmap, bitmap);
  EXPECT_EQ(finish.saveState1, prepare.saveState1);
  EXPECT_EQ(finish.saveState2, prepare.saveState2);
  EXPECT_EQ(finish.saveRowBuffer, prepare.saveRowBuffer);
  EXPECT_EQ(finish.saveState3, prepare.saveState3);
  // The writer leaves the host's row buffer where the host put it.
  EXPECT_NE(finish.rowBufferValue, nullptr);
  EXPECT_EQ(host().count(Op::PrepareSave), 1u);
  EXPECT_EQ(host().firstIndex(Op::PrepareSave), 0);
}

TEST_F(SaveTest, PrepareSaveBelowOneEndsTheSave) {
  for (int32_t result : {0, -1, -5, INT32_MIN}) {
    SCOPED_TRACE("prepareSave returns " + std::to_string(result));
    host().save.result = result;
    host().save.supplyRowBuffer = false;
    EXPECT_EQ(save(patternBitmap(2, 2)), result);
    expectFinishedOnce(false);
    EXPECT_EQ(host().count(Op::Alloc), 0u);
    EXPECT_FALSE(host().hasFile(kFileName));
    const PrepareSaveCall& prepare = host().prepareCalls.at(0);
    const FinishSaveCall& finish = host().finishCalls.at(0);
    EXPECT_EQ(finish.saveState1, prepare.saveState1);
    EXPECT_EQ(finish.saveState2, prepare.saveState2);
    EXPECT_EQ(finish.saveRowBuffer, prepare.saveRowBuffer);
    EXPECT_EQ(finish.saveState3, prepare.saveState3);
    nextCase();
  }
}

TEST_F(SaveTest, PrepareSaveOfOneOrMoreGoesOn) {
  for (int32_t result : {1, 2, 5, INT32_MAX}) {
    SCOPED_TRACE("prepareSave returns " + std::to_string(result));
    host().save.result = result;
    EXPECT_EQ(save(patternBitmap(2, 2)), FLT_SUCCESS);
    EXPECT_EQ(host().file(kFileName).size(), 2048u + 12);
    expectFinishedOnce(true);
    nextCase();
  }
}

TEST_F(SaveTest, TestsTheDepthOfTheBitmapNamedAfterPrepareSave) {
  struct Case {
    const char* reason;
    int32_t originalBits;
    int32_t setBits;      // what prepareSave stores into it; 0: nothing
    int32_t swappedBits;  // the bitmap prepareSave swaps in; 0: no swap
    int32_t code;
  };
  const Case cases[] = {
      {"a 32-bit bitmap left as it is", 32, 0, 0, FLT_ERR_BITS_PER_PIXEL},
      {"an 8-bit bitmap left as it is", 8, 0, 0, FLT_ERR_BITS_PER_PIXEL},
      {"a 32-bit bitmap brought to 24", 32, 24, 0, FLT_SUCCESS},
      {"a 24-bit bitmap made 32 by prepareSave", 24, 32, 0,
       FLT_ERR_BITS_PER_PIXEL},
      {"a 32-bit bitmap swapped for a 24-bit one", 32, 0, 24, FLT_SUCCESS},
      {"a 24-bit bitmap swapped for a 32-bit one", 24, 0, 32,
       FLT_ERR_BITS_PER_PIXEL},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    FltBitmap* original = patternBitmap(2, 2, -1, item.originalBits);
    FltBitmap* swapped = item.swappedBits != 0
                             ? patternBitmap(3, 1, -1, item.swappedBits)
                             : nullptr;
    host().save.setBitsPerPixel = item.setBits;
    host().save.swapTo = swapped;
    const int32_t result = save(original);
    EXPECT_EQ(result, item.code);
    const bool opened = item.code == FLT_SUCCESS;
    expectFinishedOnce(opened);
    EXPECT_EQ(host().prepareCalls.at(0).bitmap, original);
    FltBitmap* named = swapped != nullptr ? swapped : original;
    EXPECT_EQ(host().finishCalls.at(0).bitmap, named);
    if (opened) {
      // Everything after prepareSave uses the bitmap the request names.
      for (const Event& fetch : host().events(Op::GetBitmapRow)) {
        EXPECT_EQ(fetch.bitmap, named);
      }
      const std::vector<uint8_t>& file = host().file(kFileName);
      const std::vector<uint8_t> header(file.begin(), file.begin() + 2048);
      EXPECT_EQ(header, expectedHeader(nameField("out.sct"), named->height,
                                       named->width));
    } else {
      EXPECT_FALSE(host().hasFile(kFileName));
    }
    nextCase();
  }
}

// A descriptor whose width would make the plane buffers or the line length
// meaningless is refused like a wrong depth, before a file is created.
TEST_F(SaveTest, RefusesWidthsThatCannotBeSplitIntoPlanes) {
  struct Case {
    const char* reason;
    int32_t width;
  };
  const Case cases[] = {
      {"a negative width", -1},
      {"the largest width", INT32_MAX},
      {"3 x width beyond 32 bits", 0x2AAAAAAB},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    FltBitmap* bitmap = patternBitmap(2, 2);
    bitmap->width = item.width;
    host().save.rowBufferSize = 16;  // never used: the save ends first
    EXPECT_EQ(save(bitmap), FLT_ERR_BITS_PER_PIXEL);
    expectFinishedOnce(false);
    EXPECT_EQ(host().count(Op::Alloc), 0u);
    EXPECT_FALSE(host().hasFile(kFileName));
    nextCase();
  }
}

// --- Exits -------------------------------------------------------------------

TEST_F(SaveTest, CreateFailure) {
  host().failOpen();
  EXPECT_EQ(save(patternBitmap(2, 2)), FLT_ERR_FILE_CREATE);
  ASSERT_EQ(host().finishCalls.size(), 1u);
  EXPECT_EQ(host().count(Op::Open), 1u);
  EXPECT_EQ(host().count(Op::Close), 0u);
  EXPECT_EQ(host().count(Op::Alloc), 0u);
  EXPECT_EQ(host().count(Op::Write), 0u);
}

// E4 to E7: the allocation that fails, what the file then holds, and the
// releases after finishSave. The same for gray and CMYK through the
// extension; CMYK's fourth plane has an exit of its own that releases the
// three before it, the most recent first.
TEST_F(SaveTest, AllocationFailures) {
  struct Case {
    const char* reason;
    int failing;
    size_t fileSize;
    std::vector<int> releasedAfterFinish;
    int32_t separations = 0;  // through the extension; 0: without it
  };
  const Case cases[] = {
      {"E4: the name buffer", 1, 0, {}},
      {"E5: the byte-0 plane", 2, 2048, {}},
      {"E6: the byte-1 plane", 3, 2048, {2}},
      {"E7: the byte-2 plane", 4, 2048, {3, 2}},
      {"gray, the name buffer", 1, 0, {}, 1},
      {"gray, plane 0", 2, 2048, {}, 1},
      {"gray, plane 1", 3, 2048, {2}, 1},
      {"gray, plane 2", 4, 2048, {3, 2}, 1},
      {"CMYK, the name buffer", 1, 0, {}, 4},
      {"CMYK, plane 0", 2, 2048, {}, 4},
      {"CMYK, plane 2", 4, 2048, {3, 2}, 4},
      {"CMYK, plane 3", 5, 2048, {4, 3, 2}, 4},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    host().failAllocation(item.failing);
    if (item.separations == 0) {
      EXPECT_EQ(save(patternBitmap(2, 2)), FLT_ERR_NO_MEMORY);
    } else {
      const int32_t bits = item.separations == 1 ? 8 : 32;
      EXPECT_EQ(
          save(patternBitmap(2, 2, -1, bits), extensionFor(item.separations)),
          FLT_ERR_NO_MEMORY);
    }
    expectFinishedOnce(true);
    EXPECT_EQ(host().count(Op::Alloc), static_cast<size_t>(item.failing));
    EXPECT_EQ(host().file(kFileName).size(), item.fileSize);
    EXPECT_EQ(releasesAfterFinish(), item.releasedAfterFinish);
    EXPECT_EQ(host().count(Op::GetBitmapRow), 0u);
    nextCase();
  }
}

TEST_F(SaveTest, SuccessReleasesThePlanesAfterFinishSave) {
  ASSERT_EQ(save(patternBitmap(2, 2)), FLT_SUCCESS);
  expectFinishedOnce(true);
  EXPECT_EQ(releasesAfterFinish(), std::vector<int>({2, 3, 4}));
  EXPECT_EQ(host().releaseOrder(), std::vector<int>({1, 2, 3, 4}));
}

// A write that delivers fewer bytes than asked ends the rows: close,
// finishSave, planes released as on success, FLT_ERR_FILE_WRITE.
TEST_F(SaveTest, ShortWriteEndsTheSave) {
  struct Case {
    const char* reason;
    int64_t write;  // 1-based hostWrite call
    int32_t accept;
  };
  // 1971 header writes, then one per row of the 4 x 3 bitmap.
  const Case cases[] = {
      {"the name field fails", 1, -1},
      {"a header byte is not taken", 500, 0},
      {"the last header byte fails", 1971, -1},
      {"the first row is cut short", 1972, 5},
      {"the second row fails", 1973, -1},
      {"the last row is cut short", 1974, 11},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    host().cutWrite(item.write, item.accept);
    EXPECT_EQ(save(patternBitmap(4, 3)), FLT_ERR_FILE_WRITE);
    expectFinishedOnce(true);
    EXPECT_EQ(releasesAfterFinish().size(), 3u);
    // No row goes out after the failing write.
    const std::vector<Event> writes = host().events(Op::Write);
    for (size_t i = static_cast<size_t>(item.write); i < writes.size(); ++i) {
      EXPECT_LT(writes[i].position, 2048)
          << "row written after a failure: " << describe(writes[i]);
    }
    nextCase();
  }
}

TEST_F(SaveTest, EveryWriteFailing) {
  host().failEveryWrite();
  EXPECT_EQ(save(patternBitmap(4, 3)), FLT_ERR_FILE_WRITE);
  expectFinishedOnce(true);
  for (const Event& write : host().events(Op::Write)) {
    EXPECT_LT(write.position, 2048);
  }
}

TEST_F(SaveTest, FailedCloseIsAWriteFailure) {
  host().closeReports(-1);
  EXPECT_EQ(save(patternBitmap(4, 3)), FLT_ERR_FILE_WRITE);
  expectFinishedOnce(true);
  EXPECT_EQ(releasesAfterFinish(), std::vector<int>({2, 3, 4}));
  EXPECT_EQ(host().file(kFileName).size(), 2048u + 36);
}

// --- Round trips
// ---------------------------------------------------------------

// What fltSave writes, fltInfo accepts and fltLoad gives back as the same
// pixels (blue, green, red as the bitmap holds them), odd widths included.
TEST_F(SaveTest, RoundTripGivesBackThePixels) {
  struct Case {
    int32_t width;
    int32_t height;
  };
  const Case cases[] = {{1, 1}, {2, 3}, {3, 2}, {5, 4}, {64, 3}, {99, 2}};
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.width) + " x " +
                 std::to_string(item.height));
    FltBitmap* source = patternBitmap(item.width, item.height);
    ASSERT_EQ(save(source), FLT_SUCCESS);

    FltFileInfo info;
    memset(&info, 0, sizeof info);
    FltInfoRequest infoRequest;
    memset(&infoRequest, 0, sizeof infoRequest);
    infoRequest.file = host().openForTest("out.sct");
    infoRequest.fileInfo = &info;
    ASSERT_EQ(fltInfo(&infoRequest), FLT_SUCCESS);
    host().closeForTest(infoRequest.file);
    EXPECT_EQ(info.width, item.width);
    EXPECT_EQ(info.height, item.height);
    EXPECT_EQ(info.bitsPerPixel, 24);

    FltBitmap* target = host().newDescriptor();
    FltLoadRequest load;
    memset(&load, 0, sizeof load);
    load.fileName = kFileName;
    load.bitmap = target;
    load.rowCallback = testhost::rowCallback;
    ASSERT_EQ(fltLoad(&load), FLT_SUCCESS);
    ASSERT_EQ(host().rowCalls.size(), static_cast<size_t>(item.height));
    for (int32_t row = 0; row < item.height; ++row) {
      const uint8_t* original = host().bitmapRow(source, row);
      EXPECT_EQ(host().rowCalls[static_cast<size_t>(row)].bytes,
                std::vector<uint8_t>(original, original + 3 * item.width))
          << "row " << row;
    }
    nextCase();
  }
}

TEST_F(SaveTest, ProbeReportsTheWritersResolution) {
  struct Case {
    int32_t width;
    int32_t height;
    int32_t xResolution;
    int32_t yResolution;
  };
  const Case cases[] = {{256, 200, 1905, 1905},
                        {100, 100, 744, 952},
                        {1, 1, 7, 9},
                        {640, 480, 4762, 4572}};
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.width) + " x " +
                 std::to_string(item.height));
    ASSERT_EQ(save(host().newBitmap(item.width, item.height, 24)), FLT_SUCCESS);
    FltFileInfo info;
    FltInfoRequest request;
    memset(&request, 0, sizeof request);
    request.file = host().openForTest("out.sct");
    request.fileInfo = &info;
    ASSERT_EQ(fltInfo(&request), FLT_SUCCESS);
    host().closeForTest(request.file);
    EXPECT_EQ(info.xResolution, item.xResolution);
    EXPECT_EQ(info.yResolution, item.yResolution);
    nextCase();
  }
}

// --- The record extension ---------------------------------------------------

// What each separation holds for pixel `column` of bitmap row `row`.
uint8_t expectedSample(int separations, int32_t row, int32_t column,
                       int separation) {
  switch (separations) {
    case 1:
      return pixelByte(row, column, 0);
    case 3:  // red, green, blue from a blue, green, red pixel
      return pixelByte(row, column, 2 - separation);
    default:  // cyan, magenta, yellow, black stored as 255 - ink
      return static_cast<uint8_t>(255 - pixelByte(row, column, separation));
  }
}

// --- Separations -----------------------------------------------------------

TEST_F(SaveTest, WritesOneThreeOrFourSeparations) {
  struct Case {
    int32_t separations;
    int32_t bits;
    int32_t width;
    int32_t height;
    int32_t bytesPerLine;  // -1: padded to 4 bytes
    int mask;
  };
  const Case cases[] = {
      {1, 8, 1, 3, -1, 8},    {1, 8, 2, 2, 2, 8},
      {1, 8, 5, 2, -1, 8},    {1, 8, 64, 3, -1, 8},
      {1, 8, 101, 2, 101, 8}, {3, 24, 1, 2, -1, 7},
      {3, 24, 4, 3, 12, 7},   {3, 24, 7, 2, -1, 7},
      {4, 32, 1, 2, -1, 15},  {4, 32, 2, 3, -1, 15},
      {4, 32, 3, 2, 20, 15},  {4, 32, 8, 2, -1, 15},
      {4, 32, 65, 3, -1, 15}, {4, 32, 6, 1, 6 * 4 + 8, 15},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.separations) + " separations, " +
                 std::to_string(item.width) + " x " +
                 std::to_string(item.height) + ", bytesPerLine " +
                 std::to_string(item.bytesPerLine));
    FltBitmap* bitmap =
        patternBitmap(item.width, item.height, item.bytesPerLine, item.bits);
    ASSERT_EQ(save(bitmap, extensionFor(item.separations)), FLT_SUCCESS);
    const std::vector<uint8_t>& bytes = host().file(kFileName);
    const size_t planeLine = static_cast<size_t>(item.width + item.width % 2);
    ASSERT_EQ(bytes.size(), 2048 + static_cast<size_t>(item.separations) *
                                       planeLine *
                                       static_cast<size_t>(item.height));
    const SctFile file = readSct(bytes);
    ASSERT_EQ(file.fault, "");
    EXPECT_EQ(file.units, 0);
    EXPECT_EQ(file.separations, item.separations);
    EXPECT_EQ(file.maskFirst, 0);
    EXPECT_EQ(file.maskSecond, item.mask);
    EXPECT_EQ(file.heightText, ".26666666E+01");
    EXPECT_EQ(file.widthText, ".34133333E+01");
    EXPECT_EQ(file.lines, item.height);
    EXPECT_EQ(file.width, item.width);
    EXPECT_EQ(file.padded, item.width % 2 != 0);
    for (uint8_t pad : file.padBytes) EXPECT_EQ(pad, 0);
    for (int32_t row = 0; row < item.height; ++row) {
      for (int plane = 0; plane < item.separations; ++plane) {
        std::vector<uint8_t> expected;
        for (int32_t column = 0; column < item.width; ++column) {
          expected.push_back(
              expectedSample(item.separations, row, column, plane));
        }
        EXPECT_EQ(
            file.samples[static_cast<size_t>(row)][static_cast<size_t>(plane)],
            expected)
            << "row " << row << ", separation " << plane;
      }
    }
    nextCase();
  }
}

// Three separations through the extension are the plain save, byte for
// byte and call for call; so is a request without the tag, whatever the
// range behind offset 28 holds.
TEST_F(SaveTest, ThreeSeparationsAndNoTagAreThePlainSave) {
  for (int32_t width : {2, 3}) {
    SCOPED_TRACE("width " + std::to_string(width));
    ASSERT_EQ(save(patternBitmap(width, 3)), FLT_SUCCESS);
    const std::vector<uint8_t> plainFile = host().file(kFileName);
    const std::vector<CallShape> plainCalls = callShapes(host().log());
    nextCase();
    FltSaveExtension versionZero = extensionFor(1);
    versionZero.version = 0;
    FltSaveExtension otherTag = extensionFor(4, 300, 300);
    otherTag.tag = FLT_EXTENSION_TAG ^ 0x01000000u;
    struct Variant {
      const char* reason;
      FltSaveExtension extension;
    };
    FltSaveExtension marked;
    memset(&marked, 0xCC, sizeof marked);
    const Variant variants[] = {
        {"three separations asked for", extensionFor(3)},
        {"resolutions of 0", extensionFor(3, 0, 0)},
        {"one resolution of 0", extensionFor(3, 300, 0)},
        {"negative resolutions", extensionFor(3, -72, -72)},
        {"a range of 0xCC", marked},
        {"the tag with version 0", versionZero},
        {"another tag", otherTag},
    };
    for (const Variant& variant : variants) {
      SCOPED_TRACE(variant.reason);
      ASSERT_EQ(save(patternBitmap(width, 3), variant.extension), FLT_SUCCESS);
      EXPECT_EQ(host().file(kFileName), plainFile);
      EXPECT_TRUE(callShapes(host().log()) == plainCalls) << host().logText();
      nextCase();
    }
  }
}

// Bitmaps the request cannot be written from end as a wrong depth does,
// before a file is created.
TEST_F(SaveTest, RefusesABitmapThatDoesNotMatchItsSeparations) {
  struct Case {
    const char* reason;
    FltSaveExtension extension;
    int32_t bits;
    int32_t width;
    int32_t bytesPerLine;
  };
  FltSaveExtension versionZero = extensionFor(1);
  versionZero.version = 0;
  FltSaveExtension noTag = extensionFor(1);
  noTag.tag = 0;
  const Case cases[] = {
      {"gray asked for, 24 bits", extensionFor(1), 24, 2, -1},
      {"gray asked for, 32 bits", extensionFor(1), 32, 2, -1},
      {"RGB asked for, 8 bits", extensionFor(3), 8, 2, -1},
      {"RGB asked for, 32 bits", extensionFor(3), 32, 2, -1},
      {"CMYK asked for, 24 bits", extensionFor(4), 24, 2, -1},
      {"CMYK asked for, 8 bits", extensionFor(4), 8, 2, -1},
      {"two separations, 24 bits", extensionFor(2), 24, 2, -1},
      {"two separations, 32 bits", extensionFor(2), 32, 2, -1},
      {"two separations, 8 bits", extensionFor(2), 8, 2, -1},
      {"no separations", extensionFor(0), 8, 2, -1},
      {"five separations, 32 bits", extensionFor(5), 32, 2, -1},
      {"five separations, 24 bits", extensionFor(5), 24, 2, -1},
      {"five separations, 8 bits", extensionFor(5), 8, 2, -1},
      {"negative separations", extensionFor(-3), 24, 2, -1},
      {"CMYK rows shorter than 4 x width", extensionFor(4), 32, 3, 11},
      {"CMYK of a negative width", extensionFor(4), 32, -1, 4},
      {"gray of the largest odd width", extensionFor(1), 8, INT32_MAX, 4},
      {"CMYK beyond 32-bit lines", extensionFor(4), 32, 0x20000000, 4},
      {"no tag: 8 bits still refused", noTag, 8, 2, -1},
      {"no tag: 32 bits still refused", noTag, 32, 2, -1},
      {"version 0: 8 bits still refused", versionZero, 8, 2, -1},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    FltBitmap* bitmap = patternBitmap(2, 2, -1, item.bits);
    bitmap->width = item.width;
    if (item.bytesPerLine >= 0) bitmap->bytesPerLine = item.bytesPerLine;
    host().save.rowBufferSize = 16;  // never used: the save ends first
    EXPECT_EQ(save(bitmap, item.extension), FLT_ERR_BITS_PER_PIXEL);
    EXPECT_EQ(host().finishCalls.size(), 1u);
    EXPECT_EQ(host().count(Op::Open), 0u);
    EXPECT_EQ(host().count(Op::Alloc), 0u);
    EXPECT_FALSE(host().hasFile(kFileName));
    nextCase();
  }
}

// The depth is that of the bitmap the request names after prepareSave, as
// without the extension.
TEST_F(SaveTest, PrepareSaveMayBringTheBitmapToTheDepthAskedFor) {
  FltBitmap* gray = patternBitmap(3, 2);
  host().save.setBitsPerPixel = 8;
  gray->bytesPerLine = 4;
  EXPECT_EQ(save(gray, extensionFor(1)), FLT_SUCCESS);
  EXPECT_EQ(readSct(host().file(kFileName)).separations, 1);
}

// --- Calls and exits ---------------------------------------------------------

// The name buffer and three planes as always, a fourth for CMYK; one write
// per row when the width is even, one per plane line when it is odd.
TEST_F(SaveTest, AllocatesAndWritesByTheSeparations) {
  struct Case {
    int32_t separations;
    int32_t bits;
    int32_t width;
    std::vector<uint32_t> sizes;
    std::vector<int> released;
    size_t rowWrites;
  };
  const Case cases[] = {
      {1, 8, 4, {80, 8, 8, 8}, {2, 3, 4}, 1},
      {1, 8, 5, {80, 10, 10, 10}, {2, 3, 4}, 1},
      {4, 32, 4, {80, 8, 8, 8, 8}, {2, 3, 4, 5}, 1},
      {4, 32, 5, {80, 10, 10, 10, 10}, {2, 3, 4, 5}, 4},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.separations) + " separations, width " +
                 std::to_string(item.width));
    const int32_t height = 3;
    ASSERT_EQ(save(patternBitmap(item.width, height, -1, item.bits),
                   extensionFor(item.separations)),
              FLT_SUCCESS);
    EXPECT_EQ(host().allocationSizes(), item.sizes);
    EXPECT_EQ(releasesAfterFinish(), item.released);
    EXPECT_LT(host().firstIndex(Op::Close), host().firstIndex(Op::FinishSave));
    EXPECT_EQ(host().count(Op::Write), 1971u + item.rowWrites * height);
    const size_t planeLine = static_cast<size_t>(item.width + item.width % 2);
    for (const Event& write : host().events(Op::Write)) {
      if (write.position < 2048) continue;
      EXPECT_EQ(static_cast<size_t>(write.byteCount),
                item.rowWrites == 1
                    ? planeLine * static_cast<size_t>(item.separations)
                    : planeLine);
    }
    nextCase();
  }
}

// --- The physical size
// ---------------------------------------------------------

TEST_F(SaveTest, WritesThePhysicalSizeInInches) {
  struct Case {
    int32_t width;
    int32_t height;
    int32_t xResolution;
    int32_t yResolution;
    const char* widthText;
    const char* heightText;
  };
  // Each text is pixels / resolution cut to eight digits, one step less
  // where the double it reads as would divide to just under the resolution.
  const Case cases[] = {
      {640, 480, 72, 72, ".88888888E+01", ".66666666E+01"},
      {1200, 1500, 300, 600, ".40000000E+01", ".25000000E+01"},
      // 1e-5 reads as a double a little above it: 1 / it is 99999.99...
      {1, 1, 1, 100000, ".10000000E+01", ".99999999E-05"},
      {3, 2, 7, 9, ".42857142E+00", ".22222222E+00"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.width) + " x " +
                 std::to_string(item.height) + " at " +
                 std::to_string(item.xResolution) + " x " +
                 std::to_string(item.yResolution));
    ASSERT_EQ(save(patternBitmap(item.width, item.height),
                   extensionFor(3, item.xResolution, item.yResolution)),
              FLT_SUCCESS);
    const SctFile file = readSct(host().file(kFileName));
    ASSERT_EQ(file.fault, "");
    EXPECT_EQ(file.units, 1);
    EXPECT_EQ(file.widthText, item.widthText);
    EXPECT_EQ(file.heightText, item.heightText);
    FltFileInfo info;
    ASSERT_EQ(probeSaved(&info), FLT_SUCCESS);
    EXPECT_EQ(info.xResolution, item.xResolution);
    EXPECT_EQ(info.yResolution, item.yResolution);
    EXPECT_EQ(info.extension.units, 1);
    EXPECT_EQ(fltDoubleGet(info.extension.widthInches), file.widthInUnits);
    nextCase();
  }
}

// A bitmap without pixels in one direction still gets a size a reader
// accepts: that of one pixel.
TEST_F(SaveTest, AnEmptyBitmapIsSizedAsOnePixel) {
  ASSERT_EQ(save(patternBitmap(0, 0, -1, 8), extensionFor(1, 300, 150)),
            FLT_SUCCESS);
  const SctFile file = readSct(host().file(kFileName));
  EXPECT_EQ(file.widthText, ".33333333E-02");   // 1 / 300
  EXPECT_EQ(file.heightText, ".66666666E-02");  // 1 / 150
  FltFileInfo info;
  ASSERT_EQ(probeSaved(&info), FLT_SUCCESS);
  EXPECT_EQ(info.xResolution, 0);
  EXPECT_EQ(info.yResolution, 0);
}

// For every resolution from 1 to 100000 and every count from 1 to
// 2^31 - 1 the probe reads back the resolution the host gave (and up to
// 10^7, where eight digits still suffice). The header
// alone is enough: the first plane is refused, so no row is fetched and the
// counts can be as large as the fields hold. Gray keeps widths up to
// 2^31 - 2 within the writer's line sizes; heights go to 2^31 - 1.
TEST_F(SaveTest, TheProbeReadsBackEveryResolution) {
  struct Pair {
    int32_t pixels;
    int32_t resolution;
  };
  std::vector<Pair> pairs;
  const int32_t counts[] = {
      1,     2,     3,       7,         10,        99,         100,       1000,
      12345, 65535, 1000000, 123456789, 999999999, 2147483646, 2147483647};
  const int32_t resolutions[] = {1,     2,     3,      7,       72,     96,
                                 150,   300,   1200,   2400,    4800,   9999,
                                 65535, 99999, 100000, 1000000, 9999999};
  for (int32_t count : counts) {
    for (int32_t resolution : resolutions) pairs.push_back({count, resolution});
  }
  std::mt19937_64 random(20261224);
  std::uniform_int_distribution<int32_t> anyCount(1, INT32_MAX);
  std::uniform_int_distribution<int32_t> anyResolution(1, 100000);
  std::uniform_int_distribution<int> digits(1, 10);
  for (int i = 0; i < 10000; ++i) {
    // Counts spread over every magnitude, not only the large ones.
    int64_t count = anyCount(random);
    const int magnitude = digits(random);
    int64_t limit = 1;
    for (int d = 0; d < magnitude; ++d) limit *= 10;
    if (count > limit) count = count % limit + 1;
    pairs.push_back({static_cast<int32_t>(count), anyResolution(random)});
  }
  int failures = 0;
  for (size_t i = 0; i + 1 < pairs.size() && failures < 10; i += 2) {
    const Pair& across = pairs[i];
    const Pair& down = pairs[i + 1];
    // Widths up to 2^31 - 2 for gray; the largest count is taken down.
    const int32_t width = across.pixels == INT32_MAX ? 1 : across.pixels;
    FltBitmap* bitmap = host().newBitmap(1, 1, 8);
    bitmap->width = width;
    bitmap->height = down.pixels;
    bitmap->rowOrder = 1;
    host().failAllocation(2);
    host().save.rowBufferSize = 16;  // never used: no row is fetched
    ASSERT_EQ(save(bitmap, extensionFor(1, across.resolution, down.resolution)),
              FLT_ERR_NO_MEMORY);
    FltFileInfo info;
    ASSERT_EQ(probeSaved(&info), FLT_SUCCESS);
    if (info.xResolution != across.resolution ||
        info.yResolution != down.resolution) {
      ++failures;
      const SctFile file = readSct(host().file(kFileName));
      ADD_FAILURE() << width << " pixels at " << across.resolution
                    << " ppi read back as " << info.xResolution << " (\""
                    << file.widthText << "\"); " << down.pixels << " lines at "
                    << down.resolution << " ppi as " << info.yResolution
                    << " (\"" << file.heightText << "\")";
    }
    // The size on paper is the image's own: never larger, and short of it
    // by no more than the eighth digit can say. The margins are far wider
    // than a rounding of `exact`, which x87 arithmetic may keep in extended
    // precision.
    const struct {
      int32_t pixels;
      int32_t resolution;
      FltDouble inches;
    } sides[] = {{width, across.resolution, info.extension.widthInches},
                 {down.pixels, down.resolution, info.extension.heightInches}};
    for (const auto& side : sides) {
      if (side.resolution > 100000) continue;
      const double exact = static_cast<double>(side.pixels) / side.resolution;
      const double inches = fltDoubleGet(side.inches);
      EXPECT_LE(inches, exact * (1 + 1e-12))
          << side.pixels << " at " << side.resolution;
      EXPECT_GE(inches, exact * (1 - 2e-7))
          << side.pixels << " at " << side.resolution;
    }
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, down.pixels);
    nextCase();
  }
}

// --- CMYK both ways ----------------------------------------------------------

// A CMYK file loaded with its inks kept and saved as CMYK again has the same
// data area, byte for byte. The loader hands the colour library yellow,
// magenta, cyan and black inks per pixel; its pass-through mode gives them
// back as cyan, magenta, yellow, black (host/color, checked by the colour
// library's own tests), which is the bitmap saved here.
TEST_F(SaveTest, CmykComesBackByteForByte) {
  struct Case {
    int32_t width;
    int32_t height;
  };
  const Case cases[] = {{1, 1}, {2, 3}, {5, 2}, {64, 3}, {33, 4}};
  for (const Case& item : cases) {
    SCOPED_TRACE(std::to_string(item.width) + " x " +
                 std::to_string(item.height));
    // The writer pads odd widths with 0x00; the file does the same.
    const std::vector<uint8_t> original =
        SctBuilder(4, item.height, item.width)
            .padded(item.width % 2 != 0)
            .padByte(0)
            .samples([](int32_t row, int plane, int32_t column) {
              return static_cast<uint8_t>(row * 61 + plane * 97 + column * 5 +
                                          (plane == 3 ? 200 : 0));
            })
            .bytes();
    host().addFile(kFileName, original);
    FltLoadRequest load;
    memset(&load, 0, sizeof load);
    load.fileName = kFileName;
    load.bitmap = host().newDescriptor();
    load.rowCallback = testhost::rowCallback;
    ASSERT_EQ(fltLoad(&load), FLT_SUCCESS);
    ASSERT_EQ(host().converts.size(), static_cast<size_t>(item.height));

    FltBitmap* inks = host().newBitmap(item.width, item.height, 32);
    inks->rowOrder = 1;
    for (int32_t row = 0; row < item.height; ++row) {
      const std::vector<uint8_t>& yellowMagentaCyanBlack =
          host().converts[static_cast<size_t>(row)].sourceBytes;
      uint8_t* line = host().bitmapRow(inks, row);
      for (int32_t i = 0; i < item.width; ++i) {
        const uint8_t* from =
            &yellowMagentaCyanBlack[4 * static_cast<size_t>(i)];
        line[4 * i] = from[2];
        line[4 * i + 1] = from[1];
        line[4 * i + 2] = from[0];
        line[4 * i + 3] = from[3];
      }
    }
    ASSERT_EQ(save(inks, extensionFor(4)), FLT_SUCCESS);
    const std::vector<uint8_t>& saved = host().file(kFileName);
    ASSERT_EQ(saved.size(), original.size());
    EXPECT_TRUE(
        std::equal(saved.begin() + 2048, saved.end(), original.begin() + 2048))
        << "the data areas differ";
    EXPECT_EQ(saved[1025], 4);
    EXPECT_EQ(saved[1027], 15);
    nextCase();
  }
}

}  // namespace
}  // namespace testhost
