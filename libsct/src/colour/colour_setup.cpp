#include "colour_setup.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "host/color/image_transform.h"
#include "unicode.h"

namespace sct {

namespace {

// Checks, before any file is touched, the profiles that no CMYK engine
// reads: --separate must be a CMYK profile colours can be converted into,
// --rgb-profile an RGB one, --input-profile one of gray, RGB or CMYK that
// colours can be converted from. Sets *problem on failure.
bool checkProfiles(const ColourChoices& choices, std::string* problem) {
  const auto joins = [&](const std::string& sourcePath,
                         clr::PixelLayout sourceLayout,
                         const std::string& destinationPath,
                         clr::PixelLayout destinationLayout) {
    clr::TransformRequest request;
    request.source.name = sourcePath;
    request.sourceLayout = sourceLayout;
    request.destination.name = destinationPath;
    request.destinationLayout = destinationLayout;
    request.intent = choices.intent;
    return clr::makeImageTransform(request, problem) != nullptr;
  };
  if (choices.separation.given() &&
      !joins("", clr::PixelLayout::Bgr8, choices.separation.path,
             clr::PixelLayout::Cmyk8)) {
    return false;
  }
  if (choices.rgb.given() &&
      !joins("", clr::PixelLayout::Bgr8, choices.rgb.path,
             clr::PixelLayout::Bgr8)) {
    return false;
  }
  if (choices.input.given()) {
    // Its space decides which pictures it is for.
    for (const clr::PixelLayout layout :
         {clr::PixelLayout::Bgr8, clr::PixelLayout::Gray8,
          clr::PixelLayout::Cmyk8}) {
      std::string unused;
      clr::TransformRequest request;
      request.source.name = choices.input.path;
      request.sourceLayout = layout;
      if (clr::makeImageTransform(request, &unused) != nullptr) return true;
    }
    return joins(choices.input.path, clr::PixelLayout::Bgr8, "",
                 clr::PixelLayout::Bgr8);
  }
  return true;
}

// The bytes of the profile at `path` (nothing for an empty path), which an
// output embeds.
void readProfileBytes(const std::string& path, std::vector<uint8_t>* bytes) {
  if (path.empty()) return;
  std::ifstream stream(path, std::ios::binary);
  if (stream) {
    bytes->assign(std::istreambuf_iterator<char>(stream),
                  std::istreambuf_iterator<char>());
  }
  if (bytes->empty()) {
    throw ColourSetupError(printableName(path) + ": cannot read the profile");
  }
}

}  // namespace

void setUpColour(const ColourRequest& request,
                 std::optional<FileFormat> outputFormat,
                 ConversionOptions* options) {
  clr::SettingsRequest colour;
  colour.cmykProfilePath = request.cmykProfile;
  colour.rgbProfilePath = request.rgbProfile;
  if (request.intent) colour.intent = *request.intent;
  colour.blackPointCompensation = request.blackPointCompensation;
  ColourChoices& choices = options->colour;
  choices.target = request.separation ? ColourTarget::kCmyk
                   : request.gray     ? ColourTarget::kGray
                   : options->rgb || !colour.rgbProfilePath.empty()
                       ? ColourTarget::kRgb
                       : ColourTarget::kAsOutputHolds;
  choices.intent = colour.intent;
  choices.blackPointCompensation = colour.blackPointCompensation;
  choices.ignoreEmbedded = request.ignoreEmbedded;
  choices.cmyk.path = colour.cmykProfilePath;
  choices.rgb.path = colour.rgbProfilePath;
  choices.separation.path = request.separation.value_or("");
  choices.input.path = request.inputProfile;
  // CMYK stays CMYK wherever the output holds it, unless RGB is asked for;
  // gray is made from the inks themselves.
  const bool cmykOutput = outputFormat && holdsCmyk(*outputFormat);
  options->keepCmyk =
      request.keepCmyk ||
      (choices.target != ColourTarget::kRgb &&
       (cmykOutput || choices.target == ColourTarget::kGray));

  // The engine for CMYK inks takes an RGB profile only together with a
  // CMYK one; alone, the RGB profile is checked as a destination of its
  // own.
  std::string problem;
  if (!checkProfiles(choices, &problem)) throw ColourSetupError(problem);
  readProfileBytes(colour.rgbProfilePath, &options->rgbProfile);
  readProfileBytes(colour.cmykProfilePath, &options->cmykProfile);
  readProfileBytes(choices.separation.path, &choices.separation.bytes);
  readProfileBytes(choices.input.path, &choices.input.bytes);
  // A CMYK --input-profile is the engine of CMYK inputs that embed no
  // profile; one they embed still wins, as it does over the formula.
  clr::SettingsRequest engine = colour;
  bool inputLayoutKnown = false;
  if (engine.cmykProfilePath.empty() && choices.input.given() &&
      clr::profileLayoutOf(choices.input.bytes, &inputLayoutKnown) ==
          clr::PixelLayout::Cmyk8 &&
      inputLayoutKnown) {
    engine.cmykProfilePath = choices.input.path;
  }
  if (engine.cmykProfilePath.empty()) engine.rgbProfilePath.clear();
  options->rgbSettings = clr::makeSettings(engine, &problem);
  if (!options->rgbSettings) throw ColourSetupError(problem);
  options->colourRequest = colour;
  options->defaultCmykProfile = engine.cmykProfilePath;
  options->ignoreEmbeddedProfiles = choices.ignoreEmbedded;
  choices.rgb.bytes = options->rgbProfile;
  choices.cmyk.bytes = options->cmykProfile;
  // Inks that become RGB carry no CMYK profile.
  if (!options->keepCmyk) options->cmykProfile.clear();
  options->loadSettings = options->rgbSettings;
  if (options->keepCmyk) {
    clr::SettingsRequest passThrough;
    passThrough.output = clr::OutputMode::CmykPassThrough;
    options->loadSettings = clr::makeSettings(passThrough, &problem);
    if (!options->loadSettings) throw ColourSetupError(problem);
  }
}

}  // namespace sct
