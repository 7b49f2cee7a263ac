// fltInfo with the record extension: without the tag nothing changes, byte
// for byte and call for call; with it the block behind the tag describes the
// whole header and the data area as the loader will read it.
#include <string.h>

#include <string>
#include <vector>

#include "filter/probe_fixture.h"
#include "testhost/sct_builder.h"

namespace testhost {
namespace {

// Runs the probe over built files and checks three things it leaves behind: the record, the host's
// call log and the file position. A case fills a record with a known byte pattern, `probe` copies
// it into `info_` and runs the module on it, and the test then reads `info_` and `host()`. A plain
// run on the same file often serves as the baseline for a tagged one. Results have to be taken
// before `nextCase()`, because each new probe overwrites `info_` and the next case is compared
// against a fresh log.
constexpr uint8_t kUntouched = 0xCC;
// Differs both from the fill pattern and from the versions 1 and 2 that the module reports here,
// so a `filledVersion` that was never written is told apart from a written one.
constexpr uint32_t kHostsFilledVersion = 0x5EED;

class InfoExtensionTest : public ProbeTest {
 protected:
  // A record as a host that knows nothing of the extension leaves it.
  static FltFileInfo plainRecord() {
    FltFileInfo record;
    // Sets each byte, not just named fields, because later checks run `memcmp` over the whole
    // record. A stray write shows up unless it happens to write 0xCC itself.
    memset(&record, kUntouched, sizeof record);
    return record;
  }
  // A record that asks for the block.
  static FltFileInfo taggedRecord(uint32_t version = FLT_EXTENSION_VERSION_1) {
    FltFileInfo record = plainRecord();
    record.extension.tag = FLT_EXTENSION_TAG;
    record.extension.version = version;
    // Replaces the pattern with a value of the host's own, which a failed version-1 probe must
    // leave in place and a successful one must replace.
    record.extension.filledVersion = kHostsFilledVersion;
    return record;
  }

  int32_t probe(const std::vector<uint8_t>& bytes, const FltFileInfo& record) {
    // The record is input and output at once: the module reads tag and version from it and writes
    // its answer into it, so it must be in place before `probeInto` runs.
    info_ = record;
    return probeInto(bytes);
  }
  int32_t probe(const SctBuilder& file, const FltFileInfo& record) {
    return probe(file.bytes(), record);
  }
};

// The record apart from the seven fields a successful probe writes.
bool sameBesidesTheSevenFields(FltFileInfo a, FltFileInfo b) {
  // Both records came in by value, so clearing the seven fields changes copies only. With these
  // equal on both sides, the `memcmp` below sees just the bytes the plain probe must not touch,
  // extension block and reserved ranges included.
  for (FltFileInfo* record : {&a, &b}) {
    record->format = 0;
    record->width = 0;
    record->height = 0;
    record->bitsPerPixel = 0;
    record->imageBytes = fltUInt64Make(0);
    record->xResolution = 0;
    record->yResolution = 0;
  }
  return memcmp(&a, &b, sizeof a) == 0;
}

bool sameSevenFields(const FltFileInfo& a, const FltFileInfo& b) {
  // Goes field by field instead of using `memcmp`, since the rest of the two records may rightly
  // differ: each keeps the bytes its own host started with.
  return a.format == b.format && a.width == b.width && a.height == b.height &&
         a.bitsPerPixel == b.bitsPerPixel &&
         fltUInt64Get(a.imageBytes) == fltUInt64Get(b.imageBytes) &&
         a.xResolution == b.xResolution && a.yResolution == b.yResolution;
}

// Files that pass and files that fail at several steps.
std::vector<std::pair<const char*, SctBuilder>> probedFiles() {
  // The first three pass, even the one cut at 1500, because the fields the probe needs end before
  // byte 1080. The others fail at the signature, in the line count and at the zero width, so both
  // outcomes and an early and a late failure are covered.
  return {
      {"RGB, unpadded", SctBuilder(3, 2, 4)},
      {"gray, padded", SctBuilder(1, 3, 5).padded()},
      {"CMYK cut inside its header", SctBuilder(4, 2, 2).truncateTo(1500)},
      {"signature refused", SctBuilder(3, 2, 2).signature('C', 'X')},
      {"ends inside lines", SctBuilder(3, 2, 2).truncateTo(1060)},
      {"size of zero", SctBuilder(3, 2, 2).widthInUnits("0")},
  };
}

// Without the tag, or with the tag and a version the module does not know
// as its own, the probe is the plain one: the same calls, the same seven
// fields, and not a byte of the range behind offset 8 written.
TEST_F(InfoExtensionTest, WithoutTheTagNothingChanges) {
  struct Marker {
    const char* reason;
    FltFileInfo record;
  };
  FltFileInfo versionZero = taggedRecord(0);
  FltFileInfo tagOffByOne = taggedRecord();
  // Near misses must not count: the module has to match the whole tag, or a host's leftover bytes
  // could make it write a block nobody asked for.
  tagOffByOne.extension.tag = FLT_EXTENSION_TAG + 1;
  FltFileInfo tagSwapped = taggedRecord();
  tagSwapped.extension.tag = 0x53435458u;  // "XTCS"
  // Complements the 0xCC record: a stray zero byte is invisible here but shows over 0xCC, and a
  // stray 0xCC the other way round.
  FltFileInfo zeros;
  memset(&zeros, 0, sizeof zeros);
  const std::vector<Marker> markers = {
      {"a record of 0xCC", plainRecord()},      {"a record of zeros", zeros},
      {"the tag with version 0", versionZero},  {"a tag one off", tagOffByOne},
      {"the tag's bytes reversed", tagSwapped},
  };
  for (const auto& [fileReason, file] : probedFiles()) {
    // The baseline for this file. Result, record, calls and position are all taken before
    // `nextCase()`, then each marker must reproduce them.
    const int32_t plainResult = probe(file, plainRecord());
    const FltFileInfo plainInfo = info_;
    const std::vector<CallShape> plainCalls = callShapes(host().log());
    const int64_t plainPosition = host().position(handle_);
    nextCase();
    for (const Marker& marker : markers) {
      SCOPED_TRACE(std::string(fileReason) + ", " + marker.reason);
      EXPECT_EQ(probe(file, marker.record), plainResult);
      EXPECT_EQ(callShapes(host().log()), plainCalls) << host().logText();
      EXPECT_EQ(host().position(handle_), plainPosition);
      EXPECT_TRUE(sameBesidesTheSevenFields(info_, marker.record))
          << "the probe wrote outside its fields";
      // Compared on success only. After a failure the unwritten fields still hold the marker's own
      // start bytes, which differ between a record of zeros and one of 0xCC.
      if (plainResult == FLT_SUCCESS) {
        EXPECT_TRUE(sameSevenFields(info_, plainInfo));
      }
      nextCase();
    }
  }
}

// With the tag, after the plain probe's eighteen calls: the name field read
// and the length measured, the position back at 1056.
TEST_F(InfoExtensionTest, TheTagAddsTheNameAndTheMeasureAtTheEnd) {
  const SctBuilder file = SctBuilder(3, 2, 4);
  ASSERT_EQ(probe(file, plainRecord()), FLT_SUCCESS);
  // Starts from the calls of a real plain run, so the test pins only what the tag adds and where:
  // at the end, after everything the plain probe does.
  std::vector<CallShape> expected = callShapes(host().log());
  nextCase();
  const int64_t length = static_cast<int64_t>(file.bytes().size());
  // A seek by 0 from the current position asks where the file stands; the last seek uses that
  // answer, 1056, to go back.
  expected.push_back({Op::Seek, 1056, 0, HOST_SEEK_CURRENT, 0, 0, 1056});
  expected.push_back({Op::Seek, 1056, 0, HOST_SEEK_SET, 0, 0, 0});
  expected.push_back({Op::Read, 0, 0, 0, 80, 0, 80});
  // A seek by 0 from the end answers the file's length, here 2048 header bytes and 24 of data:
  // 2072.
  expected.push_back({Op::Seek, 80, 0, HOST_SEEK_END, 0, 0, length});
  expected.push_back({Op::Seek, length, 1056, HOST_SEEK_SET, 0, 0, 1056});
  ASSERT_EQ(probe(file, taggedRecord()), FLT_SUCCESS);
  EXPECT_EQ(callShapes(host().log()), expected) << host().logText();
  EXPECT_EQ(host().position(handle_), 1056);
  EXPECT_EQ(info_.extension.filledVersion, 1u);
}

// A failed probe writes nothing of the block: filledVersion keeps the
// host's value, and no call is added.
TEST_F(InfoExtensionTest, AFailedProbeLeavesTheBlockAlone) {
  for (const auto& [reason, file] : probedFiles()) {
    // Files that pass have nothing to show here; they are skipped, but still need `nextCase()`
    // before the next probe.
    if (probe(file, plainRecord()) == FLT_SUCCESS) {
      nextCase();
      continue;
    }
    const std::vector<CallShape> plainCalls = callShapes(host().log());
    nextCase();
    SCOPED_TRACE(reason);
    // Version 1 matters: a version-2 block does get `filledVersion` and the refusal written when
    // the header is refused.
    const FltFileInfo record = taggedRecord();
    EXPECT_NE(probe(file, record), FLT_SUCCESS);
    EXPECT_EQ(callShapes(host().log()), plainCalls);
    FltFileInfo expected = record;
    // The probe may set this field before it fails, so its value is taken over from the result and
    // left unchecked. Every other byte must still be the host's.
    expected.bitsPerPixel = info_.bitsPerPixel;  // the one early field
    EXPECT_EQ(memcmp(&expected, &info_, sizeof info_), 0);
    nextCase();
  }
}

// A version above the module's own gets the block of the latest version it
// knows, and nothing past it.
TEST_F(InfoExtensionTest, ALaterVersionGetsTheBlockOfTheLatestKnown) {
  const FltFileInfo record = taggedRecord(7);
  ASSERT_EQ(probe(SctBuilder(1, 2, 2), record), FLT_SUCCESS);
  EXPECT_EQ(info_.extension.tag, FLT_EXTENSION_TAG);
  // The requested version stays as the host wrote it; only `filledVersion` tells the host which
  // fields it may rely on.
  EXPECT_EQ(info_.extension.version, 7u);
  EXPECT_EQ(info_.extension.filledVersion, 2u);
  EXPECT_EQ(info_.extension.lineLayout, FLT_LINES_UNPADDED);
  EXPECT_EQ(info_.extension.separations, 1);
  EXPECT_EQ(memcmp(info_.hostReserved1, record.hostReserved1,
                   sizeof record.hostReserved1),
            0)
      << "the probe wrote past the block";
}

// --- The data area
// ------------------------------------------------------------

struct DataCase {
  const char* reason;
  SctBuilder file;
  // Separations × lines × width: 3 × 2 × 4 = 24 for the small RGB file.
  uint64_t unpadded;
  // Separations × lines × (width + 1): 3 × 2 × 5 = 30. The extra byte is added for odd and even
  // widths alike, and a width of 0 still gives 3 × 2 × 1 = 6.
  uint64_t padded;
  // File length less the 2048 header bytes. Signed, because a file can end inside its header: 1500
  // − 2048 = −548.
  int64_t dataBytes;
  // An exact match with either size gives unpadded or padded. Less than the unpadded size is
  // short; anything else, including a length between the two sizes, is trailing.
  int32_t layout;
  int32_t firstBlackRow;
  // Counted from the padded size once the data exceeds it, 35 − 30 = 5, otherwise from the
  // unpadded one, 26 − 24 = 2. With a width of 0 the count starts at 0, giving 24 and not 18.
  uint64_t trailing;
  // Measured against the padded size, 72 − 24 = 48, and only for short data: an unpadded file of
  // 24 bytes misses nothing, although its padded size is 30.
  uint64_t missing;
};

TEST_F(InfoExtensionTest, MeasuresTheDataAreaAgainstTheHeader) {
  // Two rows rest on 32-bit limits. Eleven nines keep their low 32 bits, 1215752191 lines, hence ×
  // 12 = 14589026292 and × 15 = 18236282865. The largest CMYK image pads to 4 × 2147483647 ×
  // 2147483648, which stays 8589934592 below 2^64.
  const std::vector<DataCase> cases = {
      {"gray, unpadded", SctBuilder(1, 2, 3), 6, 8, 6, FLT_DATA_UNPADDED, -1, 0,
       0},
      {"gray, padded", SctBuilder(1, 2, 3).padded(), 6, 8, 8, FLT_DATA_PADDED,
       -1, 0, 0},
      {"gray, one byte past unpadded: unpadded, one trailing byte",
       SctBuilder(1, 2, 3).trailing({9}), 6, 8, 7, FLT_DATA_TRAILING, -1, 1,
       0},
      {"RGB, unpadded", SctBuilder(3, 2, 4), 24, 30, 24, FLT_DATA_UNPADDED, -1,
       0, 0},
      {"RGB, unpadded and two stray bytes",
       SctBuilder(3, 2, 4).trailing({1, 2}), 24, 30, 26, FLT_DATA_TRAILING, -1,
       2, 0},
      {"RGB, padded and five trailing bytes",
       SctBuilder(3, 2, 4).padded().trailing({1, 2, 3, 4, 5}), 24, 30, 35,
       FLT_DATA_TRAILING, -1, 5, 0},
      {"RGB, unpadded data of the padded size is padded",
       SctBuilder(3, 2, 4).trailing({1, 2, 3, 4, 5, 6}), 24, 30, 30,
       FLT_DATA_PADDED, -1, 0, 0},
      {"CMYK, padded, one line of three",
       SctBuilder(4, 3, 5).padded().dataLines(1), 60, 72, 24, FLT_DATA_SHORT, 1,
       0, 48},
      {"CMYK, cut inside the first line",
       SctBuilder(4, 3, 5).padded().truncateTo(2048 + 10), 60, 72, 10,
       FLT_DATA_SHORT, 0, 0, 62},
      {"CMYK, no data area", SctBuilder(4, 3, 5).dataLines(0), 60, 72, 0,
       FLT_DATA_SHORT, 0, 0, 72},
      {"cut inside the header: the header's bytes are missing too",
       SctBuilder(3, 2, 4).truncateTo(1500), 24, 30, -548, FLT_DATA_SHORT, 0, 0,
       30 + 548},
      {"no lines, no data", SctBuilder(3, 0, 4), 0, 0, 0, FLT_DATA_UNPADDED, -1,
       0, 0},
      {"no lines, seven bytes",
       SctBuilder(3, 0, 4).trailing({1, 2, 3, 4, 5, 6, 7}), 0, 0, 7,
       FLT_DATA_TRAILING, -1, 7, 0},
      {"no lines, cut inside the header", SctBuilder(1, 0, 4).truncateTo(2000),
       0, 0, -48, FLT_DATA_SHORT, 0, 0, 48},
      {"negative lines count as none",
       SctBuilder(3, 2, 4).linesText("-0000000005"), 0, 0, 24,
       FLT_DATA_TRAILING, -1, 24, 0},
      {"width 0: nothing to compare, so more than no bytes is unpadded",
       SctBuilder(3, 2, 4).widthText("00000000000"), 0, 6, 24,
       FLT_DATA_TRAILING, -1, 24, 0},
      {"negative width counts as 0",
       SctBuilder(3, 2, 4).widthText("-0000000001"), 0, 6, 24,
       FLT_DATA_TRAILING, -1, 24, 0},
      {"the largest width, 24 bytes of data",
       SctBuilder(3, 2, 4).widthText("02147483647"), 12884901882ull,
       12884901888ull, 24, FLT_DATA_SHORT, 0, 0, 12884901864ull},
      {"eleven nines of lines", SctBuilder(3, 2, 4).linesText("99999999999"),
       14589026292ull, 18236282865ull, 24, FLT_DATA_SHORT, 1, 0,
       18236282865ull - 24},
      {"the largest CMYK image still fits 64 bits",
       SctBuilder(4, 2, 4).linesText("02147483647").widthText("02147483647"),
       18446744056529682436ull, 18446744065119617024ull, 32, FLT_DATA_SHORT, 0,
       0, 18446744065119617024ull - 32},
  };
  for (const DataCase& item : cases) {
    SCOPED_TRACE(item.reason);
    ASSERT_EQ(probe(item.file, taggedRecord()), FLT_SUCCESS);
    const FltInfoExtension& block = info_.extension;
    EXPECT_EQ(block.filledVersion, 1u);
    EXPECT_EQ(fltUInt64Get(block.unpaddedDataBytes), item.unpadded);
    EXPECT_EQ(fltUInt64Get(block.paddedDataBytes), item.padded);
    // The block carries this as an unsigned 64-bit value; the cast brings back the negative count
    // of a file cut inside its header.
    EXPECT_EQ(static_cast<int64_t>(fltUInt64Get(block.dataBytes)),
              item.dataBytes);
    EXPECT_EQ(block.layout, item.layout);
    EXPECT_EQ(block.firstBlackRow, item.firstBlackRow);
    EXPECT_EQ(fltUInt64Get(block.trailingBytes), item.trailing);
    EXPECT_EQ(fltUInt64Get(block.missingBytes), item.missing);
    EXPECT_EQ(host().position(handle_), 1056);
    nextCase();
  }
}

// The length is measured as the loader measures it: a seek to the end that
// answers 0x7FFFFFFF is checked by stepping back one byte; 0, or 0x7FFFFFFF
// again, is no length, reported as such. The probe itself still succeeds.
TEST_F(InfoExtensionTest, MeasuresTheLengthAsTheLoaderDoes) {
  const SctBuilder file = SctBuilder(3, 2, 4);
  const int64_t length = static_cast<int64_t>(file.bytes().size());

  // Only the reported answer changes: the file really stands at its end, which is why the step
  // back below starts from the true length.
  host().seekToEndReports(0x7FFFFFFF);
  ASSERT_EQ(probe(file, taggedRecord()), FLT_SUCCESS);
  EXPECT_EQ(info_.extension.layout, FLT_DATA_UNPADDED);
  EXPECT_EQ(fltUInt64Get(info_.extension.dataBytes), 24u);
  const std::vector<CallShape> calls = callShapes(host().log());
  // Eight calls after the plain eighteen instead of the usual five: the check adds a step back, a
  // one-byte read and a question for the position, whose answer is the real length.
  ASSERT_EQ(calls.size(), 18u + 8u) << host().logText();
  const std::vector<CallShape> expected = {
      {Op::Seek, 1056, 0, HOST_SEEK_CURRENT, 0, 0, 1056},
      {Op::Seek, 1056, 0, HOST_SEEK_SET, 0, 0, 0},
      {Op::Read, 0, 0, 0, 80, 0, 80},
      {Op::Seek, 80, 0, HOST_SEEK_END, 0, 0, 0x7FFFFFFF},
      {Op::Seek, length, -1, HOST_SEEK_CURRENT, 0, 0, length - 1},
      {Op::Read, length - 1, 0, 0, 1, 0, 1},
      {Op::Seek, length, 0, HOST_SEEK_CURRENT, 0, 0, length},
      {Op::Seek, length, 1056, HOST_SEEK_SET, 0, 0, 1056},
  };
  EXPECT_EQ(std::vector<CallShape>(calls.begin() + 18, calls.end()), expected)
      << host().logText();
  EXPECT_EQ(host().position(handle_), 1056);
  nextCase();

  struct Case {
    const char* reason;
    std::vector<SeekFault> faults;
  };
  // Each case spoils a different step of the sequence above: the seek to the end, the final
  // question for the position, or the step back itself.
  const std::vector<Case> unmeasured = {
      {"the end reported as 0", {{0, HOST_SEEK_END, false, 0, 0, 0, 0}}},
      {"0x7FFFFFFF, and again after the step back",
       {{0, HOST_SEEK_END, false, 0, 0, 0x7FFFFFFF, 0},
        {0, HOST_SEEK_CURRENT, true, 0, 2, 0x7FFFFFFF, 0}}},
      {"the step back lands on 0",
       {{0, HOST_SEEK_END, false, 0, 0, 0x7FFFFFFF, 0},
        {0, HOST_SEEK_CURRENT, true, -1, 0, 0, 0}}},
  };
  for (const Case& item : unmeasured) {
    SCOPED_TRACE(item.reason);
    for (const SeekFault& fault : item.faults) host().addSeekFault(fault);
    ASSERT_EQ(probe(file, taggedRecord()), FLT_SUCCESS);
    EXPECT_EQ(info_.width, 4);
    EXPECT_EQ(info_.extension.filledVersion, 1u);
    // This value is what tells an unknown length from an empty data area: `dataBytes` is 0 in
    // both, but an empty area that matches the header reports `FLT_DATA_UNPADDED`.
    EXPECT_EQ(info_.extension.layout, FLT_DATA_UNMEASURED);
    EXPECT_EQ(fltUInt64Get(info_.extension.dataBytes), 0u);
    // Still filled in, since the expected sizes come from the header alone and need no file
    // length.
    EXPECT_EQ(fltUInt64Get(info_.extension.unpaddedDataBytes), 24u);
    // Without a length nothing may be called short, so no black row and no missing bytes are
    // reported.
    EXPECT_EQ(info_.extension.firstBlackRow, -1);
    EXPECT_EQ(fltUInt64Get(info_.extension.missingBytes), 0u);
    EXPECT_EQ(host().position(handle_), 1056);
    nextCase();
  }
}

// --- The header's own fields ----------------------------------------------

TEST_F(InfoExtensionTest, ReportsColourModelUnitsMaskAndSizes) {
  struct Case {
    const char* reason;
    SctBuilder file;
    int32_t separations;
    int32_t units;
    // The mask is reported as a number from 0 to 255, so a stored 255 must not come back as −1.
    int32_t mask;
    double widthInUnits;
    double heightInUnits;
    // Units of 0 are millimetres and are divided by 25.4; units of 1 are inches and pass through,
    // so 4.0 stays 4.0.
    double widthInches;
    double heightInches;
  };
  // Negative sizes are accepted and keep their sign, −25.4 mm giving −1.0 inch, whereas a size of
  // zero is refused.
  const std::vector<Case> cases = {
      {"gray in millimetres", SctBuilder(1, 2, 2).mask(0, 8), 1, 0, 8,
       3.4133333, 2.6666666, 3.4133333 / 25.4, 2.6666666 / 25.4},
      {"RGB in inches",
       SctBuilder(3, 2, 2).units(1).widthInUnits("4.0").heightInUnits(".3E+01"),
       3, 1, 7, 4.0, 3.0, 4.0, 3.0},
      {"CMYK, mask 15", SctBuilder(4, 2, 2).mask(0, 15).units(1), 4, 1, 15,
       3.4133333, 2.6666666, 3.4133333, 2.6666666},
      {"a mask of 255", SctBuilder(3, 2, 2).mask(0, 255), 3, 0, 255, 3.4133333,
       2.6666666, 3.4133333 / 25.4, 2.6666666 / 25.4},
      {"negative sizes as converted",
       SctBuilder(1, 2, 2).widthInUnits("-2.54").heightInUnits("-25.4"), 1, 0,
       7, -2.54, -25.4, -2.54 / 25.4, -1.0},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    ASSERT_EQ(probe(item.file, taggedRecord()), FLT_SUCCESS);
    const FltInfoExtension& block = info_.extension;
    EXPECT_EQ(block.separations, item.separations);
    EXPECT_EQ(block.units, item.units);
    EXPECT_EQ(block.separationMask, item.mask);
    EXPECT_EQ(fltDoubleGet(block.widthInUnits), item.widthInUnits);
    EXPECT_EQ(fltDoubleGet(block.heightInUnits), item.heightInUnits);
    // Exact equality on doubles: the module has to do the same single division as the table.
    // Multiplying by a rounded reciprocal could differ in the last bit.
    EXPECT_EQ(fltDoubleGet(block.widthInches), item.widthInches);
    EXPECT_EQ(fltDoubleGet(block.heightInches), item.heightInches);
    nextCase();
  }
}

// The name field up to its first 0x00, at most 80 bytes; the rest of the
// block's name is 0x00.
TEST_F(InfoExtensionTest, ReportsTheNameAsStored) {
  struct Case {
    const char* reason;
    std::vector<uint8_t> field;  // the 80 bytes at offset 0
    std::string name;
  };
  // Builds the whole 80-byte field from a start and a fill byte. The start must not be longer than
  // 80 bytes, or the copy would run past the vector.
  auto field = [](std::string_view start, uint8_t fill) {
    std::vector<uint8_t> bytes(80, fill);
    memcpy(bytes.data(), start.data(), start.size());
    return bytes;
  };
  // Starts with an embedded 0x00 are built as `std::string` with an explicit length, as a bare
  // literal would end at that byte and the case would lose what follows it.
  const std::vector<Case> cases = {
      {"the writer's form", field(std::string("photo.sct\0", 10), ' '),
       "photo.sct"},
      {"empty", field("", 0), ""},
      {"80 bytes, no 0x00", field("", 'n'), std::string(80, 'n')},
      {"79 bytes, then 0x00", field(std::string(79, 'm'), 0),
       std::string(79, 'm')},
      {"bytes after the 0x00 are not the name",
       field(std::string("ab\0cd", 5), 'x'), "ab"},
      {"any byte but 0x00", field("\x01\xFF\x7F", 0), "\x01\xFF\x7F"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    std::vector<uint8_t> bytes = SctBuilder(3, 2, 2).bytes();
    // Laid straight over the file's first 80 bytes, so that the field holds exactly the bytes of
    // the case, terminator and fill included.
    memcpy(bytes.data(), item.field.data(), 80);
    ASSERT_EQ(probe(bytes, taggedRecord()), FLT_SUCCESS);
    const FltInfoExtension& block = info_.extension;
    // An assertion that stops the test, because the next line reads `nameLength` bytes from the
    // block.
    ASSERT_EQ(block.nameLength, item.name.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.name),
                          block.nameLength),
              item.name);
    // The record started as 0xCC, so a zero here proves that the probe cleared the rest itself,
    // and that neither fill nor bytes after the terminator leaked in.
    for (size_t i = item.name.size(); i < sizeof block.name; ++i) {
      EXPECT_EQ(block.name[i], 0) << "name byte " << i;
    }
    nextCase();
  }
}

// A name read that the host cuts short gives the bytes it delivered.
TEST_F(InfoExtensionTest, ANameReadCutShortGivesWhatArrived) {
  host().cutRead(13, 4);  // the twelve header reads, then the name
  std::vector<uint8_t> bytes = SctBuilder(3, 2, 2).name("picture").bytes();
  ASSERT_EQ(probe(bytes, taggedRecord()), FLT_SUCCESS);
  EXPECT_EQ(info_.extension.nameLength, 4u);
  // Five bytes are compared: the four delivered and the 0x00 that must follow them.
  EXPECT_EQ(memcmp(info_.extension.name, "pict\0", 5), 0);
  // The short read does not upset the measuring after it, which seeks from the end and not from
  // where the read stopped.
  EXPECT_EQ(info_.extension.layout, FLT_DATA_UNPADDED);
}

}  // namespace
}  // namespace testhost
