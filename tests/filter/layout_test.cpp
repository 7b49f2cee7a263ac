// The line layout of a data area that is neither exactly the unpadded nor
// exactly the padded size: stray bytes behind unpadded or padded lines, or a
// file cut short. The loader and the probe decide it from the lines
// themselves, the same way; these files are made as archives hold them, and
// the rows must come out exactly.
#include <string.h>

#include <string>
#include <vector>

#include "filter/probe_fixture.h"
#include "testhost/sct_builder.h"

namespace testhost {
namespace {

// A deterministic byte from a position: what old files and noisy scans
// hold.
uint8_t noise(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t x = a * 0x9E3779B1u ^ b * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return static_cast<uint8_t>(x >> 8);
}

struct Picture {
  const char* name;
  SctBuilder::SampleFunction samples;
};

std::vector<Picture> pictures(int32_t lines) {
  return {
      {"noise",
       [](int32_t r, int p, int32_t c) {
         return noise(static_cast<uint32_t>(r), static_cast<uint32_t>(p),
                      static_cast<uint32_t>(c));
       }},
      {"horizontal gradient",
       [](int32_t, int p, int32_t c) {
         return static_cast<uint8_t>(c * 3 + p * 40 + 1);
       }},
      {"vertical gradient",
       [](int32_t r, int p, int32_t) {
         return static_cast<uint8_t>(r * 5 + p * 40);
       }},
      {"smooth photograph",
       [](int32_t r, int p, int32_t c) {
         return static_cast<uint8_t>((r * r / 7 + c * c / 5 + r * c / 3) / 4 +
                                     p * 30);
       }},
      {"white top third, then a gradient",
       [lines](int32_t r, int p, int32_t c) {
         return r < lines / 3 ? uint8_t{255}
                              : static_cast<uint8_t>(c * 7 + r * 2 + p * 50);
       }},
      {"a page of text: white, a few dark strokes",
       [](int32_t r, int, int32_t c) {
         return c % 9 < 2 && r / 5 % 2 == 0 ? uint8_t{20} : uint8_t{255};
       }},
      {"flat", [](int32_t, int, int32_t) { return uint8_t{200}; }},
  };
}

struct Shape {
  uint8_t separations;
  int32_t lines;
  int32_t width;
};

// How the file departs from an exact size.
struct Departure {
  const char* name;
  bool padded;         // the lines as written
  size_t trailing;     // stray bytes behind the lines
  double keptFraction;  // < 1: the data area cut to this part of itself
};

std::vector<Departure> departures() {
  return {
      {"unpadded, 1 stray byte", false, 1, 1},
      {"unpadded, 7 stray bytes", false, 7, 1},
      {"unpadded, a 2048-byte stale tail", false, 2048, 1},
      {"unpadded, cut to 60%", false, 0, 0.6},
      {"padded, 1 stray byte", true, 1, 1},
      {"padded, 2048 stray bytes", true, 2048, 1},
      {"padded, cut to 60%", true, 0, 0.6},
      {"padded, one byte missing", true, 0, -1},
  };
}

SctBuilder makeFile(const Shape& shape, const Picture& picture,
                    const Departure& departure) {
  SctBuilder file(shape.separations, shape.lines, shape.width);
  file.samples(picture.samples).padded(departure.padded).padByte(0);
  if (departure.trailing > 0) {
    std::vector<uint8_t> tail(departure.trailing);
    for (size_t i = 0; i < tail.size(); ++i) {
      tail[i] = noise(7, 7, static_cast<uint32_t>(i));
    }
    file.trailing(tail);
  }
  const size_t data = file.dataSize();
  if (departure.keptFraction < 0) {
    file.truncateTo(2048 + data - 1);
  } else if (departure.keptFraction < 1) {
    file.truncateTo(2048 + static_cast<size_t>(data * departure.keptFraction));
  }
  return file;
}

// The host row the loader must deliver for a row the file holds whole.
std::vector<uint8_t> hostRow(const SctBuilder& file, int32_t row) {
  std::vector<uint8_t> bytes;
  for (int32_t i = 0; i < file.pixelsPerLine(); ++i) {
    if (file.planeCount() == 1) {
      bytes.push_back(file.sample(row, 0, i));
    } else if (file.planeCount() == 3) {
      for (int plane : {2, 1, 0}) bytes.push_back(file.sample(row, plane, i));
    } else {
      // The converter's input: yellow, magenta, cyan, black inks.
      for (int plane : {2, 1, 0, 3}) {
        bytes.push_back(static_cast<uint8_t>(~file.sample(row, plane, i)));
      }
    }
  }
  return bytes;
}

// Every sample of the file holds one value: it reads alike both ways.
bool isFlat(const SctBuilder& file) {
  const uint8_t first = file.sample(0, 0, 0);
  for (int32_t row = 0; row < file.lineCount(); ++row) {
    for (int plane = 0; plane < file.planeCount(); ++plane) {
      for (int32_t column = 0; column < file.pixelsPerLine(); ++column) {
        if (file.sample(row, plane, column) != first) return false;
      }
    }
  }
  return true;
}

class LayoutTest : public ProbeTest {
 protected:
  int32_t load(const SctBuilder& file, const FltLoadExtension* extension) {
    return loadWith(file.bytes(), extension);
  }

  // The delivered rows against the file's own, up to the rows it holds.
  void expectRows(const SctBuilder& file, int32_t wholeRows) {
    const bool cmyk = file.planeCount() == 4;
    for (int32_t row = 0; row < wholeRows; ++row) {
      const std::vector<uint8_t>& delivered =
          cmyk ? host().converts.at(static_cast<size_t>(row)).sourceBytes
               : host().rowCalls.at(static_cast<size_t>(row)).bytes;
      ASSERT_EQ(delivered, hostRow(file, row)) << "row " << row;
    }
  }

  // The probe's report, version 2.
  FltInfoExtension probeReport(const SctBuilder& file, uint32_t flags = 0,
                               int32_t choice = FLT_LINES_DECIDE) {
    memset(&info_, 0, sizeof info_);
    info_.extension.tag = FLT_EXTENSION_TAG;
    info_.extension.version = FLT_EXTENSION_VERSION_2;
    info_.extension.probeFlags = flags;
    info_.extension.lineLayoutChoice = choice;
    EXPECT_EQ(probeInto(file.bytes()), FLT_SUCCESS);
    EXPECT_EQ(info_.extension.filledVersion, 2u);
    EXPECT_EQ(host().position(handle_), 1056);
    return info_.extension;
  }
};

// Every picture in every shape and every departure: the rows the file holds
// whole come out exactly, and the probe names the layout the loader read.
// Only a flat picture cut short cannot tell its lines apart; it is taken as
// padded lines cut short, which gives the same samples.
TEST_F(LayoutTest, TheLinesAsWrittenComeBack) {
  const std::vector<Shape> shapes = {
      {1, 40, 64}, {1, 30, 63}, {3, 40, 64}, {3, 24, 33},
      {4, 20, 18}, {1, 50, 1},  {3, 50, 1},  {1, 40, 2},
      {3, 6, 3001},
  };
  for (const Shape& shape : shapes) {
    for (const Picture& picture : pictures(shape.lines)) {
      for (const Departure& departure : departures()) {
        const SctBuilder file = makeFile(shape, picture, departure);
        SCOPED_TRACE(std::to_string(shape.separations) + " x " +
                     std::to_string(shape.lines) + " x " +
                     std::to_string(shape.width) + ", " + picture.name + ", " +
                     departure.name);
        const bool cut = departure.keptFraction < 1;
        const bool flat = isFlat(file);
        const int32_t expected = departure.padded || (flat && cut)
                                     ? FLT_LINES_PADDED
                                     : FLT_LINES_UNPADDED;
        const FltInfoExtension report = probeReport(file);
        EXPECT_EQ(report.lineLayout, expected)
            << "reason " << report.layoutReason << ", pads "
            << report.padEvidence << ", differences "
            << fltUInt64Get(report.unpaddedDifference) << " / "
            << fltUInt64Get(report.paddedDifference) << " over "
            << report.comparedSamples;
        EXPECT_EQ(report.layout,
                  cut ? FLT_DATA_SHORT : FLT_DATA_TRAILING);
        nextCase();

        ASSERT_EQ(load(file, nullptr), FLT_SUCCESS);
        const size_t planeLine =
            static_cast<size_t>(shape.width) + (departure.padded ? 1 : 0);
        const size_t held = file.bytes().size() - 2048;
        const int32_t wholeRows = static_cast<int32_t>(
            std::min<size_t>(static_cast<size_t>(shape.lines),
                             held / (planeLine * shape.separations)));
        if (!(flat && cut && !departure.padded)) {
          expectRows(file, wholeRows);
        }
        nextCase();
      }
    }
  }
}

// A stale tail of several megabytes behind a small picture: the test reads
// a bounded part of the file, and the lines are unpadded.
TEST_F(LayoutTest, AStaleTailOfMegabytesCostsABoundedRead) {
  SctBuilder file(3, 40, 64);
  std::vector<uint8_t> tail(3 << 20);
  for (size_t i = 0; i < tail.size(); ++i) {
    tail[i] = noise(1, 2, static_cast<uint32_t>(i));
  }
  file.samples(pictures(40)[3].samples).trailing(tail);
  const FltInfoExtension report = probeReport(file);
  EXPECT_EQ(report.lineLayout, FLT_LINES_UNPADDED);
  EXPECT_EQ(report.layout, FLT_DATA_TRAILING);
  EXPECT_EQ(fltUInt64Get(report.trailingBytes), tail.size());
  nextCase();
  ASSERT_EQ(load(file, nullptr), FLT_SUCCESS);
  expectRows(file, 40);
  int64_t bytesRead = 0;
  for (const Event& read : host().events(Op::Read)) bytesRead += read.byteCount;
  EXPECT_LT(bytesRead, 2048 + 64 * 1024 + 40 * 3 * 64 + 64 * 1024);
  EXPECT_LT(host().log().size(), 5000u);
}

// What the report says for each kind of evidence.
TEST_F(LayoutTest, TheReportGivesTheEvidence) {
  struct Case {
    const char* reason;
    SctBuilder file;
    int32_t lineLayout;
    int32_t layoutReason;
    int32_t padEvidence;
    int32_t padValue;
  };
  const auto noisy = pictures(40)[0].samples;
  const auto smooth = pictures(40)[3].samples;
  const auto flat = pictures(40)[6].samples;
  const std::vector<Case> cases = {
      {"exact unpadded", SctBuilder(3, 40, 64), FLT_LINES_UNPADDED,
       FLT_LAYOUT_EXACT_SIZE, FLT_PADS_NOT_SEEN, -1},
      {"exact padded", SctBuilder(3, 40, 63).padded(), FLT_LINES_PADDED,
       FLT_LAYOUT_EXACT_SIZE, FLT_PADS_NOT_SEEN, -1},
      {"a smooth picture with a tail", SctBuilder(1, 40, 64).samples(smooth)
                                           .trailing(std::vector<uint8_t>(99)),
       FLT_LINES_UNPADDED, FLT_LAYOUT_PAD_BYTES, FLT_PADS_VARY, -1},
      {"noise, padded with zeros, a tail",
       SctBuilder(1, 40, 64).samples(noisy).padded().padByte(0).trailing({1}),
       FLT_LINES_PADDED, FLT_LAYOUT_PAD_BYTES, FLT_PADS_CONSTANT, 0},
      {"noise, unpadded, a tail",
       SctBuilder(1, 40, 64).samples(noisy).trailing({1}), FLT_LINES_UNPADDED,
       FLT_LAYOUT_PAD_BYTES, FLT_PADS_VARY, -1},
      {"flat, unpadded, a tail",
       SctBuilder(1, 40, 64).samples(flat).trailing({1}), FLT_LINES_UNPADDED,
       FLT_LAYOUT_SIZE, FLT_PADS_FLAT, 200},
      {"flat, unpadded, cut short",
       SctBuilder(1, 40, 64).samples(flat).truncateTo(2048 + 1000),
       FLT_LINES_PADDED, FLT_LAYOUT_SIZE, FLT_PADS_FLAT, 200},
      {"one line: nothing to compare",
       SctBuilder(3, 1, 64).samples(smooth).trailing({1}), FLT_LINES_UNPADDED,
       FLT_LAYOUT_SIZE, FLT_PADS_NOT_SEEN, -1},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    const FltInfoExtension report = probeReport(item.file);
    EXPECT_EQ(report.lineLayout, item.lineLayout);
    EXPECT_EQ(report.layoutReason, item.layoutReason);
    EXPECT_EQ(report.padEvidence, item.padEvidence);
    EXPECT_EQ(report.padValue, item.padValue);
    EXPECT_EQ(report.comparedSamples == 0,
              item.padEvidence == FLT_PADS_NOT_SEEN);
    nextCase();
  }
}

// A host's choice overrides the decision, in the load and in the report,
// and takes no layout test.
TEST_F(LayoutTest, TheHostCanChooseTheLines) {
  const SctBuilder file = SctBuilder(1, 4, 3).trailing({1, 2});
  for (int32_t choice : {FLT_LINES_UNPADDED, FLT_LINES_PADDED}) {
    SCOPED_TRACE(choice);
    const FltInfoExtension report =
        probeReport(file, 0, choice);
    EXPECT_EQ(report.lineLayout, choice);
    EXPECT_EQ(report.layoutReason, FLT_LAYOUT_HOST);
    EXPECT_EQ(report.layout, choice == FLT_LINES_UNPADDED ? FLT_DATA_TRAILING
                                                          : FLT_DATA_SHORT);
    nextCase();
    FltLoadExtension extension = {FLT_EXTENSION_TAG, FLT_EXTENSION_VERSION_2,
                                  0, choice};
    ASSERT_EQ(load(file, &extension), FLT_SUCCESS);
    for (const Event& read : host().events(Op::Read)) {
      if (read.position >= 2048) {
        EXPECT_EQ(read.byteCount, choice == FLT_LINES_UNPADDED ? 3 : 4);
      }
    }
    nextCase();
  }
  // A block of version 1, or none, leaves the decision to the module.
  for (uint32_t version : {0u, 1u}) {
    FltLoadExtension extension = {FLT_EXTENSION_TAG, version, 0,
                                  FLT_LINES_PADDED};
    ASSERT_EQ(load(file, &extension), FLT_SUCCESS);
    EXPECT_EQ(host().rowCalls.at(1).bytes, hostRow(file, 1));
    nextCase();
  }
}

}  // namespace
}  // namespace testhost
