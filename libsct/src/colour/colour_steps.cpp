#include "colour_steps.h"

#include <string.h>

#include <memory>

#include "bitmap.h"
#include "errors.h"
#include "host/color/image_transform.h"
#include "unicode.h"

namespace sct {

namespace {

// Where a picture's colours are defined, and how a note names that.
struct SourceSpace {
  clr::ProfileSource profile;  // empty: the built-in one of the space
  std::string name;            // "its embedded profile", "in.icc", "sRGB"
  bool managed = false;        // a profile of the file's or the user's
};

const char* builtInName(clr::PixelLayout layout) {
  return layout == clr::PixelLayout::Gray8 ? "sRGB gray" : "sRGB";
}

bool profileIsFor(const std::vector<uint8_t>& profile,
                  clr::PixelLayout layout) {
  bool known = false;
  const clr::PixelLayout profileLayout = clr::profileLayoutOf(profile, &known);
  return known && profileLayout == layout;
}

// The space of a gray or RGB picture: its own profile, else
// --input-profile when it is of that space, else the built-in one.
SourceSpace sourceOf(const Picture& picture, const std::string& path,
                     clr::PixelLayout layout, const ColourChoices& choices) {
  SourceSpace space;
  if (!picture.profile.icc.empty() &&
      profileIsFor(picture.profile.icc, layout)) {
    space.profile.name = "the profile embedded in " + path;
    space.profile.data = picture.profile.icc;
    space.name = "its embedded profile";
    space.managed = true;
  } else if (choices.input.given() &&
             profileIsFor(choices.input.bytes, layout)) {
    space.profile.name = choices.input.path;
    space.profile.data = choices.input.bytes;
    space.name = printableName(choices.input.path);
    space.managed = true;
  } else {
    space.name = builtInName(layout);
  }
  return space;
}

// ", relative", ", relative, with black point compensation".
std::string howText(const ColourChoices& choices) {
  return std::string(", ") + intentWord(choices.intent) +
         (choices.blackPointCompensation ? ", with black point compensation"
                                         : "");
}

std::shared_ptr<const clr::ImageTransform> transformFor(
    const clr::ProfileSource& source, clr::PixelLayout sourceLayout,
    const clr::ProfileSource& destination, clr::PixelLayout destinationLayout,
    const ColourChoices& choices, const std::string& path) {
  clr::TransformRequest request;
  request.source = source;
  request.sourceLayout = sourceLayout;
  request.destination = destination;
  request.destinationLayout = destinationLayout;
  request.intent = choices.intent;
  request.blackPointCompensation = choices.blackPointCompensation;
  std::string problem;
  std::shared_ptr<const clr::ImageTransform> transform =
      clr::makeImageTransform(request, &problem);
  if (!transform)
    throw FileError(path, "cannot convert its colours: " + problem);
  return transform;
}

// For -v: 'sRGB ("sRGB, built in") to press.icc ("Coated FOGRA39")'.
std::string profilesDetail(const clr::ImageTransform& transform,
                           const std::string& sourceName,
                           const std::string& destinationName) {
  const auto described = [](const std::string& name,
                            const std::string& description) {
    return description.empty() ? name : name + " (\"" + description + "\")";
  };
  return "profiles: " +
         described(sourceName, clr::sourceDescription(transform)) + " to " +
         described(destinationName, clr::destinationDescription(transform));
}

// A new bitmap of `bitsPerPixel` whose rows are `picture`'s, each put
// through `convert(sourceRow, destinationRow)` where the source row holds
// the picture's gray levels (8-bit gray) or B, G, R triples (anything else).
template <typename Convert>
Bitmap convertedBitmap(const FltBitmap& bitmap, int32_t bitsPerPixel,
                       const std::string& path, Convert convert) {
  Bitmap converted =
      createBitmap(bitmap.width, bitmap.height, bitsPerPixel, path);
  const bool gray = isGrayBitmap(bitmap);
  std::vector<uint8_t> bgr(gray ? 0 : 3 * static_cast<size_t>(bitmap.width));
  for (int32_t row = 0; row < bitmap.height; ++row) {
    const uint8_t* source = imageRow(bitmap, row);
    if (!gray) {
      rowToBgr(bitmap, source, bgr.data());
      source = bgr.data();
    }
    convert(source, imageRow(*converted, row));
  }
  return converted;
}

// The usual luminance weights of video and print (ITU-R BT.601), for
// colours no profile defines.
uint8_t luminance(uint8_t blue, uint8_t green, uint8_t red) {
  return static_cast<uint8_t>((114u * blue + 587u * green + 299u * red + 500u) /
                              1000u);
}

void separate(Picture& picture, const std::string& path,
              const ColourChoices& choices, bool outputCarriesProfile,
              const NoteSink& notes, const NoteSink& details) {
  const FltBitmap& bitmap = *picture.bitmap;
  const bool gray = isGrayBitmap(bitmap);
  const clr::PixelLayout layout =
      gray ? clr::PixelLayout::Gray8 : clr::PixelLayout::Bgr8;
  const SourceSpace source = sourceOf(picture, path, layout, choices);
  const clr::ProfileSource press = {choices.separation.path,
                                    choices.separation.bytes};
  const auto transform = transformFor(source.profile, layout, press,
                                      clr::PixelLayout::Cmyk8, choices, path);
  const size_t width = static_cast<size_t>(bitmap.width);
  picture.bitmap =
      convertedBitmap(bitmap, 32, path, [&](const uint8_t* from, uint8_t* to) {
        clr::transformImagePixels(*transform, from, to, width);
      });
  picture.inks = true;
  picture.fromCmyk = false;
  picture.profile = ColourProfile{};
  if (outputCarriesProfile) picture.profile.icc = choices.separation.bytes;
  const std::string pressName = printableName(choices.separation.path);
  notes(path, std::string(gray ? "gray" : "RGB") +
                  " separated to CMYK through " + source.name + " and " +
                  pressName + howText(choices));
  if (details) {
    details(path, profilesDetail(*transform, source.name, pressName));
  }
}

void toGray(Picture& picture, const std::string& path,
            const ColourChoices& choices, const NoteSink& notes,
            const NoteSink& details) {
  const FltBitmap& bitmap = *picture.bitmap;
  const size_t width = static_cast<size_t>(bitmap.width);
  const clr::ProfileSource grayProfile;  // the built-in sRGB gray
  if (picture.inks) {
    if (!picture.profile.icc.empty()) {
      const NamedProfile& named =
          choices.cmyk.given() ? choices.cmyk : choices.input;
      const bool embedded =
          !named.given() || picture.profile.icc != named.bytes;
      const std::string name = embedded ? std::string("its embedded profile")
                                        : printableName(named.path);
      const clr::ProfileSource inks = {
          embedded ? "the profile embedded in " + path : named.path,
          picture.profile.icc};
      const auto transform =
          transformFor(inks, clr::PixelLayout::Cmyk8, grayProfile,
                       clr::PixelLayout::Gray8, choices, path);
      Bitmap converted = createBitmap(bitmap.width, bitmap.height, 8, path);
      for (int32_t row = 0; row < bitmap.height; ++row) {
        clr::transformImagePixels(*transform, imageRow(bitmap, row),
                                  imageRow(*converted, row), width);
      }
      picture.bitmap = std::move(converted);
      notes(path, "CMYK converted to gray through " + name + " and " +
                      builtInName(clr::PixelLayout::Gray8) + howText(choices));
      if (details) {
        details(path, profilesDetail(*transform, name,
                                     builtInName(clr::PixelLayout::Gray8)));
      }
    } else {
      Bitmap converted = createBitmap(bitmap.width, bitmap.height, 8, path);
      std::vector<uint8_t> bgra(4 * width);
      for (int32_t row = 0; row < bitmap.height; ++row) {
        clr::convertCmykToBgra(nullptr, imageRow(bitmap, row), bgra.data(),
                               width);
        uint8_t* out = imageRow(*converted, row);
        for (size_t x = 0; x < width; ++x) {
          out[x] = luminance(bgra[4 * x], bgra[4 * x + 1], bgra[4 * x + 2]);
        }
      }
      picture.bitmap = std::move(converted);
      notes(path,
            "CMYK converted to gray by the plain formula and luminance "
            "weights (no CMYK profile)");
    }
    picture.inks = false;
    picture.profile = ColourProfile{};
    return;
  }
  const SourceSpace source =
      picture.fromCmyk
          ? SourceSpace{}
          : sourceOf(picture, path, clr::PixelLayout::Bgr8, choices);
  if (source.managed) {
    const auto transform =
        transformFor(source.profile, clr::PixelLayout::Bgr8, grayProfile,
                     clr::PixelLayout::Gray8, choices, path);
    picture.bitmap =
        convertedBitmap(bitmap, 8, path, [&](const uint8_t* from, uint8_t* to) {
          clr::transformImagePixels(*transform, from, to, width);
        });
    notes(path, "RGB converted to gray through " + source.name + " and " +
                    builtInName(clr::PixelLayout::Gray8) + howText(choices));
    if (details) {
      details(path, profilesDetail(*transform, source.name,
                                   builtInName(clr::PixelLayout::Gray8)));
    }
  } else {
    picture.bitmap =
        convertedBitmap(bitmap, 8, path, [&](const uint8_t* from, uint8_t* to) {
          for (size_t x = 0; x < width; ++x) {
            to[x] = luminance(from[3 * x], from[3 * x + 1], from[3 * x + 2]);
          }
        });
    notes(path,
          "RGB converted to gray by luminance weights (no colour profile)");
  }
  picture.fromCmyk = false;
  picture.profile = ColourProfile{};
}

// RGB in a space other than --rgb-profile's, converted into it.
void toRgbProfile(Picture& picture, const std::string& path,
                  const ColourChoices& choices, const NoteSink& notes,
                  const NoteSink& details) {
  const SourceSpace source =
      sourceOf(picture, path, clr::PixelLayout::Bgr8, choices);
  if (source.managed && source.profile.data == choices.rgb.bytes) return;
  const clr::ProfileSource destination = {choices.rgb.path, choices.rgb.bytes};
  const auto transform =
      transformFor(source.profile, clr::PixelLayout::Bgr8, destination,
                   clr::PixelLayout::Bgr8, choices, path);
  const FltBitmap& bitmap = *picture.bitmap;
  const size_t width = static_cast<size_t>(bitmap.width);
  picture.bitmap =
      convertedBitmap(bitmap, 24, path, [&](const uint8_t* from, uint8_t* to) {
        clr::transformImagePixels(*transform, from, to, width);
      });
  picture.profile = ColourProfile{};
  picture.profile.icc = choices.rgb.bytes;
  const std::string rgbName = printableName(choices.rgb.path);
  notes(path, "RGB converted to RGB through " + source.name + " and " +
                  rgbName + howText(choices));
  if (details) details(path, profilesDetail(*transform, source.name, rgbName));
}

}  // namespace

const char* intentWord(clr::Intent intent) {
  switch (intent) {
    case clr::Intent::Perceptual:
      return "perceptual";
    case clr::Intent::RelativeColorimetric:
      return "relative";
    case clr::Intent::Saturation:
      return "saturation";
    case clr::Intent::AbsoluteColorimetric:
      return "absolute";
  }
  return "perceptual";
}

std::string cmykToRgbNote(const clr::Settings* settings,
                          const std::string& profileName,
                          const ColourChoices& choices) {
  if (!clr::usesIcc(settings)) return kCmykByFormula;
  const std::string rgbName =
      choices.rgb.given() ? printableName(choices.rgb.path) : "sRGB";
  return "CMYK converted to RGB through " + profileName + " and " + rgbName +
         howText(choices);
}

bool colourStepsConvertPixels(const Picture& picture,
                              const ColourChoices& choices) {
  const bool colourInput = picture.inks || picture.bitmap->bitsPerPixel != 8 ||
                           !isGrayBitmap(*picture.bitmap);
  if (picture.inks) return choices.target == ColourTarget::kGray;
  switch (choices.target) {
    case ColourTarget::kCmyk:
      return true;
    case ColourTarget::kGray:
      return colourInput;
    case ColourTarget::kRgb:
    case ColourTarget::kAsOutputHolds:
      return choices.rgb.given() && colourInput && !picture.fromCmyk;
  }
  return true;
}

void applyColourSteps(Picture& picture, const std::string& path,
                      const ColourChoices& choices, bool outputCarriesProfile,
                      const NoteSink& notes, const NoteSink& details) {
  const bool colourInput = picture.inks || picture.bitmap->bitsPerPixel != 8 ||
                           !isGrayBitmap(*picture.bitmap);
  picture.readSeparations = picture.inks || picture.fromCmyk ? 4
                            : colourInput                    ? 3
                                                             : 1;
  if (choices.cmyk.given() && !picture.inks && !picture.fromCmyk) {
    notes(path, "--cmyk-profile " + printableName(choices.cmyk.path) +
                    " not used: the input is " +
                    (colourInput ? "RGB" : "gray") + ", not CMYK");
  }
  if (picture.inks) {
    const bool inputIsCmyk =
        choices.input.given() &&
        profileIsFor(choices.input.bytes, clr::PixelLayout::Cmyk8);
    if (picture.profile.icc.empty() && inputIsCmyk) {
      picture.profile.icc = choices.input.bytes;
    }
    if (choices.target == ColourTarget::kGray) {
      toGray(picture, path, choices, notes, details);
      return;
    }
    // Inks stay inks. --separate has nothing to separate; --cmyk-profile
    // labels them where the output carries a profile, and otherwise did
    // nothing.
    if (choices.separation.given()) {
      notes(path, "profile " + printableName(choices.separation.path) +
                      " not needed: CMYK kept");
    }
    if (choices.cmyk.given() && !outputCarriesProfile) {
      notes(path, "profile " + printableName(choices.cmyk.path) +
                      " not needed: CMYK kept");
      picture.profile = ColourProfile{};
    }
    return;
  }
  switch (choices.target) {
    case ColourTarget::kCmyk:
      separate(picture, path, choices, outputCarriesProfile, notes, details);
      return;
    case ColourTarget::kGray:
      if (colourInput) toGray(picture, path, choices, notes, details);
      return;
    case ColourTarget::kRgb:
    case ColourTarget::kAsOutputHolds:
      if (choices.rgb.given() && colourInput && !picture.fromCmyk) {
        toRgbProfile(picture, path, choices, notes, details);
      }
      return;
  }
}

}  // namespace sct
