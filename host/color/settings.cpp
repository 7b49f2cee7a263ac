// The host-side API of the colour library: settings made once, installed
// per thread, and copied into each converter that clrCreate makes.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "host/color/color_settings.h"
#include "host/color/settings_internal.h"

namespace {

// Each thread's own choice. A load runs entirely on the thread that called
// fltLoad, so the converter it creates finds the host's choice here without
// the module carrying anything.
thread_local std::shared_ptr<const clr::Settings> threadSettings;

// Doubles as the validity test for an intent: makeSettings refuses a request whose intent gets
// null here, so describeProfiles can append the result to a string without a check of its own.
const char* intentName(clr::Intent intent) {
  switch (intent) {
    case clr::Intent::Perceptual:
      return "perceptual";
    case clr::Intent::RelativeColorimetric:
      return "relative colorimetric";
    case clr::Intent::Saturation:
      return "saturation";
    case clr::Intent::AbsoluteColorimetric:
      return "absolute colorimetric";
  }
  // Reached only by a number cast to Intent that matches no enumerator.
  return nullptr;
}

bool knownOutput(clr::OutputMode output) {
  return output == clr::OutputMode::Bgra ||
         output == clr::OutputMode::CmykPassThrough;
}

}  // namespace

namespace host_color {

// Hands back a shared pointer of its own, so the settings outlive a later useSettingsOnThisThread
// on this thread for as long as the caller holds them.
std::shared_ptr<const clr::Settings> settingsOfThisThread() {
  return threadSettings;
}

}  // namespace host_color

namespace clr {

// Refuses contradictory requests before any profile is read, and reports each failure as null plus
// a message. A request without profile paths succeeds with a null transform, which means the plain
// formula.
std::shared_ptr<const Settings> makeSettings(const SettingsRequest& request,
                                             std::string* error) {
  std::string unused;
  // From here on every path may write *error unchecked, makeIccTransform included, which does not
  // test the pointer itself.
  if (error == nullptr) error = &unused;
  try {
    error->clear();
    if (!knownOutput(request.output)) {
      *error = "unknown colour output mode " +
               std::to_string(static_cast<int>(request.output));
      return nullptr;
    }
    if (intentName(request.intent) == nullptr) {
      *error = "unknown rendering intent " +
               std::to_string(static_cast<int>(request.intent));
      return nullptr;
    }
    if (request.output == OutputMode::CmykPassThrough) {
      // Only one path goes into the message: the CMYK profile if both are named.
      const std::string& named = request.cmykProfilePath.empty()
                                     ? request.rgbProfilePath
                                     : request.cmykProfilePath;
      if (!named.empty()) {
        *error = named +
                 ": not used: CMYK pass-through output converts no colour, "
                 "so it takes no profile";
        return nullptr;
      }
    }
    if (request.cmykProfilePath.empty() && !request.rgbProfilePath.empty()) {
      *error = request.rgbProfilePath +
               ": not used: an RGB profile takes effect only together with a "
               "CMYK profile to convert from";
      return nullptr;
    }

    auto settings = std::make_shared<Settings>();
    settings->output = request.output;
    settings->intent = request.intent;
    settings->blackPointCompensation = request.blackPointCompensation;
    // Pass-through requests with a path were refused above, so a transform is only ever built for
    // Bgra output.
    if (!request.cmykProfilePath.empty()) {
      settings->transform = host_color::makeIccTransform(request, error);
      // makeIccTransform has already set the message.
      if (settings->transform == nullptr) return nullptr;
    }
    return settings;
  } catch (const std::bad_alloc&) {
    *error = "out of memory while setting up the colour conversion";
    return nullptr;
  }
}

// Replaces the choice of the calling thread alone; null brings back the default, the plain
// formula.
void useSettingsOnThisThread(std::shared_ptr<const Settings> settings) {
  threadSettings = std::move(settings);
}

std::string describeSettings(const Settings* settings) {
  if (settings != nullptr && settings->output == OutputMode::CmykPassThrough) {
    return "C, M, Y, K ink amounts passed through (no colour conversion)";
  }
  if (settings == nullptr || settings->transform == nullptr) {
    return "B, G, R by the plain ink formula (no colour management)";
  }
  return "B, G, R by ICC: " + describeProfiles(settings);
}

// Gives, for example, the text of describeIcc followed by ", perceptual intent, black point
// compensation".
std::string describeProfiles(const Settings* settings) {
  if (!usesIcc(settings)) return "";
  return host_color::describeIcc(*settings->transform) + ", " +
         intentName(settings->intent) + " intent" +
         (settings->blackPointCompensation ? ", black point compensation"
                                           : "");
}

bool usesIcc(const Settings* settings) {
  return settings != nullptr && settings->transform != nullptr &&
         settings->output == OutputMode::Bgra;
}

// Looks at the transform and not at the output mode, so null settings and pass-through settings
// both convert by the plain formula. Each buffer must hold 4 * pixelCount bytes.
void convertCmykToBgra(const Settings* settings, const uint8_t* cmyk,
                       uint8_t* bgra, size_t pixelCount) {
  if (cmyk == nullptr || bgra == nullptr) return;
  const host_color::IccTransform* transform =
      settings == nullptr ? nullptr : settings->transform.get();
  // The engines read the loader's Y, M, C, K order; pixels are put in that
  // order a thousand at a time.
  constexpr size_t kPixelsAtATime = 1024;
  uint8_t inks[4 * kPixelsAtATime];
  for (size_t done = 0; done < pixelCount;) {
    // The last run takes what is left: 2500 pixels go as 1024, 1024 and 452. Comparing the
    // remainder, rather than done + kPixelsAtATime, cannot overflow.
    const size_t run =
        pixelCount - done < kPixelsAtATime ? pixelCount - done : kPixelsAtATime;
    // The caller's pixels are const, so the reordered copy goes into inks, which each run
    // overwrites from its start.
    host_color::swapCyanAndYellow(cmyk + 4 * done, inks, run);
    if (transform != nullptr) {
      host_color::convertWithIcc(*transform, inks, bgra + 4 * done, run);
    } else {
      host_color::inksToBlueGreenRed(inks, bgra + 4 * done, run);
    }
    done += run;
  }
}

}  // namespace clr
