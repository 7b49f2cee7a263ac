// ICC colour management through lcms2: the CMYK profile of the files and an
// RGB profile (sRGB unless the host names one) joined into one transform
// from ink amounts to B, G, R pixels.
//
// Everything that can be wrong with a profile is found here, while the host
// makes its settings and before any file is loaded: a missing or unreadable
// file, a file that is no ICC profile, a profile of the wrong colour space
// or of a kind that cannot serve as a device profile, a pair that lcms2
// cannot join. Each gets its own message naming the profile's file.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <lcms2.h>

#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include "host/color/image_transform.h"
#include "host/color/settings_internal.h"

namespace host_color {

namespace {

// A converter's source pixels hold Y, M, C, K ink amounts; a CMYK profile
// numbers its channels C, M, Y, K. Both run from 0 to 255 = full ink, as
// lcms2's plain CMYK formats do. Swapping (DOSWAP) reads the four bytes into
// channels 3, 2, 1, 0 and moving the first channel last (SWAPFIRST) then
// makes that 2, 1, 0, 3: yellow into channel 2, magenta into 1, cyan into 0,
// black into 3. So lcms2 reads our rows in place, with no reordered copy.
constexpr cmsUInt32Number kYellowMagentaCyanBlack8 =
    COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(1) | DOSWAP_SH(1) |
    SWAPFIRST_SH(1);

// B, G, R and a fourth byte that lcms2 skips; the converter sets it to 255.
constexpr cmsUInt32Number kBlueGreenRedAlpha8 = TYPE_BGRA_8;

// lcms2 tells what went wrong through its context's error handler, not
// through results. While a thread builds a transform, the messages of that
// thread are gathered in its own collector; on any other thread, and once
// the transform is built, the handler writes nothing. A transform shared by
// many threads therefore never makes the handler touch shared memory.
thread_local std::string* lcmsMessages = nullptr;

void collectLcmsMessage(cmsContext, cmsUInt32Number, const char* text) {
  if (lcmsMessages == nullptr || text == nullptr) return;
  // Called from C: nothing may be thrown through lcms2's frames.
  try {
    if (!lcmsMessages->empty()) lcmsMessages->append("; ");
    lcmsMessages->append(text);
  } catch (...) {
  }
}

class CollectLcmsMessages {
 public:
  explicit CollectLcmsMessages(std::string* messages) {
    lcmsMessages = messages;
  }
  ~CollectLcmsMessages() { lcmsMessages = nullptr; }
  CollectLcmsMessages(const CollectLcmsMessages&) = delete;
  CollectLcmsMessages& operator=(const CollectLcmsMessages&) = delete;
};

struct ContextDeleter {
  void operator()(cmsContext context) const { cmsDeleteContext(context); }
};
struct ProfileDeleter {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct TransformDeleter {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Context =
    std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextDeleter>;
using Profile = std::unique_ptr<void, ProfileDeleter>;
using Transform = std::unique_ptr<void, TransformDeleter>;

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

// An ICC signature as its four characters ("6CLR"), or in hexadecimal when
// they are not all printable.
std::string signatureText(uint32_t signature) {
  std::string text;
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char character = static_cast<char>((signature >> shift) & 0xFF);
    if (character < 0x20 || character > 0x7E) printable = false;
    text += character;
  }
  if (printable) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return "'" + text + "'";
  }
  char hexadecimal[16];
  snprintf(hexadecimal, sizeof hexadecimal, "0x%08X",
           static_cast<unsigned>(signature));
  return hexadecimal;
}

std::string colourSpaceName(cmsColorSpaceSignature space) {
  switch (space) {
    case cmsSigCmykData:
      return "CMYK";
    case cmsSigRgbData:
      return "RGB";
    case cmsSigGrayData:
      return "gray";
    case cmsSigLabData:
      return "Lab";
    case cmsSigXYZData:
      return "XYZ";
    case cmsSigCmyData:
      return "CMY";
    case cmsSigYCbCrData:
      return "YCbCr";
    default:
      return signatureText(space);
  }
}

// Device profiles describe the colours of one device's space and can be
// joined to any other; these three kinds cannot stand in for one.
const char* notADeviceProfile(cmsProfileClassSignature profileClass) {
  switch (profileClass) {
    case cmsSigLinkClass:
      return "a device link";
    case cmsSigAbstractClass:
      return "an abstract profile";
    case cmsSigNamedColorClass:
      return "a named colour profile";
    default:
      return nullptr;
  }
}

std::string systemMessage(int error) {
  return std::generic_category().message(error);
}

// What the file system says of `path`, before lcms2 is asked: a missing,
// unreadable or special file, or one that does not start as an ICC profile
// does, each gets a message of its own instead of lcms2's general refusal.
// Only regular files are opened, so a pipe or a device named by mistake
// cannot block the host.
bool checkProfileFile(const std::string& path, std::string* problem) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    *problem = "cannot open the profile (" + systemMessage(errno) + ")";
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    *problem = "is a directory, not an ICC profile";
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    *problem = "is not a regular file, so not an ICC profile";
    return false;
  }
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *problem = "cannot open the profile (" + systemMessage(errno) + ")";
    return false;
  }
  // The ICC header: 128 bytes, the signature "acsp" at byte 36.
  unsigned char header[128];
  const size_t headerBytes = fread(header, 1, sizeof header, file);
  const int readError = ferror(file) ? errno : 0;
  fclose(file);
  if (readError != 0) {
    *problem = "cannot read the profile (" + systemMessage(readError) + ")";
    return false;
  }
  if (headerBytes < sizeof header) {
    *problem = "not an ICC profile (" + std::to_string(headerBytes) +
               " bytes, less than the 128-byte ICC header)";
    return false;
  }
  if (memcmp(header + 36, "acsp", 4) != 0) {
    *problem = "not an ICC profile (no 'acsp' signature at byte 36)";
    return false;
  }
  return true;
}

// The profile's own description ("Coated press proof"), or "" when it has
// none worth showing.
std::string profileDescription(cmsHPROFILE profile) {
  char text[256] = {};
  const cmsUInt32Number length = cmsGetProfileInfoASCII(
      profile, cmsInfoDescription, "en", "US", text, sizeof text);
  if (length == 0) return "";
  text[sizeof text - 1] = '\0';
  std::string description(text);
  for (char& character : description) {
    if (static_cast<unsigned char>(character) < 0x20) character = ' ';
  }
  return description;
}

// Which side of the transform a profile stands on.
struct ProfileRole {
  cmsColorSpaceSignature space;
  const char* spaceName;  // "CMYK"
  cmsUInt32Number direction;
  const char* missingTables;  // what a profile lacks that cannot serve
};

const ProfileRole kCmykSource = {
    cmsSigCmykData, "CMYK", LCMS_USED_AS_INPUT,
    "a CMYK profile that colours cannot be converted from (it has no "
    "AToB table)"};
const ProfileRole kRgbDestination = {
    cmsSigRgbData, "RGB", LCMS_USED_AS_OUTPUT,
    "an RGB profile that colours cannot be converted into (it has neither "
    "matrix and curves nor a BToA table)"};

// Opens the profile at `path` in `context` and checks that it can play
// `role`. On failure returns null and sets *error to "PATH: what is wrong".
// With `data` the profile is read from those bytes, and `path` only names
// it.
Profile openProfile(cmsContext context, const std::string& path,
                    const ProfileRole& role, cmsUInt32Number intent,
                    std::string* error,
                    const std::vector<uint8_t>* data = nullptr) {
  std::string problem;
  if (data != nullptr) {
    if (data->size() < 128 || memcmp(data->data() + 36, "acsp", 4) != 0) {
      *error = path + ": not an ICC profile (no 'acsp' signature at byte 36)";
      return nullptr;
    }
  } else if (!checkProfileFile(path, &problem)) {
    *error = path + ": " + problem;
    return nullptr;
  }
  std::string messages;
  Profile profile;
  {
    CollectLcmsMessages collect(&messages);
    profile.reset(
        data != nullptr
            ? cmsOpenProfileFromMemTHR(context, data->data(),
                                       static_cast<cmsUInt32Number>(
                                           data->size()))
            : cmsOpenProfileFromFileTHR(context, path.c_str(), "r"));
  }
  if (profile == nullptr) {
    *error = path + ": not a readable ICC profile";
    if (!messages.empty()) *error += " (" + messages + ")";
    return nullptr;
  }
  const cmsColorSpaceSignature space = cmsGetColorSpace(profile.get());
  if (space != role.space) {
    *error = path + ": not " + (role.space == cmsSigRgbData ? "an " : "a ") +
             role.spaceName + " profile (its colour space is " +
             colourSpaceName(space) + ")";
    return nullptr;
  }
  const char* otherKind = notADeviceProfile(cmsGetDeviceClass(profile.get()));
  if (otherKind != nullptr) {
    *error = path + ": not a device profile (it is " + otherKind + ")";
    return nullptr;
  }
  // Where a profile lacks the table of the chosen intent, lcms2 uses its
  // perceptual one, so either will do.
  if (!cmsIsIntentSupported(profile.get(), intent, role.direction) &&
      !cmsIsIntentSupported(profile.get(), INTENT_PERCEPTUAL, role.direction)) {
    *error = path + ": " + role.missingTables;
    return nullptr;
  }
  return profile;
}

}  // namespace

class IccTransform {
 public:
  // The context goes last: the transform was made in it.
  Context context;
  Transform transform;
  std::string description;
};

void IccTransformDeleter::operator()(const IccTransform* transform) const {
  delete transform;
}

IccTransformPointer makeIccTransform(const clr::SettingsRequest& request,
                                     std::string* error) {
  IccTransformPointer none;
  std::unique_ptr<IccTransform> made(new IccTransform);
  // A context of its own, so that its error handler is ours alone and
  // nothing the transform does touches lcms2's global state.
  made->context.reset(cmsCreateContext(nullptr, nullptr));
  if (made->context == nullptr) {
    *error = "cannot set up lcms2 for the colour profiles (out of memory)";
    return none;
  }
  cmsContext context = made->context.get();
  cmsSetLogErrorHandlerTHR(context, collectLcmsMessage);
  const cmsUInt32Number intent = lcmsIntent(request.intent);

  Profile cmyk = openProfile(
      context, request.cmykProfilePath, kCmykSource, intent, error,
      request.cmykProfileData.empty() ? nullptr : &request.cmykProfileData);
  if (cmyk == nullptr) return none;
  std::string rgbName;
  Profile rgb;
  if (request.rgbProfilePath.empty()) {
    rgb.reset(cmsCreate_sRGBProfileTHR(context));
    if (rgb == nullptr) {
      *error = "cannot build the sRGB profile (out of memory)";
      return none;
    }
    rgbName = "sRGB (built in)";
  } else {
    rgb = openProfile(context, request.rgbProfilePath, kRgbDestination, intent,
                      error);
    if (rgb == nullptr) return none;
    rgbName = "RGB profile " + request.rgbProfilePath;
    const std::string rgbDescription = profileDescription(rgb.get());
    if (!rgbDescription.empty()) rgbName += " (\"" + rgbDescription + "\")";
  }

  std::string messages;
  {
    CollectLcmsMessages collect(&messages);
    // Without the one-pixel cache a transform keeps no state between calls,
    // which is what lets every converter share it across threads.
    made->transform.reset(cmsCreateTransformTHR(
        context, cmyk.get(), kYellowMagentaCyanBlack8, rgb.get(),
        kBlueGreenRedAlpha8, intent,
        cmsFLAGS_NOCACHE | (request.blackPointCompensation
                                ? cmsFLAGS_BLACKPOINTCOMPENSATION
                                : 0)));
  }
  if (made->transform == nullptr) {
    *error = request.cmykProfilePath + ": cannot be joined to " + rgbName;
    if (!messages.empty()) *error += " (" + messages + ")";
    return none;
  }

  made->description = "CMYK profile " + request.cmykProfilePath;
  const std::string cmykDescription = profileDescription(cmyk.get());
  if (!cmykDescription.empty()) {
    made->description += " (\"" + cmykDescription + "\")";
  }
  made->description += " to " + rgbName;
  return IccTransformPointer(made.release());
}

namespace {

// lcms2 counts pixels in 32 bits; the host-side API counts in size_t.
void transformPixels(cmsHTRANSFORM transform, const uint8_t* source,
                     uint8_t* destination, size_t pixelCount) {
  constexpr size_t kLargestCall = size_t{1} << 30;
  for (size_t done = 0; done < pixelCount;) {
    const size_t count =
        pixelCount - done < kLargestCall ? pixelCount - done : kLargestCall;
    cmsDoTransform(transform, source + 4 * done, destination + 4 * done,
                   static_cast<cmsUInt32Number>(count));
    done += count;
  }
}

// Runs at least this long are converted once and copied.
constexpr size_t kShortestCopiedRun = 8;

}  // namespace

// Bare paper around a scan and flat tints give long runs of one ink
// combination. lcms2's one-pixel cache would skip them, but it is written
// on every call and so is off in a shared transform; the runs are found
// here instead, in the caller's frame. On noisy rows there are none, and
// the whole row goes to lcms2 in one call.
void convertWithIcc(const IccTransform& transform, const uint8_t* source,
                    uint8_t* destination, size_t pixelCount) {
  cmsHTRANSFORM lcmsTransform = transform.transform.get();
  size_t unconverted = 0;  // the first pixel not converted yet
  size_t pixel = 0;
  while (pixel < pixelCount) {
    size_t runEnd = pixel + 1;
    while (runEnd < pixelCount &&
           memcmp(source + 4 * runEnd, source + 4 * pixel, 4) == 0) {
      ++runEnd;
    }
    if (runEnd - pixel >= kShortestCopiedRun) {
      transformPixels(lcmsTransform, source + 4 * unconverted,
                      destination + 4 * unconverted, pixel + 1 - unconverted);
      for (size_t copy = pixel + 1; copy < runEnd; ++copy) {
        memcpy(destination + 4 * copy, destination + 4 * pixel, 4);
      }
      unconverted = runEnd;
    }
    pixel = runEnd;
  }
  transformPixels(lcmsTransform, source + 4 * unconverted,
                  destination + 4 * unconverted, pixelCount - unconverted);
  for (pixel = 0; pixel < pixelCount; ++pixel) {
    destination[4 * pixel + 3] = 255;
  }
}

std::string describeIcc(const IccTransform& transform) {
  return transform.description;
}

}  // namespace host_color

namespace clr {

bool iccAvailable() { return true; }

std::string iccEngineVersion() {
  // The running library's version, as 2140 for 2.14.
  const int version = cmsGetEncodedCMMversion();
  return "lcms2 " + std::to_string(version / 1000) + "." +
         std::to_string(version / 10 % 100);
}

class ImageTransform {
 public:
  // The context goes last: the transform was made in it.
  host_color::Context context;
  host_color::Transform transform;
  size_t sourceBytes = 0;  // a pixel's, on each side
  size_t destinationBytes = 0;
  std::string sourceDescription;
  std::string destinationDescription;
};

}  // namespace clr

namespace host_color {

namespace {

struct LayoutFacts {
  cmsColorSpaceSignature space;
  const char* spaceName;
  cmsUInt32Number format;
  size_t bytes;
};

LayoutFacts factsOf(clr::PixelLayout layout) {
  switch (layout) {
    case clr::PixelLayout::Gray8:
      return {cmsSigGrayData, "gray", TYPE_GRAY_8, 1};
    case clr::PixelLayout::Bgr8:
      return {cmsSigRgbData, "RGB", TYPE_BGR_8, 3};
    case clr::PixelLayout::Cmyk8:
      break;
  }
  return {cmsSigCmykData, "CMYK", TYPE_CMYK_8, 4};
}

// lcms2's sRGB, or a gray of sRGB's tone curve on the D50 white that ICC
// profiles are joined at, so that gray levels mean what an sRGB gray's do.
Profile builtInProfile(cmsContext context, clr::PixelLayout layout) {
  if (layout == clr::PixelLayout::Bgr8) {
    return Profile(cmsCreate_sRGBProfileTHR(context));
  }
  if (layout != clr::PixelLayout::Gray8) return nullptr;
  const cmsFloat64Number srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055,
                                         1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(context, 4, srgbCurve);
  if (curve == nullptr) return nullptr;
  Profile gray(cmsCreateGrayProfileTHR(context, cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  return gray;
}

// Opens one side's profile: the built-in one of its space when the request
// names none.
Profile openSide(cmsContext context, const clr::ProfileSource& source,
                 clr::PixelLayout layout, cmsUInt32Number direction,
                 cmsUInt32Number intent, std::string* description,
                 std::string* error) {
  const LayoutFacts facts = factsOf(layout);
  if (source.name.empty() && source.data.empty()) {
    Profile profile = builtInProfile(context, layout);
    if (profile == nullptr) {
      *error = std::string("no built-in ") + facts.spaceName +
               " profile: a " + facts.spaceName + " profile must be named";
      return nullptr;
    }
    *description = std::string(layout == clr::PixelLayout::Bgr8
                                   ? "sRGB"
                                   : "gray of sRGB's tone curve") +
                   ", built in";
    return profile;
  }
  const ProfileRole role = {
      facts.space, facts.spaceName, direction,
      direction == LCMS_USED_AS_INPUT
          ? "a profile that colours cannot be converted from (it has no "
            "AToB table)"
          : "a profile that colours cannot be converted into (it has no "
            "BToA table)"};
  Profile profile = openProfile(context, source.name, role, intent, error,
                                source.data.empty() ? nullptr : &source.data);
  if (profile != nullptr) *description = profileDescription(profile.get());
  return profile;
}

}  // namespace

}  // namespace host_color

namespace clr {

std::shared_ptr<const ImageTransform> makeImageTransform(
    const TransformRequest& request, std::string* error) {
  std::string unused;
  if (error == nullptr) error = &unused;
  try {
    error->clear();
    auto made = std::make_shared<ImageTransform>();
    made->context.reset(cmsCreateContext(nullptr, nullptr));
    if (made->context == nullptr) {
      *error = "cannot set up lcms2 for the colour profiles (out of memory)";
      return nullptr;
    }
    cmsContext context = made->context.get();
    cmsSetLogErrorHandlerTHR(context, host_color::collectLcmsMessage);
    const cmsUInt32Number intent = host_color::lcmsIntent(request.intent);
    host_color::Profile source = host_color::openSide(
        context, request.source, request.sourceLayout, LCMS_USED_AS_INPUT,
        intent, &made->sourceDescription, error);
    if (source == nullptr) return nullptr;
    host_color::Profile destination = host_color::openSide(
        context, request.destination, request.destinationLayout,
        LCMS_USED_AS_OUTPUT, intent, &made->destinationDescription, error);
    if (destination == nullptr) return nullptr;
    const host_color::LayoutFacts from =
        host_color::factsOf(request.sourceLayout);
    const host_color::LayoutFacts to =
        host_color::factsOf(request.destinationLayout);
    std::string messages;
    {
      host_color::CollectLcmsMessages collect(&messages);
      // As for the loads' transform: no one-pixel cache, so that threads
      // may share it.
      made->transform.reset(cmsCreateTransformTHR(
          context, source.get(), from.format, destination.get(), to.format,
          intent,
          cmsFLAGS_NOCACHE | (request.blackPointCompensation
                                  ? cmsFLAGS_BLACKPOINTCOMPENSATION
                                  : 0)));
    }
    if (made->transform == nullptr) {
      const std::string sourceName =
          request.source.name.empty() ? "the built-in profile"
                                      : request.source.name;
      const std::string destinationName = request.destination.name.empty()
                                              ? "the built-in profile"
                                              : request.destination.name;
      *error = sourceName + ": cannot be joined to " + destinationName;
      if (!messages.empty()) *error += " (" + messages + ")";
      return nullptr;
    }
    made->sourceBytes = from.bytes;
    made->destinationBytes = to.bytes;
    return made;
  } catch (const std::bad_alloc&) {
    *error = "out of memory while setting up the colour conversion";
    return nullptr;
  }
}

void transformImagePixels(const ImageTransform& transform,
                          const uint8_t* source, uint8_t* destination,
                          size_t pixelCount) {
  constexpr size_t kLargestCall = size_t{1} << 28;
  for (size_t done = 0; done < pixelCount;) {
    const size_t count =
        pixelCount - done < kLargestCall ? pixelCount - done : kLargestCall;
    cmsDoTransform(transform.transform.get(),
                   source + transform.sourceBytes * done,
                   destination + transform.destinationBytes * done,
                   static_cast<cmsUInt32Number>(count));
    done += count;
  }
}

std::string sourceDescription(const ImageTransform& transform) {
  return transform.sourceDescription;
}

std::string destinationDescription(const ImageTransform& transform) {
  return transform.destinationDescription;
}

PixelLayout profileLayoutOf(const std::vector<uint8_t>& profile, bool* known) {
  *known = false;
  if (profile.size() < 128) return PixelLayout::Bgr8;
  host_color::Context context(cmsCreateContext(nullptr, nullptr));
  if (context == nullptr) return PixelLayout::Bgr8;
  host_color::Profile opened(cmsOpenProfileFromMemTHR(
      context.get(), profile.data(),
      static_cast<cmsUInt32Number>(profile.size())));
  if (opened == nullptr) return PixelLayout::Bgr8;
  switch (cmsGetColorSpace(opened.get())) {
    case cmsSigGrayData:
      *known = true;
      return PixelLayout::Gray8;
    case cmsSigRgbData:
      *known = true;
      return PixelLayout::Bgr8;
    case cmsSigCmykData:
      *known = true;
      return PixelLayout::Cmyk8;
    default:
      return PixelLayout::Bgr8;
  }
}

std::string profileDescriptionOf(const std::vector<uint8_t>& profile) {
  if (profile.size() < 128) return "";
  host_color::Context context(cmsCreateContext(nullptr, nullptr));
  if (context == nullptr) return "";
  host_color::Profile opened(cmsOpenProfileFromMemTHR(
      context.get(), profile.data(),
      static_cast<cmsUInt32Number>(profile.size())));
  if (opened == nullptr) return "";
  return host_color::profileDescription(opened.get());
}

}  // namespace clr
