// fltInfo through the test host: the probe's steps and codes, its exact
// reads, what it writes into the record and when, and the number fields.
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "filter/probe_fixture.h"
#include "testhost/sct_builder.h"

namespace testhost {
namespace {

// Marks the record so that a field the probe should not touch shows it.
constexpr uint8_t kUntouched = 0xCC;

class InfoTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    memset(&info_, kUntouched, sizeof info_);
    memcpy(&before_, &info_, sizeof info_);
  }
  // The next case probes a new file into an untouched record.
  void nextCase() override {
    ProbeTest::nextCase();
    memcpy(&info_, &before_, sizeof info_);
  }

  int32_t probe(const std::vector<uint8_t>& bytes) { return probeInto(bytes); }
  int32_t probe(const SctBuilder& builder) { return probe(builder.bytes()); }

  // True when no byte of the record changed, bitsPerPixel aside.
  bool untouchedBesidesBitsPerPixel() const {
    FltFileInfo expected = info_;
    expected.bitsPerPixel = before_.bitsPerPixel;
    return memcmp(&expected, &before_, sizeof expected) == 0;
  }
  bool bitsPerPixelUntouched() const {
    return info_.bitsPerPixel == before_.bitsPerPixel;
  }

  FltFileInfo before_;
};

// A 640 x 480 RGB header exactly as the writer lays it out.
SctBuilder writerHeader() { return SctBuilder(3, 480, 640).dataLines(0); }

// A header in inches whose resolutions show the converted values directly:
// xResolution = pixelsPerLine / width in inches.
SctBuilder inchHeader() {
  return SctBuilder(1, 1000, 1000)
      .dataLines(0)
      .units(1)
      .heightInUnits("1")
      .widthInUnits("1");
}

TEST_F(InfoTest, ReportsTheWritersHeader) {
  ASSERT_EQ(probe(writerHeader()), FLT_SUCCESS);
  EXPECT_EQ(info_.format, FLT_FORMAT_SCT);
  EXPECT_EQ(info_.width, 640);
  EXPECT_EQ(info_.height, 480);
  EXPECT_EQ(info_.bitsPerPixel, 24);
  EXPECT_EQ(fltUInt64Get(info_.imageBytes), 1920u * 480u);
  EXPECT_EQ(info_.xResolution, 4762);
  EXPECT_EQ(info_.yResolution, 4572);
  // Only the seven fields belong to the probe.
  FltFileInfo expected = before_;
  expected.format = info_.format;
  expected.width = info_.width;
  expected.height = info_.height;
  expected.bitsPerPixel = info_.bitsPerPixel;
  expected.imageBytes = info_.imageBytes;
  expected.xResolution = info_.xResolution;
  expected.yResolution = info_.yResolution;
  EXPECT_EQ(memcmp(&expected, &info_, sizeof info_), 0)
      << "fltInfo wrote outside its fields";
}

// 58 bytes in twelve reads, each header field read in the order of the
// probe's steps, every seek absolute; nothing else reaches the host.
TEST_F(InfoTest, SeeksAndReadsExactlyTheHeaderFields) {
  ASSERT_EQ(probe(SctBuilder(3, 2, 2)), FLT_SUCCESS);
  struct Step {
    Op op;
    int64_t value;  // seek target or read count
  };
  const std::vector<Step> expected = {
      {Op::Seek, 80},   {Op::Read, 2},    {Op::Seek, 1024}, {Op::Read, 1},
      {Op::Read, 1},    {Op::Read, 2},    {Op::Seek, 1056}, {Op::Read, 1},
      {Op::Read, 11},   {Op::Seek, 1068}, {Op::Read, 1},    {Op::Read, 11},
      {Op::Seek, 1028}, {Op::Read, 1},    {Op::Read, 13},   {Op::Seek, 1042},
      {Op::Read, 1},    {Op::Read, 13}};
  const std::vector<Event>& log = host().log();
  ASSERT_EQ(log.size(), expected.size()) << host().logText();
  int64_t bytesRead = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("host call " + std::to_string(i) + ": " + describe(log[i]));
    ASSERT_EQ(log[i].op, expected[i].op);
    EXPECT_EQ(log[i].handle, handle_);
    if (log[i].op == Op::Seek) {
      EXPECT_EQ(log[i].origin, HOST_SEEK_SET);
      EXPECT_EQ(log[i].offset, expected[i].value);
    } else {
      EXPECT_EQ(log[i].byteCount, expected[i].value);
      bytesRead += log[i].byteCount;
    }
  }
  EXPECT_EQ(host().count(Op::Read), 12u);
  EXPECT_EQ(bytesRead, 58);
  EXPECT_EQ(host().position(handle_), 1056);
}

// The probe on a file that ends early: the first read that runs past the end
// decides, as long as everything before the end is valid.
TEST_F(InfoTest, ShortFilesFailByTheirLength) {
  struct Case {
    size_t length;
    int32_t code;
  };
  const Case cases[] = {
      {0, FLT_ERR_FILE_READ},         {81, FLT_ERR_FILE_READ},
      {82, FLT_ERR_FILE_READ},        {1024, FLT_ERR_FILE_READ},
      {1025, FLT_ERR_FILE_READ},      {1026, FLT_ERR_FILE_READ},
      {1027, FLT_ERR_FILE_READ},      {1028, FLT_ERR_INVALID_FORMAT},
      {1055, FLT_ERR_INVALID_FORMAT}, {1056, FLT_ERR_INVALID_FORMAT},
      {1057, FLT_ERR_FILE_READ},      {1067, FLT_ERR_FILE_READ},
      {1068, FLT_ERR_FILE_READ},      {1069, FLT_ERR_FILE_READ},
      {1079, FLT_ERR_FILE_READ},      {1080, FLT_SUCCESS},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE("file of " + std::to_string(item.length) + " bytes");
    EXPECT_EQ(probe(SctBuilder(3, 2, 2).truncateTo(item.length)), item.code);
    if (item.code != FLT_SUCCESS) {
      EXPECT_TRUE(untouchedBesidesBitsPerPixel());
      // bitsPerPixel is written once the mask has been read.
      EXPECT_EQ(bitsPerPixelUntouched(), item.length < 1028);
    }
    nextCase();
  }
}

TEST_F(InfoTest, SeparationCountZeroFailsBeforeTheMaskIsRead) {
  // Ends right after the count: the zero count is seen first.
  EXPECT_EQ(probe(SctBuilder(3, 2, 2).separationCount(0).truncateTo(1026)),
            FLT_ERR_INVALID_FORMAT);
}

TEST_F(InfoTest, SeparationCountTwoInAShortFileIsAReadFailure) {
  EXPECT_EQ(probe(SctBuilder(3, 2, 2).separationCount(2).truncateTo(1027)),
            FLT_ERR_FILE_READ);
}

// Every value test of the probe, each with its code and whether the record's
// bitsPerPixel has been written by then.
TEST_F(InfoTest, RefusesHeaderValues) {
  struct Case {
    const char* reason;
    SctBuilder file;
    int32_t code;
    int32_t bitsPerPixel;  // 0: left untouched
  };
  const std::vector<Case> cases = {
      {"signature CX", SctBuilder(3, 2, 2).signature('C', 'X'),
       FLT_ERR_INVALID_FORMAT, 0},
      {"signature XT", SctBuilder(3, 2, 2).signature('X', 'T'),
       FLT_ERR_INVALID_FORMAT, 0},
      {"signature ct", SctBuilder(3, 2, 2).signature('c', 't'),
       FLT_ERR_INVALID_FORMAT, 0},
      {"units 2", SctBuilder(3, 2, 2).units(2), FLT_ERR_INVALID_FORMAT, 0},
      {"units 255", SctBuilder(3, 2, 2).units(255), FLT_ERR_INVALID_FORMAT, 0},
      {"separation count 0", SctBuilder(3, 2, 2).separationCount(0),
       FLT_ERR_INVALID_FORMAT, 0},
      {"separation count 2", SctBuilder(3, 2, 2).separationCount(2),
       FLT_ERR_INVALID_FORMAT, 0},
      {"separation count 5", SctBuilder(3, 2, 2).separationCount(5),
       FLT_ERR_INVALID_FORMAT, 0},
      {"mask 1 7", SctBuilder(3, 2, 2).mask(1, 7), FLT_ERR_INVALID_FORMAT, 0},
      {"mask 0 0", SctBuilder(3, 2, 2).mask(0, 0), FLT_ERR_INVALID_FORMAT, 0},
      {"mask 0 0 with count 0: the count is tested first",
       SctBuilder(3, 2, 2).separationCount(0).mask(0, 0),
       FLT_ERR_INVALID_FORMAT, 0},
      {"lines sign -", SctBuilder(1, 2, 2).linesSign('-'),
       FLT_ERR_INVALID_FORMAT, 8},
      {"lines sign space", SctBuilder(3, 2, 2).linesSign(' '),
       FLT_ERR_INVALID_FORMAT, 24},
      {"pixelsPerLine sign 0", SctBuilder(4, 2, 2).widthSign('0'),
       FLT_ERR_INVALID_FORMAT, 24},
      {"heightInUnits sign -", SctBuilder(3, 2, 2).heightInUnitsSign('-'),
       FLT_ERR_INVALID_FORMAT, 24},
      {"widthInUnits sign NUL", SctBuilder(3, 2, 2).widthInUnitsSign(0),
       FLT_ERR_INVALID_FORMAT, 24},
      {"height of thirteen zeros",
       SctBuilder(3, 2, 2).heightInUnits("0000000000000"),
       FLT_ERR_INVALID_FORMAT, 24},
      {"width -0.0", SctBuilder(3, 2, 2).widthInUnits("-0.0"),
       FLT_ERR_INVALID_FORMAT, 24},
      {"height underflows to 0", SctBuilder(3, 2, 2).heightInUnits("1e-400"),
       FLT_ERR_INVALID_FORMAT, 24},
      {"millimetres that become 0 inches",
       SctBuilder(3, 2, 2).widthInUnits("4.9e-324"), FLT_ERR_INVALID_FORMAT,
       24},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    EXPECT_EQ(probe(item.file), item.code);
    EXPECT_TRUE(untouchedBesidesBitsPerPixel());
    if (item.bitsPerPixel == 0) {
      EXPECT_TRUE(bitsPerPixelUntouched());
    } else {
      EXPECT_EQ(info_.bitsPerPixel, item.bitsPerPixel);
    }
    nextCase();
  }
}

TEST_F(InfoTest, AcceptsSizesThatAreNotZero) {
  struct Case {
    const char* reason;
    SctBuilder file;
  };
  const std::vector<Case> cases = {
      {"mask 0 1", SctBuilder(3, 2, 2).mask(0, 1)},
      {"mask 0 255", SctBuilder(1, 2, 2).mask(0, 255)},
      {"units 1", SctBuilder(4, 2, 2).units(1)},
      {"negative size", SctBuilder(3, 2, 2).widthInUnits("-2.5")},
      {"NaN counts as not zero", SctBuilder(3, 2, 2).heightInUnits("nan")},
      {"tiny inches stay above 0",
       SctBuilder(3, 2, 2).units(1).widthInUnits("4.9e-324")},
      {"infinite size", SctBuilder(3, 2, 2).heightInUnits("inf")},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    EXPECT_EQ(probe(item.file), FLT_SUCCESS);
    nextCase();
  }
}

// Reads that deliver less than asked: all are failures to read, except the
// signs at 1056, 1028 and 1042, where a missing byte is simply not "+".
TEST_F(InfoTest, ShortReadsByStep) {
  struct Case {
    int64_t read;  // 1-based hostRead call of the probe
    const char* field;
    int32_t code;
  };
  const Case cases[] = {
      {1, "signature", FLT_ERR_FILE_READ},
      {2, "units", FLT_ERR_FILE_READ},
      {3, "separation count", FLT_ERR_FILE_READ},
      {4, "mask", FLT_ERR_FILE_READ},
      {5, "sign of lines", FLT_ERR_INVALID_FORMAT},
      {6, "lines", FLT_ERR_FILE_READ},
      {7, "sign of pixelsPerLine", FLT_ERR_FILE_READ},
      {8, "pixelsPerLine", FLT_ERR_FILE_READ},
      {9, "sign of heightInUnits", FLT_ERR_INVALID_FORMAT},
      {10, "heightInUnits", FLT_ERR_FILE_READ},
      {11, "sign of widthInUnits", FLT_ERR_INVALID_FORMAT},
      {12, "widthInUnits", FLT_ERR_FILE_READ},
  };
  for (const Case& item : cases) {
    for (bool fails : {false, true}) {
      SCOPED_TRACE(std::string(item.field) +
                   (fails ? ": read fails" : ": read delivers nothing"));
      if (fails) {
        host().failRead(item.read);
      } else {
        host().cutRead(item.read, 0);
      }
      EXPECT_EQ(probe(SctBuilder(3, 2, 2)), item.code);
      EXPECT_TRUE(untouchedBesidesBitsPerPixel());
      nextCase();
    }
  }
}

TEST_F(InfoTest, ReadOneByteShortOfAMultiByteField) {
  for (int64_t read : {1, 4, 6, 8, 10, 12}) {
    SCOPED_TRACE("read " + std::to_string(read));
    const int32_t asked = read == 1 || read == 4 ? 2 : read <= 8 ? 11 : 13;
    host().cutRead(read, asked - 1);
    EXPECT_EQ(probe(SctBuilder(3, 2, 2)), FLT_ERR_FILE_READ);
    nextCase();
  }
}

// The 11 characters of a count field read as "%d" reads them, reduced modulo
// 2^32, never taking in the byte behind the field.
TEST_F(InfoTest, ConvertsCountFields) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"00000000640", 640},
      {"1          ", 1},
      {"        640", 640},
      {"640        ", 640},
      {"+5         ", 5},
      {"  -12      ", -12},
      {"-0000000001", -1},
      {"12abc      ", 12},
      {"\t\n\v\f\r 7    ", 7},
      {"99999999999", 1215752191},  // 99999999999 - 23 x 2^32
      {"04294967295", -1},
      {"04294967296", 0},
      {"-2147483648", INT32_MIN},
      {"02147483648", INT32_MIN},
      {"-4294967297", -1},
      {"12345678901", -539222987},  // 12345678901 - 3 x 2^32
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::string("count field \"") + item.text + "\"");
    for (bool widthField : {false, true}) {
      SctBuilder file = inchHeader();
      if (widthField) {
        // A digit behind the field must not extend the number.
        file.widthText(item.text).headerByte(1080, '9');
      } else {
        file.linesText(item.text);
      }
      ASSERT_EQ(probe(file), FLT_SUCCESS);
      EXPECT_EQ(widthField ? info_.width : info_.height, item.value);
      nextCase();
    }
  }
}

// Decision for fields without a number: the header is refused.
TEST_F(InfoTest, RefusesNumberFieldsWithoutANumber) {
  const char* countTexts[] = {
      "           ", "+          ", "-          ",           "x          ",
      "+-5        ", " + 5       ", "\t\t\t\t\t\t\t\t\t\t\t"};
  for (const char* text : countTexts) {
    for (bool widthField : {false, true}) {
      SCOPED_TRACE(std::string(widthField ? "pixelsPerLine" : "lines") + " \"" +
                   text + "\"");
      SctBuilder file = inchHeader();
      if (widthField) {
        file.widthText(text);
      } else {
        file.linesText(text);
      }
      EXPECT_EQ(probe(file), FLT_ERR_INVALID_FORMAT);
      EXPECT_TRUE(untouchedBesidesBitsPerPixel());
      nextCase();
    }
  }
  const char* sizeTexts[] = {"             ", "+            ", "x1.0         ",
                             "e5           ", ".            ", "-            ",
                             "+-1          "};
  for (const char* text : sizeTexts) {
    for (bool widthField : {false, true}) {
      SCOPED_TRACE(std::string(widthField ? "widthInUnits" : "heightInUnits") +
                   " \"" + text + "\"");
      SctBuilder file = inchHeader();
      if (widthField) {
        file.widthInUnits(text);
      } else {
        file.heightInUnits(text);
      }
      EXPECT_EQ(probe(file), FLT_ERR_INVALID_FORMAT);
      nextCase();
    }
  }
}

// What the resolution should be for a count and a converted size, by the
// probe's rule: unsigned count, IEEE division, truncation, and 0x80000000 for
// anything that does not fit.
int32_t expectedResolution(int32_t count, double inches) {
  // Each step is stored as a double: on 32-bit x86 the x87 unit would
  // otherwise keep extra precision that an IEEE double division does not.
  volatile double divisor = inches;
  volatile double quotient =
      static_cast<double>(static_cast<uint32_t>(count)) / divisor;
  if (!isfinite(quotient)) return INT32_MIN;
  const double truncated = trunc(quotient);
  if (truncated >= 2147483648.0 || truncated <= -2147483649.0) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(truncated);
}

// Size fields converted as "%lf": the same double strtod gives in the C
// locale, for each form a scan conversion accepts. The count 4294967295
// (pixelsPerLine -1) makes the quotient large, so that a value converted
// even slightly off moves the truncated resolution.
TEST_F(InfoTest, ConvertsSizeFieldsLikeStrtod) {
  const char* texts[] = {
      ".26666666E+01",
      "2.5",
      "0.25e1",
      "25E-1",
      "  3.75",
      "\t3.0000000001",
      "3",
      "3.",
      "+3.5",
      "-3.5",
      "1234567890123",
      "2.000000000001",
      "3.99999999999",
      "2.7182818e0xx",
      "12.5abc",
      "inf",
      "INFINITY",
      "-inf",
      "nan",
      "NAN(123)",
      "0x1.8p1",
      "0X10",
      "0x3.3p0",
      "1e1",
      "3.3333333e+00",
      "2.2250738e-308",
      "6.02e23",
      "2,5",
  };
  ASSERT_EQ(setlocale(LC_NUMERIC, nullptr), std::string("C"));
  for (const char* text : texts) {
    for (uint8_t units : {uint8_t{0}, uint8_t{1}}) {
      SCOPED_TRACE(std::string("size \"") + text + "\", units " +
                   std::to_string(units));
      char field[14] = {};
      strncpy(field, text, 13);
      volatile double inches = strtod(field, nullptr);
      if (units == 0) inches = inches / 25.4;
      ASSERT_NE(inches, 0.0);
      SctBuilder file = inchHeader().units(units).widthText("-0000000001");
      file.widthInUnits(text).heightInUnits(text);
      ASSERT_EQ(probe(file), FLT_SUCCESS);
      EXPECT_EQ(info_.xResolution, expectedResolution(-1, inches));
      EXPECT_EQ(info_.yResolution, expectedResolution(1000, inches));
      nextCase();
    }
  }
}

// Nearest doubles. Each count puts the quotient within a unit in the last
// place of an integer, so that a size converted one double higher or lower
// than the nearest truncates to another resolution. The expected values were
// computed with correctly rounded decimal conversion and IEEE division.
TEST_F(InfoTest, ConvertsSizeFieldsToTheNearestDouble) {
  struct Case {
    const char* text;
    uint8_t units;
    const char* count;
    int32_t resolution;
  };
  const Case cases[] = {
      {"3.14159265358", 0, "00036242833", 293025882},   // one double higher
      {"3.14159265358", 1, "00219684069", 69927611},    // one double higher
      {".26666666E+01", 0, "00013333333", 127000000},   // one double higher
      {".26666666E+01", 1, "00013333333", 5000000},     // one double higher
      {".34133333E+01", 0, "00026769134", 199200003},   // one double higher
      {".34133333E+01", 1, "00034133333", 10000000},    // one double higher
      {"2.5", 0, "00000000025", 253},                   // one double lower
      {"2.5", 0, "00000000075", 762},                   // one double higher
      {"2.5", 1, "00000000005", 2},                     // one double higher
      {"1.7", 0, "00000000017", 253},                   // one double lower
      {"1.7", 0, "00000000153", 2286},                  // one double higher
      {"1.7", 1, "00000000017", 10},                    // one double higher
      {"2.2", 0, "00000000011", 126},                   // one double lower
      {"2.2", 1, "00000000033", 14},                    // one double lower
      {"2.2", 1, "00000000011", 5},                     // one double higher
      {"123.456789012", 0, "00753672823", 155060648},   // one double higher
      {"123.456789012", 1, "-1978815465", 18760830},    // one double higher
      {"9.87654321e-1", 0, "00015553646", 400000890},   // one double lower
      {"9.87654321e-1", 0, "00046660938", 1200002673},  // one double higher
      {"9.87654321e-1", 1, "00987658561", 1000004293},  // one double higher
      {"7e-3", 0, "00000000007", 25400},                // one double higher
      {"7e-3", 1, "00000000007", 1000},                 // one double higher
      {"0x1.99999ap1", 0, "00026949229", 213909502},    // one double higher
      {"0x1.99999ap1", 1, "00013421773", 4194304},      // one double higher
      {"6.02214076e1", 0, "00150553519", 63499999},     // one double lower
      {"6.02214076e1", 0, "00270369849", 114035763},    // one double higher
      {"6.02214076e1", 1, "00150553519", 2500000},      // one double higher
      {"0.3", 0, "00000000003", 254},                   // one double higher
      {"0.3", 1, "00000000003", 10},                    // one double higher
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::string("size \"") + item.text + "\", units " +
                 std::to_string(item.units) + ", count " + item.count);
    ASSERT_EQ(probe(inchHeader()
                        .units(item.units)
                        .widthText(item.count)
                        .widthInUnits(item.text)),
              FLT_SUCCESS);
    EXPECT_EQ(info_.xResolution, item.resolution);
    nextCase();
  }
}

// The pixel count as an unsigned number, the division, and the value
// 0x80000000 for quotients that are not finite or do not fit.
TEST_F(InfoTest, ComputesResolutions) {
  struct Case {
    const char* reason;
    const char* count;
    uint8_t units;
    const char* size;
    int32_t resolution;
  };
  const Case cases[] = {
      {"writer's width text, 640 pixels", "00000000640", 0, ".34133333E+01",
       4762},
      {"writer's height text, 480 lines", "00000000480", 0, ".26666666E+01",
       4572},
      {"writer's texts, 100 pixels wide", "00000000100", 0, ".34133333E+01",
       744},
      {"writer's texts, 1 pixel wide", "00000000001", 0, ".34133333E+01", 7},
      {"writer's texts, 1 line high", "00000000001", 0, ".26666666E+01", 9},
      {"writer's texts, 256 pixels", "00000000256", 0, ".34133333E+01", 1905},
      {"writer's texts, 200 lines", "00000000200", 0, ".26666666E+01", 1905},
      {"1200 over 4 inches", "00000001200", 1, "4.0", 300},
      {"count 0", "00000000000", 1, "1", 0},
      {"count -1 is 4294967295, out of range", "-0000000001", 1, "1",
       INT32_MIN},
      {"largest that fits", "02147483647", 1, "1", INT32_MAX},
      {"2147483648 does not fit", "-2147483648", 1, "1", INT32_MIN},
      {"negative quotient truncated toward zero", "-0000000001", 1, "-2",
       -2147483647},
      {"negative quotient below the range", "-0000000001", 1, "-1.99",
       INT32_MIN},
      {"small negative", "00000001000", 1, "-3", -333},
      {"NaN size", "00000001000", 1, "nan", INT32_MIN},
      {"infinite size", "00000001000", 1, "inf", 0},
      {"tiny size", "00000000005", 1, "1e-300", INT32_MIN},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    for (bool width : {false, true}) {
      SctBuilder file = inchHeader().units(item.units);
      if (width) {
        file.widthText(item.count).widthInUnits(item.size);
      } else {
        file.linesText(item.count).heightInUnits(item.size);
      }
      ASSERT_EQ(probe(file), FLT_SUCCESS);
      EXPECT_EQ(width ? info_.xResolution : info_.yResolution, item.resolution)
          << (width ? "xResolution" : "yResolution");
      nextCase();
    }
  }
}

// Bytes per line as the 32-bit expression (bits x pixels + 31) / 32 x 4,
// wrapping, then times the lines as unsigned 64-bit.
TEST_F(InfoTest, ComputesImageBytes) {
  struct Case {
    uint8_t separations;
    const char* width;
    const char* lines;
    uint64_t imageBytes;
  };
  const Case cases[] = {
      {3, "00000000640", "00000000001", 1920},
      {1, "00000000641", "00000000001", 644},
      {3, "00000000001", "00000000001", 4},
      {4, "00000000001", "00000000003", 12},
      {1, "00000000001", "00000000007", 28},
      {1, "00000000000", "00000000005", 0},
      {3, "00000000640", "00000000000", 0},
      {1, "-0000000001", "00000000010", 0},  // 8 x (2^32 - 1) + 31 wraps to 23
      {3, "-0000000001", "00000000010", 0},  // 24 x (2^32 - 1) + 31 wraps to 7
      {1, "00536870912", "00000000002", 0},  // 8 x 2^29 is 2^32
      {3, "00178956971", "00000000002", 8},  // 24 x 178956971 wraps to 8
      {3, "00000000640", "-0000000001", 1920ull * 4294967295ull},
      {1, "00536870908", "04294967295", 536870908ull * 4294967295ull},
      {1, "02147483647", "00000000003", 0},  // 8 x (2^31 - 1) + 31 wraps to 23
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(std::string("separations ") +
                 std::to_string(item.separations) + ", width " + item.width +
                 ", lines " + item.lines);
    ASSERT_EQ(probe(inchHeader()
                        .separationCount(item.separations)
                        .widthText(item.width)
                        .linesText(item.lines)),
              FLT_SUCCESS);
    EXPECT_EQ(fltUInt64Get(info_.imageBytes), item.imageBytes);
    nextCase();
  }
}

// A host that has set a locale with a decimal comma must not change how the
// size fields read: "." stays the decimal point.
TEST_F(InfoTest, ReadsDecimalPointsUnderADecimalCommaLocale) {
  const char* previous = setlocale(LC_ALL, nullptr);
  const std::string restore = previous != nullptr ? previous : "C";
#if defined(_WIN32)
  const char* const commaLocale = "German_Germany.1252";
#else
  const char* const commaLocale = "de_DE.UTF-8";
#endif
  if (setlocale(LC_ALL, commaLocale) == nullptr) {
    GTEST_SKIP() << "locale " << commaLocale << " is not installed";
  }
  const int32_t result = probe(writerHeader());
  const FltFileInfo decimalPoint = info_;
  nextCase();
  const int32_t commaResult =
      probe(inchHeader().widthInUnits("2,5").heightInUnits("2.5"));
  setlocale(LC_ALL, restore.c_str());
  ASSERT_EQ(result, FLT_SUCCESS);
  EXPECT_EQ(decimalPoint.xResolution, 4762);
  EXPECT_EQ(decimalPoint.yResolution, 4572);
  // "2,5" is 2 followed by a character that ends the number.
  ASSERT_EQ(commaResult, FLT_SUCCESS);
  EXPECT_EQ(info_.xResolution, 500);
  EXPECT_EQ(info_.yResolution, 400);
}

}  // namespace
}  // namespace testhost
