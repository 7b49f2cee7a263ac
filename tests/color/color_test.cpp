// Tests of the host colour library through its boundary functions, plus the
// one piece of arithmetic its speed rests on.
#include <stdint.h>
#include <string.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/color.h"
#include "host/color/ink.h"
#include "tests/color/color_test_support.h"

namespace {

using color_test::Converter;
using color_test::expectedLight;
using color_test::LoaderParams;

// A value no converter handle can have, to see that a failing clrCreate
// leaves the caller's variable alone.
ClrConverter untouchedHandle() {
  // The address is made from a number and is just compared, not followed. Every call returns the
  // same value, so a test can set a handle to it and later check that it is unchanged.
  static ClrConverterObject* const marker =
      reinterpret_cast<ClrConverterObject*>(uintptr_t{0x7E57});
  return marker;
}

// ---------------------------------------------------------------------------
// The shortcut for dividing by 255.

TEST(InkArithmetic, DivisionShortcutIsExactForEveryProductOfTwoInkAmounts) {
  // Adding 127 before the whole division rounds to the nearest value: 127 gives 254 / 255 = 0 and
  // 128 gives 255 / 255 = 1. No product lies exactly halfway, because 255 is odd. The range is
  // small enough to try each product instead of a sample.
  for (uint32_t product = 0; product <= host_color::kLargestProduct;
       ++product) {
    ASSERT_EQ(host_color::divideBy255Rounded(product), (product + 127) / 255)
        << "product " << product;
  }
}

// ---------------------------------------------------------------------------
// The conversion.

// Every (ink, black) pair reaches every channel: row k holds black k and, in
// pixel v, yellow v, magenta v + 85 and cyan v + 170 (mod 256), so a channel
// that took its value from the wrong ink is caught as well as a wrong value.
TEST(Conversion, EveryInkAndBlackPairGivesTheRoundedProductInItsOwnChannel) {
  Converter converter;
  ASSERT_EQ(converter.status(), CLR_SUCCESS);
  // One row of 256 pixels at four bytes each, reused for each of the 256 black values.
  std::vector<uint8_t> source(256 * 4);
  std::vector<uint8_t> destination(256 * 4);
  for (unsigned black = 0; black < 256; ++black) {
    for (unsigned value = 0; value < 256; ++value) {
      source[4 * value + 0] = static_cast<uint8_t>(value);
      // The cast wraps the sum: a value of 200 gives magenta 285 - 256 = 29 and, on the next line,
      // cyan 370 - 256 = 114. The three inks of a pixel therefore always differ.
      source[4 * value + 1] = static_cast<uint8_t>(value + 85);
      source[4 * value + 2] = static_cast<uint8_t>(value + 170);
      source[4 * value + 3] = static_cast<uint8_t>(black);
    }
    ASSERT_EQ(converter.convert(source, destination), CLR_SUCCESS);
    for (unsigned pixel = 0; pixel < 256; ++pixel) {
      const uint8_t* ink = &source[4 * pixel];
      const uint8_t* light = &destination[4 * pixel];
      // Byte order carries the meaning: yellow, magenta, cyan and black go in, and blue, green,
      // red and alpha come out, so each light sits at the index of the ink that absorbs it. The
      // unary plus in the messages prints a byte as a number, not as a character.
      ASSERT_EQ(light[0], expectedLight(ink[0], black))
          << "blue from yellow " << +ink[0] << ", black " << black;
      ASSERT_EQ(light[1], expectedLight(ink[1], black))
          << "green from magenta " << +ink[1] << ", black " << black;
      ASSERT_EQ(light[2], expectedLight(ink[2], black))
          << "red from cyan " << +ink[2] << ", black " << black;
      // Alpha is opaque whatever the black amount. Black darkens the three colours and must not
      // leak into the fourth byte.
      ASSERT_EQ(light[3], 255) << "pixel " << pixel << ", black " << black;
    }
  }
}

TEST(Conversion, NamedInksGiveTheColoursAPrinterWouldShow) {
  struct Case {
    const char* reason;
    std::array<uint8_t, 4> yellowMagentaCyanBlack;
    std::array<uint8_t, 4> blueGreenRedAlpha;
  };
  // A channel is (255 - ink) * (255 - black) / 255, rounded. Half black on bare paper gives 255 *
  // 127 / 255 = 127, and full black makes the second factor 0, so the other inks no longer matter.
  // These literals check the result without going through expectedLight.
  const Case cases[] = {
      {"bare paper is white", {0, 0, 0, 0}, {255, 255, 255, 255}},
      {"full black alone is black", {0, 0, 0, 255}, {0, 0, 0, 255}},
      {"full black hides every other ink", {17, 99, 200, 255}, {0, 0, 0, 255}},
      {"full cyan takes the red", {0, 0, 255, 0}, {255, 255, 0, 255}},
      {"full magenta takes the green", {0, 255, 0, 0}, {255, 0, 255, 255}},
      {"full yellow takes the blue", {255, 0, 0, 0}, {0, 255, 255, 255}},
      {"half black halves every channel, rounded",
       {0, 0, 0, 128},
       {127, 127, 127, 255}},
      // 254 * 254 = 64516 = 255 * 253 + 1: just above 253.
      {"a trace of one ink and black rounds down",
       {1, 1, 1, 1},
       {253, 253, 253, 255}},
  };
  Converter converter;
  ASSERT_EQ(converter.status(), CLR_SUCCESS);
  for (const Case& test : cases) {
    std::vector<uint8_t> source(test.yellowMagentaCyanBlack.begin(),
                                test.yellowMagentaCyanBlack.end());
    // The fill value 0x11 occurs in none of the expected results, so a conversion that reports
    // success without writing fails the comparison.
    std::vector<uint8_t> destination(4, 0x11);
    ASSERT_EQ(converter.convert(source, destination), CLR_SUCCESS)
        << test.reason;
    EXPECT_EQ(destination, std::vector<uint8_t>(test.blueGreenRedAlpha.begin(),
                                                test.blueGreenRedAlpha.end()))
        << test.reason;
  }
}

// The vector loop has a remainder for counts that are not a multiple of its
// width: every count up to a few vectors' worth must convert every pixel and
// write nothing past the last one.
TEST(Conversion, EveryPixelCountConvertsExactlyItsPixels) {
  Converter converter;
  ASSERT_EQ(converter.status(), CLR_SUCCESS);
  constexpr uint8_t kGuard = 0xC3;
  // The guard is 16 pixels long, so a store that runs past the end by a vector of up to 64 bytes
  // still lands inside the test's own buffer and is seen below.
  constexpr size_t kGuardBytes = 64;
  for (size_t count = 1; count <= 70; ++count) {
    std::vector<uint8_t> source(4 * count);
    for (size_t byte = 0; byte < source.size(); ++byte) {
      // The step of 37 makes neighbouring bytes differ, and adding the count shifts the pattern
      // for each length: count 1 gives 1, 38, 75, 112. A pixel converted from its neighbour's
      // bytes then tends to show up.
      source[byte] = static_cast<uint8_t>(byte * 37 + count);
    }
    std::vector<uint8_t> destination(4 * count + kGuardBytes, kGuard);
    // The count is passed by hand here because the destination is deliberately longer than the
    // pixels to convert.
    ASSERT_EQ(clrConvert(converter.handle(), source.data(), destination.data(),
                         static_cast<int32_t>(count), CLR_CONVERT_ROWS, 0, 0),
              CLR_SUCCESS);
    for (size_t pixel = 0; pixel < count; ++pixel) {
      const uint8_t* ink = &source[4 * pixel];
      for (size_t channel = 0; channel < 3; ++channel) {
        // Channel n comes from ink n, and byte 3 of the source pixel is the black shared by the
        // three channels.
        ASSERT_EQ(destination[4 * pixel + channel],
                  expectedLight(ink[channel], ink[3]))
            << "count " << count << ", pixel " << pixel << ", channel "
            << channel;
      }
      ASSERT_EQ(destination[4 * pixel + 3], 255);
    }
    for (size_t byte = 4 * count; byte < destination.size(); ++byte) {
      ASSERT_EQ(destination[byte], kGuard)
          << "count " << count << " wrote byte " << byte;
    }
  }
}

// ---------------------------------------------------------------------------
// What clrCreate accepts.

TEST(Create, AcceptsTheBlockALoaderFillsAndWritesAHandle) {
  // This shows that an unchanged LoaderParams is accepted. The refusal tests below rely on it:
  // they start from the same block and change one thing, so the change must be what causes the
  // refusal.
  LoaderParams loader;
  ClrConverter handle = untouchedHandle();
  ASSERT_EQ(
      clrCreate(&handle, CLR_CREATE_TARGET, CLR_CREATE_OPTIONS, &loader.params),
      CLR_SUCCESS);
  // Success must replace the marker with a real handle. Checking for null alone would let an
  // unwritten variable pass.
  EXPECT_NE(handle, untouchedHandle());
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(clrRelease(handle), CLR_SUCCESS);
}

TEST(Create, RefusesEveryWordThatIsNotAsTheLoaderSetsIt) {
  struct Case {
    const char* reason;
    // Each function spoils one thing in a fresh LoaderParams. Some change a word of the block
    // itself, some clear a pointer in it through a setter, and some change the record that the
    // block refers to, so a check that stops at non-null pointers isn't enough.
    std::function<void(LoaderParams&)> spoil;
  };
  // Sizes and levels are tried on both sides of the accepted value or at zero, so the library must
  // compare for equality and not just for a minimum.
  const Case cases[] = {
      {"block one byte short",
       [](LoaderParams& l) { l.params.structSize = CLR_PARAMS_SIZE - 1; }},
      {"block one byte long",
       [](LoaderParams& l) { l.params.structSize = CLR_PARAMS_SIZE + 1; }},
      {"block size zero", [](LoaderParams& l) { l.params.structSize = 0; }},
      {"word 4 is 1", [](LoaderParams& l) { l.params.version = 1; }},
      {"word 4 is 3", [](LoaderParams& l) { l.params.version = 3; }},
      {"word 1616 is 1", [](LoaderParams& l) { l.params.sourceKind = 1; }},
      {"word 1616 is 0", [](LoaderParams& l) { l.params.sourceKind = 0; }},
      {"word 1620 is 16", [](LoaderParams& l) { l.params.bitsPerSample = 16; }},
      {"word 1620 is 0", [](LoaderParams& l) { l.params.bitsPerSample = 0; }},
      {"no aux block",
       [](LoaderParams& l) { clrParamsSetAuxBlock(&l.params, nullptr); }},
      {"aux block level 49", [](LoaderParams& l) { l.auxBlock.level = 49; }},
      {"aux block level 0", [](LoaderParams& l) { l.auxBlock.level = 0; }},
      {"no source format",
       [](LoaderParams& l) { clrParamsSetSourceFormat(&l.params, nullptr); }},
      {"source format record size 8",
       [](LoaderParams& l) { l.sourceFormat.structSize = 8; }},
      {"source format record size 16",
       [](LoaderParams& l) { l.sourceFormat.structSize = 16; }},
      {"source format of another file type",
       [](LoaderParams& l) { l.sourceFormat.format = FLT_FORMAT_SCT - 1; }},
      {"source not planar", [](LoaderParams& l) { l.sourceFormat.planar = 0; }},
      {"source planar word 2",
       [](LoaderParams& l) { l.sourceFormat.planar = 2; }},
  };
  for (const Case& test : cases) {
    // Built anew for each case, so that one case's damage doesn't carry over and hide whether the
    // next one is refused for its own reason.
    LoaderParams loader;
    test.spoil(loader);
    ClrConverter handle = untouchedHandle();
    EXPECT_EQ(clrCreate(&handle, CLR_CREATE_TARGET, CLR_CREATE_OPTIONS,
                        &loader.params),
              CLR_ERR_PARAMS)
        << test.reason;
    EXPECT_EQ(handle, untouchedHandle()) << test.reason;
  }
}

// Two statuses are told apart: a wrong target or option is a bad argument, while a missing block
// gets the same status as a block with wrong contents.
TEST(Create, RefusesBadArgumentsWithoutWritingAHandle) {
  struct Case {
    const char* reason;
    int32_t target;
    int32_t options;
    bool withParams;
    int32_t status;
  };
  const Case cases[] = {
      {"target 0", 0, CLR_CREATE_OPTIONS, true, CLR_ERR_ARGUMENT},
      {"target 1", 1, CLR_CREATE_OPTIONS, true, CLR_ERR_ARGUMENT},
      {"target 3", 3, CLR_CREATE_OPTIONS, true, CLR_ERR_ARGUMENT},
      {"options 1", CLR_CREATE_TARGET, 1, true, CLR_ERR_ARGUMENT},
      {"options -1", CLR_CREATE_TARGET, -1, true, CLR_ERR_ARGUMENT},
      {"no block", CLR_CREATE_TARGET, CLR_CREATE_OPTIONS, false,
       CLR_ERR_PARAMS},
  };
  for (const Case& test : cases) {
    LoaderParams loader;
    ClrConverter handle = untouchedHandle();
    EXPECT_EQ(clrCreate(&handle, test.target, test.options,
                        test.withParams ? &loader.params : nullptr),
              test.status)
        << test.reason;
    EXPECT_EQ(handle, untouchedHandle()) << test.reason;
  }
  LoaderParams loader;
  // Kept out of the table because there is no variable to inspect: without a place for the handle,
  // the status is all that can be checked, though the other arguments are good.
  EXPECT_EQ(
      clrCreate(nullptr, CLR_CREATE_TARGET, CLR_CREATE_OPTIONS, &loader.params),
      CLR_ERR_ARGUMENT);
}

// ---------------------------------------------------------------------------
// What clrConvert refuses.

TEST(Convert, RefusesBadArgumentsAndLeavesTheDestinationAlone) {
  Converter converter;
  ASSERT_EQ(converter.status(), CLR_SUCCESS);
  std::vector<uint8_t> source(4 * 8, 0x40);
  // Room for a source of 8 pixels and, 4 bytes in, one that overlaps it.
  std::vector<uint8_t> shared(4 * 9, 0x40);
  // A case departs in one argument from a call with a converter, both buffers, 8 pixels, one row
  // and two zeros. The destination is a flag and not a pointer because its buffer is made afresh
  // inside the loop.
  struct Case {
    const char* reason;
    bool withConverter;
    const uint8_t* source;
    bool withDestination;
    int32_t pixelCount;
    int32_t rows;
    int32_t reserved1;
    int32_t reserved2;
  };
  // INT32_MIN is tried beside -1 because it has no positive counterpart in 32 bits and four times
  // its value doesn't fit either, so the sign has to be checked before a byte size is worked out.
  const Case cases[] = {
      {"no converter", false, source.data(), true, 8, 1, 0, 0},
      {"no source", true, nullptr, true, 8, 1, 0, 0},
      {"no destination", true, source.data(), false, 8, 1, 0, 0},
      {"count -1", true, source.data(), true, -1, 1, 0, 0},
      {"most negative count", true, source.data(), true, INT32_MIN, 1, 0, 0},
      {"no rows", true, source.data(), true, 8, 0, 0, 0},
      {"two rows", true, source.data(), true, 8, 2, 0, 0},
      {"fifth argument set", true, source.data(), true, 8, 1, 1, 0},
      {"sixth argument set", true, source.data(), true, 8, 1, 0, 1},
  };
  for (const Case& test : cases) {
    std::vector<uint8_t> destination(4 * 8, 0x99);
    EXPECT_EQ(
        clrConvert(test.withConverter ? converter.handle() : nullptr,
                   test.source,
                   test.withDestination ? destination.data() : nullptr,
                   test.pixelCount, test.rows, test.reserved1, test.reserved2),
        CLR_ERR_ARGUMENT)
        << test.reason;
    // The whole buffer is compared, so a refusal that comes after some pixels were already written
    // fails too.
    EXPECT_EQ(destination, std::vector<uint8_t>(4 * 8, 0x99)) << test.reason;
  }

  // A destination that starts inside the source would be overwritten before
  // it is read.
  EXPECT_EQ(clrConvert(converter.handle(), shared.data(), shared.data() + 4, 8,
                       CLR_CONVERT_ROWS, 0, 0),
            CLR_ERR_ARGUMENT);
  // The source covers bytes 0 to 31 and the destination bytes 4 to 35. A conversion would have
  // changed them, since ink and black of 0x40 give 191 * 191 / 255 = 143 and not 64, so equality
  // shows that nothing was written.
  EXPECT_EQ(shared, std::vector<uint8_t>(4 * 9, 0x40));
}

// Buffers that only touch, one ending where the other starts, do not
// overlap, in either order.
TEST(Convert, BuffersThatOnlyTouchAreTaken) {
  Converter converter;
  ASSERT_EQ(converter.status(), CLR_SUCCESS);
  // Sixteen pixels are 64 bytes: two halves of 32 bytes, or 8 pixels, which meet at offset 32
  // without sharing a byte.
  std::vector<uint8_t> shared(4 * 16, 0);
  for (const bool sourceFirst : {true, false}) {
    SCOPED_TRACE(sourceFirst ? "source first" : "destination first");
    // The offsets swap between the rounds, so an overlap check that is off by one at either end
    // refuses one of them. The second round reads what the first one wrote, which is harmless
    // because just the status is checked.
    uint8_t* const source = shared.data() + (sourceFirst ? 0 : 32);
    uint8_t* const destination = shared.data() + (sourceFirst ? 32 : 0);
    EXPECT_EQ(clrConvert(converter.handle(), source, destination, 8,
                         CLR_CONVERT_ROWS, 0, 0),
              CLR_SUCCESS);
  }
}

// Zero is the lowest accepted count, next to the refused -1. The pointers are good here, so the
// case says nothing about null buffers with no pixels.
TEST(Convert, NoPixelsIsASuccessThatWritesNothing) {
  Converter converter;
  ASSERT_EQ(converter.status(), CLR_SUCCESS);
  uint8_t source[4] = {1, 2, 3, 4};
  uint8_t destination[4] = {9, 9, 9, 9};
  EXPECT_EQ(clrConvert(converter.handle(), source, destination, 0,
                       CLR_CONVERT_ROWS, 0, 0),
            CLR_SUCCESS);
  EXPECT_EQ(destination[0], 9);
  EXPECT_EQ(destination[3], 9);
}

// ---------------------------------------------------------------------------
// A converter's life.

TEST(Life, AReleasedOrForeignHandleIsRefusedNotFollowed) {
  LoaderParams loader;
  ClrConverter handle = nullptr;
  // Created directly instead of through Converter, because the test itself must decide when the
  // handle is released and use it afterwards.
  ASSERT_EQ(
      clrCreate(&handle, CLR_CREATE_TARGET, CLR_CREATE_OPTIONS, &loader.params),
      CLR_SUCCESS);
  uint8_t source[4] = {0, 0, 0, 0};
  uint8_t destination[4] = {};
  // A working call before the release shows that the handle and the buffers are good, so the same
  // call refused afterwards can be put down to the release.
  EXPECT_EQ(clrConvert(handle, source, destination, 1, CLR_CONVERT_ROWS, 0, 0),
            CLR_SUCCESS);
  EXPECT_EQ(clrRelease(handle), CLR_SUCCESS);

  // The memory is gone: under AddressSanitizer a library that looked at it
  // would stop the test here.
  EXPECT_EQ(clrConvert(handle, source, destination, 1, CLR_CONVERT_ROWS, 0, 0),
            CLR_ERR_ARGUMENT);
  // A second release must report an error and not free the memory twice.
  EXPECT_EQ(clrRelease(handle), CLR_ERR_ARGUMENT);

  // Real, readable and aligned memory that clrCreate did not hand out. Its address looks
  // plausible, so a check for null or for alignment would let it through.
  alignas(16) uint8_t notAConverter[64] = {};
  ClrConverter foreign = reinterpret_cast<ClrConverter>(notAConverter);
  EXPECT_EQ(clrConvert(foreign, source, destination, 1, CLR_CONVERT_ROWS, 0, 0),
            CLR_ERR_ARGUMENT);
  EXPECT_EQ(clrRelease(foreign), CLR_ERR_ARGUMENT);
  EXPECT_EQ(clrRelease(nullptr), CLR_ERR_ARGUMENT);
}

TEST(Life, ReleasingOneConverterLeavesAnotherWorking) {
  Converter first;
  LoaderParams loader;
  ClrConverter second = nullptr;
  ASSERT_EQ(first.status(), CLR_SUCCESS);
  ASSERT_EQ(
      clrCreate(&second, CLR_CREATE_TARGET, CLR_CREATE_OPTIONS, &loader.params),
      CLR_SUCCESS);
  // Two live converters must have different handles; otherwise the release below would end the
  // first one as well.
  ASSERT_NE(second, first.handle());
  ASSERT_EQ(clrRelease(second), CLR_SUCCESS);

  // Full cyan without black: blue and green keep 255 * 255 / 255 = 255 and red becomes 0. A
  // converter damaged by the other's release is unlikely to give this by chance.
  std::vector<uint8_t> source = {0, 0, 255, 0};
  std::vector<uint8_t> destination(4);
  EXPECT_EQ(first.convert(source, destination), CLR_SUCCESS);
  EXPECT_EQ(destination, (std::vector<uint8_t>{255, 255, 0, 255}));
}

// Loads on several threads each create, use and release their own
// converters while the others do the same; run under ThreadSanitizer this
// also checks that what they share is locked.
TEST(Life, ConvertersOnManyThreadsAtOnceStayCorrect) {
  constexpr int kThreads = 8;
  constexpr int kLoadsPerThread = 50;
  constexpr int kRowsPerLoad = 20;
  // An odd width leaves a remainder after vectors of 4, 8 or 16 pixels, so each row goes through
  // both the vector loop and its tail.
  constexpr size_t kWidth = 301;
  // One slot per thread, sized before the threads start: each thread writes to its own element and
  // the vector doesn't grow, so no lock is needed. A slot that stays untouched means that its
  // thread met no failure.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    // The index is captured by value because the loop changes it while threads are running. The
    // failures are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([thread, &failures] {
      std::vector<uint8_t> source(4 * kWidth);
      std::vector<uint8_t> destination(4 * kWidth);
      for (int load = 0; load < kLoadsPerThread; ++load) {
        LoaderParams loader;
        ClrConverter handle = nullptr;
        if (clrCreate(&handle, CLR_CREATE_TARGET, CLR_CREATE_OPTIONS,
                      &loader.params) != CLR_SUCCESS) {
          failures[thread] = "clrCreate failed";
          return;
        }
        for (int row = 0; row < kRowsPerLoad; ++row) {
          for (size_t byte = 0; byte < source.size(); ++byte) {
            // The thread number is part of the pattern, so threads working on the same row number
            // convert different bytes, and state shared between converters by mistake can show as
            // a wrong colour.
            source[byte] = static_cast<uint8_t>(byte * 13 + row + thread);
          }
          if (clrConvert(handle, source.data(), destination.data(),
                         static_cast<int32_t>(kWidth), CLR_CONVERT_ROWS, 0,
                         0) != CLR_SUCCESS) {
            failures[thread] = "clrConvert failed";
            return;
          }
          for (size_t pixel = 0; pixel < kWidth; ++pixel) {
            const uint8_t* ink = &source[4 * pixel];
            // Checking red alone keeps the loop short. The other channels are covered by the
            // conversion tests; what matters here is whether results stay right under concurrent
            // use.
            if (destination[4 * pixel + 2] != expectedLight(ink[2], ink[3])) {
              failures[thread] = "wrong red at pixel " + std::to_string(pixel);
              return;
            }
          }
        }
        // Releasing after each load, not at the end of the thread, mixes 400 creations and
        // releases with the conversions of the other threads.
        if (clrRelease(handle) != CLR_SUCCESS) {
          failures[thread] = "clrRelease failed";
          return;
        }
      }
    });
  }
  // Joining comes before the slots are read: it ends the threads' writes and makes them visible
  // here. Leaving a std::thread unjoined would also end the program when the vector is destroyed.
  for (std::thread& thread : threads) thread.join();
  for (int thread = 0; thread < kThreads; ++thread) {
    EXPECT_EQ(failures[thread], "") << "thread " << thread;
  }
}

}  // namespace
