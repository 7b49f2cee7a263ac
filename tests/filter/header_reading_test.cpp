// What a host of version 2 learns of a header: the check that refused it,
// with the bytes found, and, when it asks for a lenient reading, the
// deviations that leave the pixels unambiguous accepted, each named. A
// version-1 host, and a strict probe, see nothing of it.
#include <string.h>

#include <string>
#include <vector>

#include "filter/probe_fixture.h"
#include "testhost/sct_builder.h"

namespace testhost {
namespace {

constexpr uint8_t kUntouched = 0xCC;

FltFileInfo record(uint32_t version, uint32_t flags = 0) {
  FltFileInfo info;
  memset(&info, kUntouched, sizeof info);
  info.extension.tag = FLT_EXTENSION_TAG;
  info.extension.version = version;
  info.extension.filledVersion = 0;
  info.extension.probeFlags = flags;
  info.extension.lineLayoutChoice = FLT_LINES_DECIDE;
  return info;
}

class HeaderReadingTest : public ProbeTest {
 protected:
  int32_t probe(const SctBuilder& file, const FltFileInfo& start) {
    info_ = start;
    return probeInto(file.bytes());
  }
  // The plain probe's status and calls for the same file.
  int32_t plainProbe(const SctBuilder& file,
                     std::vector<CallShape>* calls = nullptr) {
    FltFileInfo plain;
    memset(&plain, kUntouched, sizeof plain);
    const int32_t status = probe(file, plain);
    if (calls != nullptr) *calls = callShapes(host().log());
    nextCase();
    return status;
  }
  int32_t load(const SctBuilder& file, uint32_t loadFlags) {
    const FltLoadExtension extension = {
        FLT_EXTENSION_TAG, FLT_EXTENSION_VERSION_2, loadFlags,
        FLT_LINES_DECIDE};
    return loadWith(file.bytes(), &extension);
  }
};

// A version-1 host gets the 188 bytes of its block and not one more, on
// success and on failure alike.
TEST_F(HeaderReadingTest, AVersionOneHostGetsTheVersionOneBlock) {
  for (const SctBuilder& file :
       {SctBuilder(3, 2, 4), SctBuilder(3, 2, 4).trailing({1, 2, 3}),
        SctBuilder(3, 2, 4).units(2)}) {
    const FltFileInfo start = record(FLT_EXTENSION_VERSION_1,
                                     FLT_PROBE_LENIENT);
    const int32_t status = probe(file, start);
    const uint8_t* block = reinterpret_cast<const uint8_t*>(&info_.extension);
    const uint8_t* before = reinterpret_cast<const uint8_t*>(&start.extension);
    EXPECT_EQ(memcmp(block + FLT_INFO_EXTENSION_V1_BYTES,
                     before + FLT_INFO_EXTENSION_V1_BYTES,
                     sizeof(FltInfoExtension) - FLT_INFO_EXTENSION_V1_BYTES),
              0)
        << "written past the version-1 block";
    if (status == FLT_SUCCESS) {
      EXPECT_EQ(info_.extension.filledVersion, 1u);
    } else {
      // The flag is version 2's: units of 2 stay refused, the block alone.
      EXPECT_EQ(status, FLT_ERR_INVALID_FORMAT);
      EXPECT_EQ(memcmp(block, before, sizeof(FltInfoExtension)), 0);
    }
    nextCase();
  }
}

// Each check that refuses a header says so: the field, the reason, its
// first byte and the bytes found. The status and the calls are the plain
// probe's, and nothing of the block but the refusal and filledVersion is
// written.
TEST_F(HeaderReadingTest, ARefusalNamesTheCheckAndTheBytes) {
  struct Case {
    const char* reason;
    SctBuilder file;
    int32_t field;
    int32_t why;
    int32_t offset;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"the signature", SctBuilder().signature('C', 'X'), FLT_FIELD_SIGNATURE,
       FLT_REFUSED_VALUE, 80, "CX"},
      {"an empty file", SctBuilder().truncateTo(0), FLT_FIELD_SIGNATURE,
       FLT_REFUSED_FILE_ENDS, 80, ""},
      {"a file of 81 bytes", SctBuilder().truncateTo(81), FLT_FIELD_SIGNATURE,
       FLT_REFUSED_FILE_ENDS, 80, "C"},
      {"units of 2", SctBuilder().units(2), FLT_FIELD_UNITS, FLT_REFUSED_VALUE,
       1024, "\x02"},
      {"the file ends before the units", SctBuilder().truncateTo(1000),
       FLT_FIELD_UNITS, FLT_REFUSED_FILE_ENDS, 1024, ""},
      {"a separation count of 0", SctBuilder().separationCount(0),
       FLT_FIELD_SEPARATION_COUNT, FLT_REFUSED_VALUE, 1025,
       std::string(1, '\0')},
      {"a separation count of 5", SctBuilder().separationCount(5),
       FLT_FIELD_SEPARATION_COUNT, FLT_REFUSED_VALUE, 1025, "\x05"},
      {"a second mask byte of 0", SctBuilder().mask(0, 0),
       FLT_FIELD_SEPARATION_MASK, FLT_REFUSED_VALUE, 1026,
       std::string(2, '\0')},
      {"a first mask byte of 1", SctBuilder().mask(1, 7),
       FLT_FIELD_SEPARATION_MASK, FLT_REFUSED_VALUE, 1026, "\x01\x07"},
      {"no sign before lines", SctBuilder().linesSign(' '), FLT_FIELD_LINES,
       FLT_REFUSED_SIGN, 1056, " "},
      {"the file ends before the sign of lines", SctBuilder().truncateTo(1056),
       FLT_FIELD_LINES, FLT_REFUSED_FILE_ENDS, 1056, ""},
      {"the file ends inside lines", SctBuilder().truncateTo(1060),
       FLT_FIELD_LINES, FLT_REFUSED_FILE_ENDS, 1056, "+000"},
      {"no number of pixels", SctBuilder().widthText("x0000000004"),
       FLT_FIELD_PIXELS_PER_LINE, FLT_REFUSED_NO_NUMBER, 1068,
       "+x0000000004"},
      {"a minus before the height", SctBuilder().heightInUnitsSign('-'),
       FLT_FIELD_HEIGHT, FLT_REFUSED_SIGN, 1028, "-"},
      {"a width of zero", SctBuilder().widthInUnits("0.0E+00      "),
       FLT_FIELD_WIDTH, FLT_REFUSED_ZERO_SIZE, 1042, "+0.0E+00      "},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    std::vector<CallShape> plainCalls;
    const int32_t plainStatus = plainProbe(item.file, &plainCalls);
    ASSERT_NE(plainStatus, FLT_SUCCESS);
    const FltFileInfo start = record(FLT_EXTENSION_VERSION_2);
    EXPECT_EQ(probe(item.file, start), plainStatus);
    EXPECT_EQ(callShapes(host().log()), plainCalls);
    const FltInfoExtension& block = info_.extension;
    EXPECT_EQ(block.filledVersion, 2u);
    EXPECT_EQ(block.refusedField, item.field);
    EXPECT_EQ(block.refusedReason, item.why);
    EXPECT_EQ(block.refusedOffset, item.offset);
    ASSERT_EQ(block.refusedLength, item.bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.refusedBytes),
                          block.refusedLength),
              item.bytes);
    // Nothing else of the block: the layout fields keep the host's bytes.
    EXPECT_EQ(block.separations, static_cast<int32_t>(0xCCCCCCCC));
    EXPECT_EQ(block.lineLayout, static_cast<int32_t>(0xCCCCCCCC));
    nextCase();
  }
}

// A lenient probe takes what leaves the pixels unambiguous and says which
// bytes it took; the same files stay refused by a strict one.
TEST_F(HeaderReadingTest, ALenientProbeAcceptsAndNamesEachDeviation) {
  struct Case {
    const char* reason;
    SctBuilder file;
    uint32_t deviations;
    int32_t width;
    int32_t height;
    int32_t units;  // as reported: an unknown byte is millimetres
    double widthInUnits;
  };
  const std::vector<Case> cases = {
      {"units of 2: millimetres", SctBuilder(3, 2, 4).units(2),
       FLT_DEVIATION_UNITS, 4, 2, 0, 3.4133333},
      {"a second mask byte of 0", SctBuilder(3, 2, 4).mask(0, 0),
       FLT_DEVIATION_MASK, 4, 2, 0, 3.4133333},
      {"a first mask byte of 1", SctBuilder(1, 2, 4).mask(1, 1),
       FLT_DEVIATION_MASK, 4, 2, 0, 3.4133333},
      {"a blank sign in a size field",
       SctBuilder(3, 2, 4).widthInUnitsSign(' '), FLT_DEVIATION_WIDTH_SIGN, 4,
       2, 0, 3.4133333},
      {"a size that begins in its sign byte",
       SctBuilder(3, 2, 4).widthInUnitsSign('8').widthInUnits("4.666667     "),
       FLT_DEVIATION_WIDTH_SIGN, 4, 2, 0, 84.666667},
      {"a count of twelve digits", SctBuilder(3, 2, 4).widthSign('0'),
       FLT_DEVIATION_PIXELS_SIGN, 4, 2, 0, 3.4133333},
      {"a count left in its field",
       SctBuilder(3, 2, 4).linesSign('2').linesText("           "),
       FLT_DEVIATION_LINES_SIGN, 4, 2, 0, 3.4133333},
      {"everything at once",
       SctBuilder(3, 2, 4).units(9).mask(0, 0).heightInUnitsSign(' ').linesSign(
           ' '),
       FLT_DEVIATION_UNITS | FLT_DEVIATION_MASK | FLT_DEVIATION_HEIGHT_SIGN |
           FLT_DEVIATION_LINES_SIGN,
       4, 2, 0, 3.4133333},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    EXPECT_EQ(plainProbe(item.file), FLT_ERR_INVALID_FORMAT);
    EXPECT_NE(probe(item.file, record(FLT_EXTENSION_VERSION_2)), FLT_SUCCESS)
        << "a strict probe of version 2 accepted it";
    nextCase();
    ASSERT_EQ(probe(item.file, record(FLT_EXTENSION_VERSION_2,
                                      FLT_PROBE_LENIENT)),
              FLT_SUCCESS);
    const FltInfoExtension& block = info_.extension;
    EXPECT_EQ(block.filledVersion, 2u);
    EXPECT_EQ(block.deviations, item.deviations);
    EXPECT_EQ(info_.width, item.width);
    EXPECT_EQ(info_.height, item.height);
    EXPECT_EQ(block.units, item.units);
    EXPECT_EQ(fltDoubleGet(block.widthInUnits), item.widthInUnits);
    EXPECT_EQ(block.refusedField, FLT_FIELD_NONE);
    EXPECT_EQ(block.unitsByte, item.file.header()[1024]);
    EXPECT_EQ(block.maskBytes[0], item.file.header()[1026]);
    EXPECT_EQ(block.maskBytes[1], item.file.header()[1027]);
    EXPECT_EQ(block.signBytes[0], item.file.header()[1056]);
    EXPECT_EQ(block.signBytes[3], item.file.header()[1042]);
    nextCase();
  }
}

// What no reading makes unambiguous stays refused, leniently too.
TEST_F(HeaderReadingTest, ALenientProbeStillRefusesWhatCannotBeRead) {
  struct Case {
    const char* reason;
    SctBuilder file;
    int32_t field;
  };
  const std::vector<Case> cases = {
      {"a wrong signature", SctBuilder().signature('X', 'T'),
       FLT_FIELD_SIGNATURE},
      {"a separation count of 2", SctBuilder().separationCount(2),
       FLT_FIELD_SEPARATION_COUNT},
      {"a count that does not parse", SctBuilder().linesText("abcdefghijk"),
       FLT_FIELD_LINES},
      {"a minus before a count", SctBuilder().widthSign('-'),
       FLT_FIELD_PIXELS_PER_LINE},
      {"a letter for a sign", SctBuilder().heightInUnitsSign('x'),
       FLT_FIELD_HEIGHT},
      {"a size of zero", SctBuilder().widthInUnits("0000000000000"),
       FLT_FIELD_WIDTH},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    EXPECT_EQ(probe(item.file, record(FLT_EXTENSION_VERSION_2,
                                      FLT_PROBE_LENIENT)),
              FLT_ERR_INVALID_FORMAT);
    EXPECT_EQ(info_.extension.refusedField, item.field);
    nextCase();
  }
}

// The loader asked to be lenient reads what the lenient probe accepted:
// the mask is the count's business, and a count whose sign byte is a digit
// is read from it.
TEST_F(HeaderReadingTest, ALenientLoadReadsWhatTheLenientProbeAccepted) {
  const SctBuilder badMask = SctBuilder(1, 2, 3).mask(0, 0);
  EXPECT_EQ(load(badMask, 0), FLT_ERR_FILE_READ);
  nextCase();
  ASSERT_EQ(load(badMask, FLT_LOAD_LENIENT), FLT_SUCCESS);
  ASSERT_EQ(host().rowCalls.size(), 2u);
  EXPECT_EQ(host().rowCalls[1].bytes,
            std::vector<uint8_t>({badMask.sample(1, 0, 0),
                                  badMask.sample(1, 0, 1),
                                  badMask.sample(1, 0, 2)}));
  nextCase();

  // "3" at byte 1068 and blanks behind it: a strict load reads the blanks
  // behind the sign byte as no number; a lenient one reads 3.
  const SctBuilder leftAligned =
      SctBuilder(1, 2, 3).widthSign('3').widthText("           ");
  EXPECT_EQ(load(leftAligned, 0), FLT_ERR_INVALID_FORMAT);
  nextCase();
  ASSERT_EQ(load(leftAligned, FLT_LOAD_LENIENT), FLT_SUCCESS);
  ASSERT_EQ(host().rowCalls.size(), 2u);
  EXPECT_EQ(host().rowCalls[0].bytes.size(), 3u);
}

}  // namespace
}  // namespace testhost
