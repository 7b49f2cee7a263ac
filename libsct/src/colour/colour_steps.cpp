/*
 * Takes a picture as loaded to the colour target the user chose, one row at a time.
 * decideColourSteps looks at the target and the kind of picture and hands over to separate, toGray
 * or toRgbProfile, which build a pixel step and, through converting, move the loaded bitmap into a
 * ColourRows. The picture then already describes the result (shape, profile, ink flag) although no
 * pixel is converted yet, so the rows must be run before its pixels are used. A null result means
 * the pixels stay as read. applyColourSteps runs both halves for a whole picture in memory.
 */
#include "colour_steps.h"

#include <memory>
#include <utility>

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

// Knows only gray and RGB: a CMYK layout would come out as "sRGB", so callers pass Gray8 or Bgr8.
const char* builtInName(clr::PixelLayout layout) {
  return layout == clr::PixelLayout::Gray8 ? "sRGB gray" : "sRGB";
}

// The layout the library returns counts only when it also sets `known`. A profile whose space it
// cannot tell therefore matches no layout, and the caller moves on to its next choice.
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
  // An embedded profile of another space, such as a CMYK one in an RGB file, is passed over
  // without an error, and --input-profile gets its turn.
  if (!picture.profile.icc.empty() &&
      profileIsFor(picture.profile.icc, layout)) {
    // profile.name goes to the colour library along with the bytes; space.name is the wording that
    // notes print.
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
    // The profile stays empty and `managed` false. separate and toRgbProfile pass the empty
    // profile on as the built-in space, while toGray takes the false flag as its cue to use
    // luminance weights instead of a transform.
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

// Turns the library's failure into a FileError that names the picture, so that in a batch only
// this file fails. Callers ask for the transform before they call converting, so when this throws
// the picture still holds the bitmap it was read with.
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

// The converter of `step` for `picture`, whose bitmap becomes the shape
// of the `bitsPerPixel` pixels it makes. The step is fed the picture's gray
// levels (8-bit gray) or blue, green, red triples (anything else) when
// `feedsBgr`, the pixels as read otherwise.
std::unique_ptr<ColourRows> converting(Picture& picture, int32_t bitsPerPixel,
                                       bool feedsBgr, size_t stepScratchBytes,
                                       ColourRows::PixelStep step) {
  const FltBitmap& read = *picture.bitmap;
  // Gray levels and rows that already are triples go to the step as read.
  const bool widensToBgr =
      feedsBgr && !isGrayBitmap(read) && read.bitsPerPixel != 24;
  // Made while picture.bitmap still holds the pixels, whose width and height it copies.
  Bitmap made = bitmapShape(read.width, read.height, bitsPerPixel);
  // From here the pixels belong to the ColourRows and the picture keeps only the new shape.
  // Whatever a caller needs to know of the bitmap as read, such as whether it is gray, it must ask
  // before calling converting.
  Bitmap asRead = std::move(picture.bitmap);
  picture.bitmap = std::move(made);
  return std::make_unique<ColourRows>(std::move(asRead), bitsPerPixel,
                                      widensToBgr, stepScratchBytes,
                                      std::move(step));
}

// A step of `transform` alone, fed gray levels, triples or inks as the
// transform's source layout is.
ColourRows::PixelStep transformStep(
    std::shared_ptr<const clr::ImageTransform> transform, size_t width) {
  // The step holds its own share of the transform, which so outlives the function that made it.
  // The scratch argument goes unused, which is why these steps are set up with 0 scratch bytes.
  return [transform, width](const uint8_t* from, uint8_t* to, uint8_t*) {
    clr::transformImagePixels(*transform, from, to, width);
  };
}

// The usual luminance weights of video and print (ITU-R BT.601), for
// colours no profile defines.
uint8_t luminance(uint8_t blue, uint8_t green, uint8_t red) {
  // The weights add up to 1000 and the 500 rounds to nearest, so the result fits a byte: white
  // gives (255000 + 500) / 1000 = 255, and pure red (76245 + 500) / 1000 = 76.
  return static_cast<uint8_t>((114u * blue + 587u * green + 299u * red + 500u) /
                              1000u);
}

std::unique_ptr<ColourRows> separate(Picture& picture, const std::string& path,
                                     const ColourChoices& choices,
                                     bool outputCarriesProfile,
                                     const NoteSink& notes,
                                     const NoteSink& details) {
  // Asked before converting swaps the bitmap, since both the source layout and the note further
  // down depend on it.
  const bool gray = isGrayBitmap(*picture.bitmap);
  const clr::PixelLayout layout =
      gray ? clr::PixelLayout::Gray8 : clr::PixelLayout::Bgr8;
  const SourceSpace source = sourceOf(picture, path, layout, choices);
  const clr::ProfileSource press = {choices.separation.path,
                                    choices.separation.bytes};
  const auto transform = transformFor(source.profile, layout, press,
                                      clr::PixelLayout::Cmyk8, choices, path);
  const size_t width = static_cast<size_t>(picture.bitmap->width);
  // Four inks of one byte each make 32 bits. A gray picture is fed as plain levels despite
  // `feedsBgr`, which matches the Gray8 layout its transform was made for.
  std::unique_ptr<ColourRows> rows =
      converting(picture, 32, true, 0, transformStep(transform, width));
  picture.inks = true;
  picture.fromCmyk = false;
  // The old profile describes gray or RGB and would mislabel the inks, so it goes even when no
  // press profile takes its place.
  picture.profile = ColourProfile{};
  if (outputCarriesProfile) picture.profile.icc = choices.separation.bytes;
  const std::string pressName = printableName(choices.separation.path);
  notes(path, std::string(gray ? "gray" : "RGB") +
                  " separated to CMYK through " + source.name + " and " +
                  pressName + howText(choices));
  // `details` may be empty, which skips the text; `notes` is called without such a test and needs
  // a function behind it.
  if (details) {
    details(path, profilesDetail(*transform, source.name, pressName));
  }
  return rows;
}

// Takes one of four routes: inks through their profile, inks by formula and luminance, RGB through
// a managed profile, or RGB by luminance alone. An 8-bit gray picture is not sent here by
// decideColourSteps.
std::unique_ptr<ColourRows> toGray(Picture& picture, const std::string& path,
                                   const ColourChoices& choices,
                                   const NoteSink& notes,
                                   const NoteSink& details) {
  const size_t width = static_cast<size_t>(picture.bitmap->width);
  const clr::ProfileSource grayProfile;  // the built-in sRGB gray
  std::unique_ptr<ColourRows> rows;
  if (picture.inks) {
    if (!picture.profile.icc.empty()) {
      const NamedProfile& named =
          choices.cmyk.given() ? choices.cmyk : choices.input;
      // Told by comparing bytes: a profile equal to the named option's goes by that option's name,
      // even if the file embeds the same one. This affects names only, as the transform reads the
      // picture's own bytes either way.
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
      rows = converting(picture, 8, false, 0, transformStep(transform, width));
      notes(path, "CMYK converted to gray through " + name + " and " +
                      builtInName(clr::PixelLayout::Gray8) + howText(choices));
      if (details) {
        details(path, profilesDetail(*transform, name,
                                     builtInName(clr::PixelLayout::Gray8)));
      }
    } else {
      // Goes by way of a BGRA row, for which the step asks 4 * width scratch bytes: 400 for 100
      // pixels. It can have them because inks are fed as read, which leaves the scratch row free.
      rows = converting(
          picture, 8, false, 4 * width,
          [width](const uint8_t* from, uint8_t* to, uint8_t* bgra) {
            clr::convertCmykToBgra(nullptr, from, bgra, width);
            for (size_t x = 0; x < width; ++x) {
              // The fourth byte of each BGRA pixel carries no colour and is skipped.
              to[x] = luminance(bgra[4 * x], bgra[4 * x + 1], bgra[4 * x + 2]);
            }
          });
      notes(path,
            "CMYK converted to gray by the plain formula and luminance "
            "weights (no CMYK profile)");
    }
    picture.inks = false;
    picture.profile = ColourProfile{};
    return rows;
  }
  // RGB that was made from CMYK gets an empty, unmanaged space, so it goes by luminance weights
  // even when --input-profile names an RGB profile.
  const SourceSpace source =
      picture.fromCmyk
          ? SourceSpace{}
          : sourceOf(picture, path, clr::PixelLayout::Bgr8, choices);
  if (source.managed) {
    const auto transform =
        transformFor(source.profile, clr::PixelLayout::Bgr8, grayProfile,
                     clr::PixelLayout::Gray8, choices, path);
    rows = converting(picture, 8, true, 0, transformStep(transform, width));
    notes(path, "RGB converted to gray through " + source.name + " and " +
                    builtInName(clr::PixelLayout::Gray8) + howText(choices));
    if (details) {
      details(path, profilesDetail(*transform, source.name,
                                   builtInName(clr::PixelLayout::Gray8)));
    }
  } else {
    rows = converting(picture, 8, true, 0,
                      [width](const uint8_t* from, uint8_t* to, uint8_t*) {
                        // `from` holds blue, green, red triples whatever the bitmap's depth was,
                        // since `feedsBgr` is set.
                        for (size_t x = 0; x < width; ++x) {
                          to[x] = luminance(from[3 * x], from[3 * x + 1],
                                            from[3 * x + 2]);
                        }
                      });
    notes(path,
          "RGB converted to gray by luminance weights (no colour profile)");
  }
  picture.fromCmyk = false;
  picture.profile = ColourProfile{};
  return rows;
}

// RGB in a space other than --rgb-profile's, converted into it.
std::unique_ptr<ColourRows> toRgbProfile(Picture& picture,
                                         const std::string& path,
                                         const ColourChoices& choices,
                                         const NoteSink& notes,
                                         const NoteSink& details) {
  const SourceSpace source =
      sourceOf(picture, path, clr::PixelLayout::Bgr8, choices);
  // Already in the wanted space: returns before the picture is touched. The comparison is byte for
  // byte, so the same space written as a different profile is still converted, and so is a picture
  // with no profile, from the built-in sRGB.
  if (source.managed && source.profile.data == choices.rgb.bytes) {
    return nullptr;
  }
  const clr::ProfileSource destination = {choices.rgb.path, choices.rgb.bytes};
  const auto transform =
      transformFor(source.profile, clr::PixelLayout::Bgr8, destination,
                   clr::PixelLayout::Bgr8, choices, path);
  const size_t width = static_cast<size_t>(picture.bitmap->width);
  std::unique_ptr<ColourRows> rows =
      converting(picture, 24, true, 0, transformStep(transform, width));
  // Reset as a whole first, so that nothing else recorded with the old profile stays beside the
  // new bytes.
  picture.profile = ColourProfile{};
  picture.profile.icc = choices.rgb.bytes;
  const std::string rgbName = printableName(choices.rgb.path);
  notes(path, "RGB converted to RGB through " + source.name + " and " +
                  rgbName + howText(choices));
  if (details) details(path, profilesDetail(*transform, source.name, rgbName));
  return rows;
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
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can warn when a new intent is not handled.
  return "perceptual";
}

std::string cmykToRgbNote(const clr::Settings* settings,
                          const std::string& profileName,
                          const ColourChoices& choices) {
  // Without ICC profiles in the settings no profile took part, so the names and the intent would
  // be untrue and the fixed formula text is used. `profileName` is inserted as it comes, so the
  // caller must pass it in printable form.
  if (!clr::usesIcc(settings)) return kCmykByFormula;
  const std::string rgbName =
      choices.rgb.given() ? printableName(choices.rgb.path) : "sRGB";
  return "CMYK converted to RGB through " + profileName + " and " + rgbName +
         howText(choices);
}

// The parameter `read` is empty once moved, so the scratch size is taken from the member read_,
// which must therefore be declared before scratch_. A widened row of 100 pixels needs 300 bytes.
ColourRows::ColourRows(Bitmap read, int32_t bitsPerPixel, bool widensToBgr,
                       size_t stepScratchBytes, PixelStep step)
    : read_(std::move(read)),
      bitsPerPixel_(bitsPerPixel),
      widensToBgr_(widensToBgr),
      // The widened row, or the step's own: no step needs both.
      scratch_(widensToBgr ? 3 * static_cast<size_t>(read_->width)
                           : stepScratchBytes),
      step_(std::move(step)) {}

// Counts pixels only, without row padding. The division by 8 comes first, so the depth must be a
// multiple of 8: 100 pixels of 24 bits take 300 bytes, while a depth below 8 would give 0.
size_t ColourRows::readRowBytes() const {
  return static_cast<size_t>(read_->width) *
         static_cast<size_t>(read_->bitsPerPixel / 8);
}

// The same for the pixels made: 100 pixels separated to 32-bit CMYK take 400 bytes.
size_t ColourRows::rowBytes() const {
  return static_cast<size_t>(read_->width) *
         static_cast<size_t>(bitsPerPixel_ / 8);
}

// `from` must hold readRowBytes() bytes and `to` have room for rowBytes(). The calls share one
// scratch row, so a ColourRows must not convert two rows at the same time on different threads.
void ColourRows::convertRow(const uint8_t* from, uint8_t* to) {
  if (widensToBgr_) {
    rowToBgr(*read_, from, scratch_.data());
    // The scratch row is the step's input here, so the step gets null for its own; one that needs
    // scratch must be built without widening.
    step_(scratch_.data(), to, nullptr);
  } else {
    step_(from, to, scratch_.data());
  }
}

// Even when it returns null the picture may have changed: readSeparations is set in each case, and
// a CMYK picture may gain or lose its profile. Throws FileError when the library cannot make a
// transform.
std::unique_ptr<ColourRows> decideColourSteps(Picture& picture,
                                              const std::string& path,
                                              const ColourChoices& choices,
                                              bool outputCarriesProfile,
                                              const NoteSink& notes,
                                              const NoteSink& details) {
  const bool colourInput = picture.inks || picture.bitmap->bitsPerPixel != 8 ||
                           !isGrayBitmap(*picture.bitmap);
  // Counts the channels of the input, not of the bitmap: RGB made from CMYK still gives 4, other
  // colour pictures 3 and 8-bit gray 1.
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
    // Must come before the gray branch, because toGray chooses between a transform and the plain
    // formula by whether this profile is empty. A profile the file brought itself is kept.
    if (picture.profile.icc.empty() && inputIsCmyk) {
      picture.profile.icc = choices.input.bytes;
    }
    if (choices.target == ColourTarget::kGray) {
      return toGray(picture, path, choices, notes, details);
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
    return nullptr;
  }
  switch (choices.target) {
    case ColourTarget::kCmyk:
      return separate(picture, path, choices, outputCarriesProfile, notes,
                      details);
    case ColourTarget::kGray:
      if (colourInput) return toGray(picture, path, choices, notes, details);
      // Gray already: the pixels and their profile stay, without a note.
      return nullptr;
    case ColourTarget::kRgb:
    case ColourTarget::kAsOutputHolds:
      // Gray pictures are not moved into an RGB profile, and RGB made from CMYK stays as it was
      // loaded.
      if (choices.rgb.given() && colourInput && !picture.fromCmyk) {
        return toRgbProfile(picture, path, choices, notes, details);
      }
      return nullptr;
  }
  return nullptr;
}

void applyColourSteps(Picture& picture, const std::string& path,
                      const ColourChoices& choices, bool outputCarriesProfile,
                      const NoteSink& notes, const NoteSink& details) {
  // After this call the picture describes the result but has only its shape. If creating the
  // bitmap below throws, the picture is left in that state and must not be used.
  const std::unique_ptr<ColourRows> rows = decideColourSteps(
      picture, path, choices, outputCarriesProfile, notes, details);
  if (!rows) return;
  // Refers to the bitmap that `rows` owns, so it stays valid when picture.bitmap is replaced at
  // the end.
  const FltBitmap& read = rows->read();
  Bitmap made =
      createBitmap(read.width, read.height, rows->bitsPerPixel(), path);
  for (int32_t row = 0; row < read.height; ++row) {
    // imageRow finds the row in each bitmap separately, as the two differ in depth and so in row
    // length.
    rows->convertRow(imageRow(read, row), imageRow(*made, row));
  }
  picture.bitmap = std::move(made);
}

}  // namespace sct
