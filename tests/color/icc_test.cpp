// ICC colour management in the colour library, against lcms2 itself.
//
// The profiles are made here with lcms2 and written to a temporary folder:
// a CMYK printer profile whose AToB0 table is sampled from a simple ink
// model, an RGB profile other than sRGB, and the kinds of file a user might
// name by mistake.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lcms2.h>

#include <atomic>
#include <fstream>
#include <iterator>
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

// ---------------------------------------------------------------------------
// Profiles made for the tests.

// Light left by each ink, with a little cross-talk so that every ink moves
// every Lab coordinate differently: a converter that fed lcms2 the inks in
// the wrong order would get other colours.
cmsInt32Number sampleInkModel(const cmsUInt16Number in[], cmsUInt16Number out[],
                              void*) {
  const double cyan = in[0] / 65535.0;
  const double magenta = in[1] / 65535.0;
  const double yellow = in[2] / 65535.0;
  const double black = in[3] / 65535.0;
  const double red = (1 - cyan) * (1 - 0.1 * magenta) * (1 - black);
  const double green = (1 - magenta) * (1 - 0.15 * yellow) * (1 - black);
  const double blue = (1 - yellow) * (1 - 0.05 * cyan) * (1 - black);
  cmsCIELab lab;
  lab.L = 100 * (0.25 * red + 0.6 * green + 0.15 * blue);
  lab.a = 70 * (red - green);
  lab.b = 60 * (0.5 * (red + green) - blue);
  cmsFloat2LabEncoded(out, &lab);
  return TRUE;
}

void setDescription(cmsHPROFILE profile, const char* text) {
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(description, "en", "US", text);
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
  cmsMLUfree(description);
}

// A CMYK output profile with Lab PCS; with `withTable` false it lacks the
// AToB0 table that converting from CMYK needs.
cmsHPROFILE makeCmykProfile(bool withTable) {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  setDescription(profile, "SCT test CMYK");
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  if (withTable) {
    // A version 4 AToB table is curves, a table and curves.
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(table, sampleInkModel, nullptr, 0);
    cmsPipelineInsertStage(pipeline, cmsAT_END,
                           cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(pipeline, cmsAT_END, table);
    cmsPipelineInsertStage(pipeline, cmsAT_END,
                           cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
    cmsPipelineFree(pipeline);
  }
  return profile;
}

// Wide-gamut primaries and gamma 2.2: far enough from sRGB that a converter
// which ignored the RGB profile would be caught.
cmsHPROFILE makeWideRgbProfile() {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {
      {0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  setDescription(profile, "SCT test wide RGB");
  return profile;
}

cmsHPROFILE makeCmykDeviceLink() {
  cmsToneCurve* identity = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[4] = {identity, identity, identity, identity};
  cmsHPROFILE link = cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves);
  cmsFreeToneCurve(identity);
  return link;
}

class ProfileFiles {
 public:
  ProfileFiles() {
    std::string pattern = testing::TempDir() + "sct-icc-test-XXXXXX";
    const char* made = mkdtemp(&pattern[0]);
    EXPECT_NE(made, nullptr);
    folder_ = made == nullptr ? testing::TempDir() : made;
    cmyk = save("cmyk.icc", makeCmykProfile(true));
    cmykWithoutTable = save("cmyk-without-table.icc", makeCmykProfile(false));
    wideRgb = save("wide-rgb.icc", makeWideRgbProfile());
    srgb = save("srgb.icc", cmsCreate_sRGBProfile());
    lab = save("lab.icc", cmsCreateLab4Profile(nullptr));
    gray = save("gray.icc", cmsCreateGrayProfile(cmsD50_xyY(), nullptr));
    cmykLink = save("cmyk-link.icc", makeCmykDeviceLink());
    missing = folder_ + "/missing.icc";
    garbage = write("garbage.icc", std::string(4096, 'x'));
    shortFile = write("short.icc", std::string(100, '\0'));
    empty = write("empty.icc", "");
    // The header and tag table of a real profile, but not its tags.
    std::ifstream whole(cmyk, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)),
                      std::istreambuf_iterator<char>());
    truncated = write("truncated.icc", bytes.substr(0, 200));
    folder = folder_;
  }
  ~ProfileFiles() {
    for (const std::string& path : made_) unlink(path.c_str());
    rmdir(folder_.c_str());
  }
  ProfileFiles(const ProfileFiles&) = delete;
  ProfileFiles& operator=(const ProfileFiles&) = delete;

  std::string cmyk, cmykWithoutTable, wideRgb, srgb, lab, gray, cmykLink;
  std::string missing, garbage, shortFile, empty, truncated, folder;

 private:
  std::string save(const char* name, cmsHPROFILE profile) {
    const std::string path = folder_ + "/" + name;
    EXPECT_NE(profile, nullptr) << name;
    EXPECT_TRUE(cmsSaveProfileToFile(profile, path.c_str())) << name;
    cmsCloseProfile(profile);
    made_.push_back(path);
    return path;
  }
  std::string write(const char* name, const std::string& bytes) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    made_.push_back(path);
    return path;
  }

  std::string folder_;
  std::vector<std::string> made_;
};

const ProfileFiles& profiles() {
  static const ProfileFiles* const files = new ProfileFiles;
  return *files;
}

// Removes the files once every test has run.
class ProfileCleanup : public testing::Environment {
 public:
  void TearDown() override { delete &profiles(); }
};
testing::Environment* const cleanup =
    testing::AddGlobalTestEnvironment(new ProfileCleanup);

// ---------------------------------------------------------------------------
// lcms2's own result.

cmsUInt32Number lcmsIntent(clr::Intent intent) {
  switch (intent) {
    case clr::Intent::Perceptual:
      return INTENT_PERCEPTUAL;
    case clr::Intent::RelativeColorimetric:
      return INTENT_RELATIVE_COLORIMETRIC;
    case clr::Intent::Saturation:
      return INTENT_SATURATION;
    case clr::Intent::AbsoluteColorimetric:
      return INTENT_ABSOLUTE_COLORIMETRIC;
  }
  return INTENT_PERCEPTUAL;
}

// C, M, Y, K pixels through a transform made with lcms2's plain formats,
// as B, G, R, 255.
std::vector<uint8_t> lcmsResult(const std::string& cmykPath,
                                const std::string& rgbPath, clr::Intent intent,
                                const std::vector<uint8_t>& cmyk) {
  cmsHPROFILE cmykProfile = cmsOpenProfileFromFile(cmykPath.c_str(), "r");
  cmsHPROFILE rgbProfile = rgbPath.empty()
                               ? cmsCreate_sRGBProfile()
                               : cmsOpenProfileFromFile(rgbPath.c_str(), "r");
  EXPECT_NE(cmykProfile, nullptr);
  EXPECT_NE(rgbProfile, nullptr);
  cmsHTRANSFORM transform = cmsCreateTransform(
      cmykProfile, TYPE_CMYK_8, rgbProfile, TYPE_RGB_8, lcmsIntent(intent), 0);
  EXPECT_NE(transform, nullptr);
  const size_t pixels = cmyk.size() / 4;
  std::vector<uint8_t> rgb(3 * pixels);
  cmsDoTransform(transform, cmyk.data(), rgb.data(),
                 static_cast<cmsUInt32Number>(pixels));
  cmsDeleteTransform(transform);
  cmsCloseProfile(rgbProfile);
  cmsCloseProfile(cmykProfile);
  std::vector<uint8_t> bgra(4 * pixels);
  for (size_t pixel = 0; pixel < pixels; ++pixel) {
    bgra[4 * pixel + 0] = rgb[3 * pixel + 2];
    bgra[4 * pixel + 1] = rgb[3 * pixel + 1];
    bgra[4 * pixel + 2] = rgb[3 * pixel + 0];
    bgra[4 * pixel + 3] = 255;
  }
  return bgra;
}

std::shared_ptr<const clr::Settings> iccSettings(const std::string& cmykPath,
                                                 const std::string& rgbPath,
                                                 clr::Intent intent) {
  clr::SettingsRequest request;
  request.cmykProfilePath = cmykPath;
  request.rgbProfilePath = rgbPath;
  request.intent = intent;
  std::string error;
  std::shared_ptr<const clr::Settings> settings =
      clr::makeSettings(request, &error);
  EXPECT_NE(settings, nullptr) << error;
  EXPECT_EQ(error, "");
  return settings;
}

const clr::Intent kIntents[] = {
    clr::Intent::Perceptual, clr::Intent::RelativeColorimetric,
    clr::Intent::Saturation, clr::Intent::AbsoluteColorimetric};

// ---------------------------------------------------------------------------
// The conversion.

// The loader's Y, M, C, K ink amounts go through the profiles exactly as
// lcms2 converts the same inks in C, M, Y, K order: byte for byte, for
// every intent, to the built-in sRGB and to an RGB profile of the user's.
TEST(Icc, ConvertsAsLcms2DoesForEveryIntentAndRgbProfile) {
  const std::vector<uint8_t> cmyk = inkSamples();
  const std::vector<uint8_t> loaderInks = cyanAndYellowSwapped(cmyk);
  const std::string rgbProfiles[] = {"", profiles().wideRgb};
  for (const std::string& rgb : rgbProfiles) {
    for (clr::Intent intent : kIntents) {
      const std::string reason = "RGB profile '" + rgb + "', intent " +
                                 std::to_string(static_cast<int>(intent));
      clr::ScopedSettings scope(iccSettings(profiles().cmyk, rgb, intent));
      Converter converter;
      ASSERT_EQ(converter.status(), CLR_SUCCESS) << reason;
      const std::vector<uint8_t> expected =
          lcmsResult(profiles().cmyk, rgb, intent, cmyk);
      EXPECT_EQ(converter.convert(loaderInks), expected) << reason;
      // The profile makes a difference: this is not the formula.
      EXPECT_NE(expected, formulaOf(loaderInks)) << reason;
    }
  }
  // And the RGB profile makes one too.
  EXPECT_NE(lcmsResult(profiles().cmyk, "", clr::Intent::Perceptual, cmyk),
            lcmsResult(profiles().cmyk, profiles().wideRgb,
                       clr::Intent::Perceptual, cmyk));
}

// lcms2 leaves the fourth byte of each pixel alone; the converter makes it
// opaque, for short rows too, and writes nothing past the row.
TEST(Icc, EveryPixelCountIsOpaqueAndStopsAtTheRowsEnd) {
  clr::ScopedSettings scope(
      iccSettings(profiles().cmyk, "", clr::Intent::Perceptual));
  Converter converter;
  ASSERT_EQ(converter.status(), CLR_SUCCESS);
  const std::vector<uint8_t> all = inkSamples();
  const std::vector<uint8_t> expectedAll = lcmsResult(
      profiles().cmyk, "", clr::Intent::Perceptual, cyanAndYellowSwapped(all));
  constexpr uint8_t kGuard = 0x3C;
  for (size_t count = 1; count <= 9; ++count) {
    std::vector<uint8_t> destination(4 * count + 16, kGuard);
    ASSERT_EQ(clrConvert(converter.handle(), all.data(), destination.data(),
                         static_cast<int32_t>(count), CLR_CONVERT_ROWS, 0, 0),
              CLR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(destination.begin(),
                                   destination.begin() + 4 * count),
              std::vector<uint8_t>(expectedAll.begin(),
                                   expectedAll.begin() + 4 * count))
        << "count " << count;
    EXPECT_EQ(std::vector<uint8_t>(destination.begin() + 4 * count,
                                   destination.end()),
              std::vector<uint8_t>(16, kGuard))
        << "count " << count;
  }
}

// Runs of one colour are converted once and copied: runs just shorter and
// just longer than that shortcut takes, at the start and the end of a row,
// next to each other and alone, must come out as lcms2 makes every pixel.
TEST(Icc, RunsOfOneColourComeOutAsEveryOtherPixel) {
  clr::ScopedSettings scope(
      iccSettings(profiles().cmyk, "", clr::Intent::Perceptual));
  Converter converter;
  ASSERT_EQ(converter.status(), CLR_SUCCESS);
  const size_t runLengths[] = {9, 1, 7, 8, 2, 16, 1, 1, 40, 3, 8};
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t> row;
  uint8_t shade = 0;
  for (size_t length : runLengths) {
    shade = static_cast<uint8_t>(shade + 23);
    for (size_t pixel = 0; pixel < length; ++pixel) {
      row.insert(row.end(), {shade, static_cast<uint8_t>(255 - shade), 0, 40});
    }
  }
  rows.push_back(row);
  rows.push_back(std::vector<uint8_t>(4 * 50, 0));   // bare paper only
  rows.push_back(std::vector<uint8_t>(4 * 8, 255));  // one shortest run
  for (const std::vector<uint8_t>& inks : rows) {
    EXPECT_EQ(converter.convert(inks),
              lcmsResult(profiles().cmyk, "", clr::Intent::Perceptual,
                         cyanAndYellowSwapped(inks)))
        << inks.size() / 4 << " pixels";
  }
}

// A host's own C, M, Y, K pixels take the same transform, with no ink
// reordering by the caller. Enough of them to cross the batches of a
// thousand that the library reorders them in.
TEST(Icc, HostCmykPixelsGetTheSameTransform) {
  std::vector<uint8_t> cmyk = inkSamples();
  cmyk.insert(cmyk.end(), cmyk.begin(), cmyk.end());
  std::shared_ptr<const clr::Settings> settings = iccSettings(
      profiles().cmyk, profiles().wideRgb, clr::Intent::RelativeColorimetric);
  std::vector<uint8_t> bgra(cmyk.size());
  clr::convertCmykToBgra(settings.get(), cmyk.data(), bgra.data(),
                         cmyk.size() / 4);
  EXPECT_EQ(bgra, lcmsResult(profiles().cmyk, profiles().wideRgb,
                             clr::Intent::RelativeColorimetric, cmyk));
}

TEST(Icc, TheDescriptionNamesTheProfilesAndTheIntent) {
  EXPECT_EQ(
      clr::describeSettings(
          iccSettings(profiles().cmyk, "", clr::Intent::Perceptual).get()),
      "B, G, R by ICC: CMYK profile " + profiles().cmyk +
          " (\"SCT test CMYK\") to sRGB (built in), perceptual intent");
  EXPECT_EQ(
      clr::describeSettings(iccSettings(profiles().cmyk, profiles().wideRgb,
                                        clr::Intent::AbsoluteColorimetric)
                                .get()),
      "B, G, R by ICC: CMYK profile " + profiles().cmyk +
          " (\"SCT test CMYK\") to RGB profile " + profiles().wideRgb +
          " (\"SCT test wide RGB\"), absolute colorimetric intent");
}

// ---------------------------------------------------------------------------
// Profiles refused up front.

TEST(Icc, RefusesABadProfileNamingItsFile) {
  const ProfileFiles& files = profiles();
  struct Case {
    const char* reason;
    std::string cmyk;
    std::string rgb;
    std::string message;
  };
  const Case cases[] = {
      {"missing CMYK profile", files.missing, "",
       files.missing + ": cannot open the profile (No such file or directory)"},
      {"missing RGB profile", files.cmyk, files.missing,
       files.missing + ": cannot open the profile (No such file or directory)"},
      {"a folder", files.folder, "",
       files.folder + ": is a directory, not an ICC profile"},
      {"a device", "/dev/null", "",
       "/dev/null: is not a regular file, so not an ICC profile"},
      {"an empty file", files.empty, "",
       files.empty +
           ": not an ICC profile (0 bytes, less than the 128-byte ICC "
           "header)"},
      {"shorter than a header", files.shortFile, "",
       files.shortFile +
           ": not an ICC profile (100 bytes, less than the 128-byte ICC "
           "header)"},
      {"text", files.garbage, "",
       files.garbage + ": not an ICC profile (no 'acsp' signature at byte 36)"},
      {"garbage as the RGB profile", files.cmyk, files.garbage,
       files.garbage + ": not an ICC profile (no 'acsp' signature at byte 36)"},
      {"an RGB profile as the CMYK one", files.srgb, "",
       files.srgb + ": not a CMYK profile (its colour space is RGB)"},
      {"a gray profile as the CMYK one", files.gray, "",
       files.gray + ": not a CMYK profile (its colour space is gray)"},
      {"a Lab profile as the CMYK one", files.lab, "",
       files.lab + ": not a CMYK profile (its colour space is Lab)"},
      {"a CMYK profile as the RGB one", files.cmyk, files.cmyk,
       files.cmyk + ": not an RGB profile (its colour space is CMYK)"},
      {"a CMYK device link", files.cmykLink, "",
       files.cmykLink + ": not a device profile (it is a device link)"},
      {"a CMYK profile without its table", files.cmykWithoutTable, "",
       files.cmykWithoutTable +
           ": a CMYK profile that colours cannot be converted from (it has "
           "no AToB table)"},
  };
  for (const Case& test : cases) {
    clr::SettingsRequest request;
    request.cmykProfilePath = test.cmyk;
    request.rgbProfilePath = test.rgb;
    std::string error;
    EXPECT_EQ(clr::makeSettings(request, &error), nullptr) << test.reason;
    EXPECT_EQ(error, test.message) << test.reason;
  }

  // Cut short after its tag table, a profile looks right until lcms2 reads
  // it; what lcms2 says is passed on.
  clr::SettingsRequest request;
  request.cmykProfilePath = files.truncated;
  std::string error;
  EXPECT_EQ(clr::makeSettings(request, &error), nullptr);
  EXPECT_EQ(error.rfind(files.truncated + ": ", 0), 0u) << error;
}

// ---------------------------------------------------------------------------
// Settings and converters on threads.

// A converter keeps its settings, and so their transform, after the thread
// has moved on and the host has dropped its own reference: it is then the
// last owner (AddressSanitizer would catch a transform used after it was
// freed, LeakSanitizer one never freed).
TEST(Icc, AConverterKeepsItsTransformAfterTheThreadMovesOn) {
  const std::vector<uint8_t> cmyk = inkSamples();
  const std::vector<uint8_t> loaderInks = cyanAndYellowSwapped(cmyk);
  clr::useSettingsOnThisThread(
      iccSettings(profiles().cmyk, "", clr::Intent::Saturation));
  Converter managed;
  clr::useSettingsOnThisThread(nullptr);
  Converter plain;
  EXPECT_EQ(managed.convert(loaderInks),
            lcmsResult(profiles().cmyk, "", clr::Intent::Saturation, cmyk));
  EXPECT_EQ(plain.convert(loaderInks), formulaOf(loaderInks));
}

// Many loads at once, half of them sharing one set of settings and the
// other half another, each thread making converter after converter; two of
// the threads make settings of their own while the others run. Every row
// must match lcms2's result for its own thread's settings. Under
// ThreadSanitizer this also checks that a shared transform is only read.
TEST(Icc, LoadsOnManyThreadsShareSettingsSafely) {
  const std::vector<uint8_t> cmyk = inkSamples();
  const std::vector<uint8_t> loaderInks = cyanAndYellowSwapped(cmyk);
  struct Choice {
    std::string rgb;
    clr::Intent intent;
    std::shared_ptr<const clr::Settings> settings;
    std::vector<uint8_t> expected;
  };
  Choice choices[] = {
      {"", clr::Intent::Perceptual, nullptr, {}},
      {profiles().wideRgb, clr::Intent::RelativeColorimetric, nullptr, {}},
  };
  for (Choice& choice : choices) {
    choice.settings = iccSettings(profiles().cmyk, choice.rgb, choice.intent);
    choice.expected =
        lcmsResult(profiles().cmyk, choice.rgb, choice.intent, cmyk);
  }

  constexpr int kThreads = 8;
  constexpr int kLoads = 20;
  constexpr int kRowsPerLoad = 5;
  std::atomic<int> ready{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      const Choice& choice = choices[thread % 2];
      std::shared_ptr<const clr::Settings> settings = choice.settings;
      if (thread < 2) {
        // Made here, while other threads convert.
        settings = iccSettings(profiles().cmyk, choice.rgb, choice.intent);
      }
      clr::ScopedSettings scope(settings);
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int load = 0; load < kLoads; ++load) {
        Converter converter;
        if (converter.status() != CLR_SUCCESS) {
          failures[thread] = "clrCreate failed";
          return;
        }
        for (int row = 0; row < kRowsPerLoad; ++row) {
          if (converter.convert(loaderInks) != choice.expected) {
            failures[thread] = "wrong pixels in load " + std::to_string(load) +
                               ", row " + std::to_string(row);
            return;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int thread = 0; thread < kThreads; ++thread) {
    EXPECT_EQ(failures[thread], "") << "thread " << thread;
  }
}

}  // namespace
