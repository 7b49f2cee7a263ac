// The colour library's host-side settings without any profile: the plain
// formula and pass-through, settings per thread and per converter, and the
// requests refused before a profile is even read.
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/color.h"
#include "host/color/color_settings.h"
#include "tests/color/color_test_support.h"

namespace {

using color_test::Converter;
using color_test::cyanAndYellowSwapped;
using color_test::formulaOf;
using color_test::inkSamples;

std::shared_ptr<const clr::Settings> settingsFor(clr::OutputMode output) {
  clr::SettingsRequest request;
  request.output = output;
  std::string error;
  std::shared_ptr<const clr::Settings> settings =
      clr::makeSettings(request, &error);
  EXPECT_NE(settings, nullptr) << error;
  EXPECT_EQ(error, "");
  return settings;
}

// ---------------------------------------------------------------------------
// What each output gives.

// Settings that name no profile must give exactly what a thread without
// settings gets: results never depend on files a user lacks.
TEST(Settings, WithoutAProfileEveryIntentGivesThePlainFormula) {
  const clr::Intent intents[] = {
      clr::Intent::Perceptual, clr::Intent::RelativeColorimetric,
      clr::Intent::Saturation, clr::Intent::AbsoluteColorimetric};
  const std::vector<uint8_t> inks = inkSamples();
  for (clr::Intent intent : intents) {
    clr::SettingsRequest request;
    request.intent = intent;
    std::string error = "left over";
    std::shared_ptr<const clr::Settings> settings =
        clr::makeSettings(request, &error);
    ASSERT_NE(settings, nullptr) << error;
    EXPECT_EQ(error, "");
    clr::ScopedSettings scope(settings);
    Converter converter;
    ASSERT_EQ(converter.status(), CLR_SUCCESS);
    EXPECT_EQ(converter.convert(inks), formulaOf(inks))
        << "intent " << static_cast<int>(intent);
  }
}

// The loader hands over Y, M, C, K ink amounts (the stored samples
// complemented); pass-through gives them back as C, M, Y, K, untouched.
// Every count up to a few vectors' worth, so that the vector loop's
// remainder is covered and nothing is written past the last pixel.
TEST(Settings, PassThroughGivesTheInkBytesInCyanMagentaYellowBlackOrder) {
  clr::ScopedSettings scope(settingsFor(clr::OutputMode::CmykPassThrough));
  Converter converter;
  ASSERT_EQ(converter.status(), CLR_SUCCESS);
  constexpr uint8_t kGuard = 0xC3;
  constexpr size_t kGuardBytes = 64;
  for (size_t count = 1; count <= 70; ++count) {
    std::vector<uint8_t> source(4 * count);
    for (size_t byte = 0; byte < source.size(); ++byte) {
      source[byte] = static_cast<uint8_t>(byte * 37 + count);
    }
    std::vector<uint8_t> destination(4 * count + kGuardBytes, kGuard);
    ASSERT_EQ(clrConvert(converter.handle(), source.data(), destination.data(),
                         static_cast<int32_t>(count), CLR_CONVERT_ROWS, 0, 0),
              CLR_SUCCESS);
    for (size_t pixel = 0; pixel < count; ++pixel) {
      const uint8_t* yellowMagentaCyanBlack = &source[4 * pixel];
      const uint8_t* cyanMagentaYellowBlack = &destination[4 * pixel];
      ASSERT_EQ(cyanMagentaYellowBlack[0], yellowMagentaCyanBlack[2])
          << "cyan, count " << count << ", pixel " << pixel;
      ASSERT_EQ(cyanMagentaYellowBlack[1], yellowMagentaCyanBlack[1])
          << "magenta, count " << count << ", pixel " << pixel;
      ASSERT_EQ(cyanMagentaYellowBlack[2], yellowMagentaCyanBlack[0])
          << "yellow, count " << count << ", pixel " << pixel;
      ASSERT_EQ(cyanMagentaYellowBlack[3], yellowMagentaCyanBlack[3])
          << "black, count " << count << ", pixel " << pixel;
    }
    for (size_t byte = 4 * count; byte < destination.size(); ++byte) {
      ASSERT_EQ(destination[byte], kGuard)
          << "count " << count << " wrote byte " << byte;
    }
  }
  // No ink and full ink, in every separation, come through as they are.
  const std::vector<uint8_t> inks = inkSamples();
  EXPECT_EQ(converter.convert(inks), cyanAndYellowSwapped(inks));
}

// ---------------------------------------------------------------------------
// Requests refused before any profile is read.

TEST(Settings, RefusesProfilesThatCouldNotTakeEffect) {
  struct Case {
    const char* reason;
    clr::OutputMode output;
    const char* cmykProfile;
    const char* rgbProfile;
    const char* message;
  };
  const Case cases[] = {
      {"pass-through converts no colour", clr::OutputMode::CmykPassThrough,
       "/profiles/press.icc", "",
       "/profiles/press.icc: not used: CMYK pass-through output converts no "
       "colour, so it takes no profile"},
      {"nor does it take an RGB profile", clr::OutputMode::CmykPassThrough, "",
       "/profiles/screen.icc",
       "/profiles/screen.icc: not used: CMYK pass-through output converts no "
       "colour, so it takes no profile"},
      {"an RGB profile needs a CMYK one", clr::OutputMode::Bgra, "",
       "/profiles/screen.icc",
       "/profiles/screen.icc: not used: an RGB profile takes effect only "
       "together with a CMYK profile to convert from"},
      {"an output mode that does not exist", static_cast<clr::OutputMode>(7),
       "", "", "unknown colour output mode 7"},
  };
  for (const Case& test : cases) {
    clr::SettingsRequest request;
    request.output = test.output;
    request.cmykProfilePath = test.cmykProfile;
    request.rgbProfilePath = test.rgbProfile;
    std::string error;
    EXPECT_EQ(clr::makeSettings(request, &error), nullptr) << test.reason;
    EXPECT_EQ(error, test.message) << test.reason;
  }
}

// ---------------------------------------------------------------------------
// Whose settings a converter gets.

// A converter keeps the settings of its creation, even when it is the last
// thing holding them (AddressSanitizer would catch it using freed ones),
// and a converter made later gets the thread's new choice.
TEST(Settings, AConverterKeepsTheSettingsItWasCreatedWith) {
  const std::vector<uint8_t> inks = inkSamples();

  clr::useSettingsOnThisThread(settingsFor(clr::OutputMode::CmykPassThrough));
  Converter passingThrough;
  clr::useSettingsOnThisThread(nullptr);
  Converter plain;

  clr::useSettingsOnThisThread(settingsFor(clr::OutputMode::CmykPassThrough));
  EXPECT_EQ(passingThrough.convert(inks), cyanAndYellowSwapped(inks));
  EXPECT_EQ(plain.convert(inks), formulaOf(inks));
  clr::useSettingsOnThisThread(nullptr);
  EXPECT_EQ(passingThrough.convert(inks), cyanAndYellowSwapped(inks));
}

TEST(Settings, ScopedSettingsLeaveThePlainFormulaBehind) {
  const std::vector<uint8_t> inks = inkSamples();
  {
    clr::ScopedSettings scope(settingsFor(clr::OutputMode::CmykPassThrough));
    EXPECT_EQ(Converter().convert(inks), cyanAndYellowSwapped(inks));
  }
  EXPECT_EQ(Converter().convert(inks), formulaOf(inks));
}

// Two loads at once on two threads, one set to pass inks through and one
// left with the plain formula, each make converter after converter; a
// thread's choice must reach its own converters only. Neither sees what the
// test's own thread installed.
TEST(Settings, EachThreadsConvertersGetThatThreadsSettings) {
  clr::ScopedSettings mainThread(settingsFor(clr::OutputMode::CmykPassThrough));
  const std::vector<uint8_t> inks = inkSamples();
  const std::vector<uint8_t> passedThrough = cyanAndYellowSwapped(inks);
  const std::vector<uint8_t> plain = formulaOf(inks);
  std::shared_ptr<const clr::Settings> passThrough =
      settingsFor(clr::OutputMode::CmykPassThrough);
  std::shared_ptr<const clr::Settings> bgra =
      settingsFor(clr::OutputMode::Bgra);

  constexpr int kLoads = 200;
  std::atomic<int> ready{0};
  std::string failures[3];
  auto load = [&](int thread, std::shared_ptr<const clr::Settings> settings,
                  const std::vector<uint8_t>& expected) {
    if (settings != nullptr) clr::useSettingsOnThisThread(settings);
    // Start together, so that the loads overlap.
    ++ready;
    while (ready.load() < 3) std::this_thread::yield();
    for (int round = 0; round < kLoads; ++round) {
      Converter converter;
      if (converter.status() != CLR_SUCCESS) {
        failures[thread] = "clrCreate failed";
        return;
      }
      if (converter.convert(inks) != expected) {
        failures[thread] = "wrong pixels in load " + std::to_string(round);
        return;
      }
    }
  };
  std::thread passing(load, 0, passThrough, std::cref(passedThrough));
  std::thread formula(load, 1, bgra, std::cref(plain));
  std::thread nothingInstalled(load, 2, nullptr, std::cref(plain));
  passing.join();
  formula.join();
  nothingInstalled.join();
  EXPECT_EQ(failures[0], "") << "pass-through thread";
  EXPECT_EQ(failures[1], "") << "formula thread";
  EXPECT_EQ(failures[2], "") << "thread without settings";
}

// ---------------------------------------------------------------------------
// The host-side helpers.

TEST(Settings, DescriptionsSayWhatAConverterWrites) {
  EXPECT_EQ(clr::describeSettings(nullptr),
            "B, G, R by the plain ink formula (no colour management)");
  EXPECT_EQ(clr::describeSettings(settingsFor(clr::OutputMode::Bgra).get()),
            "B, G, R by the plain ink formula (no colour management)");
  EXPECT_EQ(clr::describeSettings(
                settingsFor(clr::OutputMode::CmykPassThrough).get()),
            "C, M, Y, K ink amounts passed through (no colour conversion)");
}

// A host's own C, M, Y, K pixels (a separated TIFF, say) take the same
// formula as a load's; the output mode of the settings does not apply.
// Enough pixels to cross the library's batches of a thousand.
TEST(Settings, HostCmykPixelsGetTheFormulaWithoutAProfile) {
  std::vector<uint8_t> cmyk = inkSamples();
  cmyk.insert(cmyk.end(), cmyk.begin(), cmyk.end());
  ASSERT_GT(cmyk.size() / 4, 3000u);
  const std::vector<uint8_t> expected = formulaOf(cyanAndYellowSwapped(cmyk));
  const std::shared_ptr<const clr::Settings> settings[] = {
      nullptr, settingsFor(clr::OutputMode::Bgra),
      settingsFor(clr::OutputMode::CmykPassThrough)};
  for (const std::shared_ptr<const clr::Settings>& chosen : settings) {
    std::vector<uint8_t> bgra(cmyk.size() + 4, 0x77);
    clr::convertCmykToBgra(chosen.get(), cmyk.data(), bgra.data(),
                           cmyk.size() / 4);
    EXPECT_EQ(std::vector<uint8_t>(bgra.begin(), bgra.end() - 4), expected)
        << clr::describeSettings(chosen.get());
    EXPECT_EQ(bgra.back(), 0x77) << "wrote past the last pixel";
  }
}

}  // namespace
