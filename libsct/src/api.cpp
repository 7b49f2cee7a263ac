// The public C interface over the tool's own readers, writers and SCT
// glue: each call catches what the C++ below throws and turns it into a
// status and a message, so that nothing but C crosses into the caller.
#include "sct/sct.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "api_shared.h"
#include "batch.h"
#include "colour_setup.h"
#include "colour_steps.h"
#include "convert.h"
#include "describe.h"
#include "errors.h"
#include "file_kind.h"
#include "format_library.h"
#include "host/color/color_settings.h"
#include "interrupt.h"
#include "memory_budget.h"
#include "module.h"
#include "sct_files.h"
#include "standard_streams.h"
#include "testcard.h"
#include "thumbnail.h"
#include "unicode.h"

// Made by fail() and owned by the caller until sct_error_free. The text that sct_error_message
// returns points into `message`, so it dies with the error.
struct sct_error {
  sct_status status;
  std::string message;
};

// One set of choices for many calls. The calls take it as const and read it when they run, so
// changing it between two calls affects the later one. A null pointer to it stands for these
// defaults.
struct sct_options {
  // Unset: the output's name decides, see outputFormatOf.
  std::optional<sct::FileFormat> format;
  bool replace = true;
  // Both resolutions are 0 or both lie in 1 to 100000; the setter refuses a mix.
  int32_t xResolution = 0;
  int32_t yResolution = 0;
  bool keepCmyk = false;
  bool rgb = false;
  bool allowTruncated = false;
  bool lenient = false;
  // Looked at by reads into memory alone: sct_read and conversionForRead.
  bool readCmykAsRgb = false;
  std::optional<std::string> name;
  int quality = sct::kDefaultJpegQuality;
  int compressionLevel = 0;  // 0: the writers' default
  sct::TiffCompression compression = sct::TiffCompression::kDeflate;
  // Called with `notesContext` as its first argument; null means that notes are not passed on.
  sct_note_sink notes = nullptr;
  void* notesContext = nullptr;
  bool gray = false;
  std::string cmykProfile;  // empty: the formula
  sct_note_sink details = nullptr;
  void* detailsContext = nullptr;
  // Has no value when unset; the setter turns an empty path into no value too, so a value here
  // names a path.
  std::optional<std::string> separation;  // the CMYK output profile
  std::string rgbProfile;                 // empty: sRGB
  std::string inputProfile;
  std::optional<clr::Intent> intent;
  bool blackPointCompensation = false;
  bool ignoreEmbedded = false;
  std::optional<sct::Background> background;
  sct::JpegSampling sampling = sct::JpegSampling::kByQuality;
  int32_t lineLayout = FLT_LINES_DECIDE;
  unsigned threads = 1;
  std::string module;  // empty: the one beside the library
};

// Collects jobs and settings until sct_batch_run plans and runs them. Running leaves the jobs in
// place, so a second run takes the same list again.
struct sct_batch {
  // Jobs as added; an output not given is planned from the input.
  std::vector<std::pair<std::string, std::optional<std::string>>> jobs;
  // Needed when a job was added without an output; sct_batch_run refuses such a job if this is
  // unset.
  std::optional<std::string> extension;
  std::optional<std::string> directory;
  unsigned jobsAtOnce = 0;  // 0: one per core
  sct::Verbosity verbosity = sct::Verbosity::kNormal;
  FILE* messages = nullptr;  // null: stderr
  bool summary = true;
};

// Owns what a caller's sct_image points to: `image.samples` and `image.icc_profile` point into the
// two vectors, and `image.internal` points back to this struct so that sct_image_free can find it.
// Resizing a vector after its pointer is taken would leave the image pointing at freed memory.
struct sct_image_storage {
  sct_image image;
  std::vector<uint8_t> samples;
  std::vector<uint8_t> profile;
};

namespace {

// A filter module, loaded once for the process the first time a call needs
// it (the default one from beside the library); every call shares it, as
// the module keeps no state. One that cannot be loaded gives every caller
// the same message.
const sct::FilterModule& loadedModule(const std::string& given) {
  // After the first attempt either `module` is set or `problem` tells why it is not.
  struct Loaded {
    std::unique_ptr<sct::FilterModule> module;
    std::string problem;
  };
  static std::mutex mutex;
  static std::map<std::string, Loaded> modules;
  // Held while the module is opened too, so threads that ask for the same one at once load it once
  // and the later ones wait. The reference returned stays good after the unlock, because entries
  // are not erased and a std::map does not move them when others are added.
  std::lock_guard<std::mutex> lock(mutex);
  // The key is the path as given: two spellings of one path are two entries, and the default
  // module has the empty path as its key.
  const auto [entry, added] = modules.try_emplace(given);
  Loaded& loaded = entry->second;
  // The entry exists before the attempt, so a failure is remembered as well: later calls with this
  // path get the same message without another attempt, even if the file has appeared since.
  if (added) {
    try {
      loaded.module = sct::FilterModule::open(
          given.empty() ? sct::FilterModule::defaultPath() : given);
    } catch (const std::exception& error) {
      loaded.problem = error.what();
    }
  }
  // Thrown for the first caller and later ones alike; guarded() turns it into SCT_ERROR_SETUP.
  if (!loaded.module) throw sct::ModuleError(loaded.problem);
  return *loaded.module;
}

// Empty for null options as for options without a module; loadedModule takes that as the default
// path.
std::string modulePathOf(const sct_options* options) {
  return options != nullptr ? options->module : std::string();
}

// A failure for the caller, when it asked for one.
sct_status fail(sct_error** error, sct_status status, std::string message) {
  // If the error itself cannot be allocated, `*error` becomes null and the returned status is all
  // the caller learns. What `*error` held before is overwritten, not freed.
  if (error != nullptr) {
    *error = new (std::nothrow) sct_error{status, std::move(message)};
  }
  return status;
}

// Tells a file that could not be opened from one whose content is wrong, by the wording of the
// problem. rfind(text, 0) == 0 tests for a beginning; "No such file" may stand anywhere, as the
// system's own words can follow others. Changing those messages elsewhere changes the status
// callers get.
bool isFileProblem(const std::string& problem) {
  return problem.rfind("cannot open", 0) == 0 ||
         problem.rfind("is a directory", 0) == 0 ||
         problem.rfind("not a regular file", 0) == 0 ||
         problem.find("No such file") != std::string::npos;
}

// Runs `work`, turning what it throws into a status and a message.
template <typename Work>
sct_status guarded(sct_error** error, const std::string& output, Work work) {
  // Cleared before the work, so that after a success the caller does not find an old pointer
  // there.
  if (error != nullptr) *error = nullptr;
  // Handlers are tried from top to bottom, so the particular ones must stay above std::exception,
  // which would otherwise take bad_alloc and the rest and report them all as SCT_ERROR_FORMAT.
  try {
    work();
    return SCT_OK;
  } catch (const sct::OutputExistsError& failure) {
    return fail(error, SCT_ERROR_EXISTS, failure.what());
  } catch (const sct::FileError& failure) {
    const std::string& problem = failure.problem();
    // Memory is tested first, then the file, and what remains is bad content. With output
    // "out.tif", a problem "bad header" on "in.sct" gives SCT_ERROR_FORMAT, while the same words
    // on "out.tif" give SCT_ERROR_FILE, since a failure on the output concerns writing.
    const sct_status status =
        problem.find("too large for memory") != std::string::npos
            ? SCT_ERROR_MEMORY
        : failure.path() == output || isFileProblem(problem)
            ? SCT_ERROR_FILE
            : SCT_ERROR_FORMAT;
    return fail(error, status, failure.what());
  } catch (const sct::ModuleError& failure) {
    return fail(error, SCT_ERROR_SETUP, failure.what());
  } catch (const std::bad_alloc&) {
    return fail(error, SCT_ERROR_MEMORY, "out of memory");
  } catch (const std::exception& failure) {
    return fail(error, SCT_ERROR_FORMAT, failure.what());
  }
}

// What the tool's conversions take, from the options, through the same
// colour set-up as the tool's own: for an output of `outputFormat`, CMYK
// stays CMYK where the format holds it; `keepCmyk` keeps it in any case (a
// read into memory).
sct::ConversionOptions conversionOptions(
    const sct_options* options, std::optional<sct::FileFormat> outputFormat,
    bool keepCmyk) {
  // Built once, on the first call, and then just read, so threads can share it.
  static const sct_options defaults;
  const sct_options& given = options != nullptr ? *options : defaults;
  sct::ConversionOptions conversion;
  conversion.rgb = given.rgb;
  // The request carries the caller's wishes; setUpColour works out from it, and from the output
  // format, the colour members of the conversion.
  sct::ColourRequest colour;
  // The parameter forces it for reads into memory; the option asks for it on writes.
  colour.keepCmyk = keepCmyk || given.keepCmyk;
  // A read into memory keeps what the file holds; gray is made by writes
  // and conversions.
  colour.gray = given.gray && !keepCmyk;
  colour.cmykProfile = given.cmykProfile;
  // Nor is a read separated or put into another RGB space.
  if (!keepCmyk) {
    // Left unset for a read that keeps its inks, so these two profiles have no effect on such a
    // read even when the options name them.
    colour.separation = given.separation;
    colour.rgbProfile = given.rgbProfile;
  }
  colour.inputProfile = given.inputProfile;
  colour.intent = given.intent;
  colour.blackPointCompensation = given.blackPointCompensation;
  colour.ignoreEmbedded = given.ignoreEmbedded;
  try {
    // Fills the conversion in place. sct_write later relies on its `keepCmyk`, `rgbSettings` and
    // `colour`, which nothing below assigns.
    sct::setUpColour(colour, outputFormat, &conversion);
  } catch (const sct::ColourSetupError& error) {
    // Rethrown as a ModuleError so that guarded() reports SCT_ERROR_SETUP; as a plain exception it
    // would count as a bad file.
    throw sct::ModuleError(error.what());
  }
  // This is the format the options name, not the `outputFormat` parameter: the parameter steers
  // the colour set-up alone, and this stays empty when the caller left the choice to the file
  // name.
  conversion.outputFormat = given.format;
  conversion.replaceOutput = given.replace;
  conversion.xResolution = given.xResolution;
  conversion.yResolution = given.yResolution;
  conversion.allowTruncated = given.allowTruncated;
  conversion.sctReading.lenient = given.lenient;
  conversion.sctReading.lineLayout = given.lineLayout;
  conversion.background = given.background;
  conversion.jpegSampling = given.sampling;
  conversion.packing.threads = given.threads;
  conversion.sctName = given.name;
  conversion.jpegQuality = given.quality;
  // Level 0 leaves the default that `packing` was constructed with.
  if (given.compressionLevel > 0) {
    conversion.packing.level = given.compressionLevel;
  }
  conversion.compression = given.compression;
  if (given.notes != nullptr) {
    // Sink and context are copied into the lambda, which therefore does not depend on the options
    // object. What the context points to must still live as long as the conversion runs. The two
    // strings are borrowed for the call, so a sink that wants to keep them has to copy them.
    const sct_note_sink sink = given.notes;
    void* context = given.notesContext;
    conversion.notes = [sink, context](const std::string& path,
                                       const std::string& note) {
      sink(context, path.c_str(), note.c_str());
    };
  }
  // The same arrangement as for the notes, with its own sink and context, so a caller can take one
  // stream without the other.
  if (given.details != nullptr) {
    const sct_note_sink sink = given.details;
    void* context = given.detailsContext;
    conversion.details = [sink, context](const std::string& path,
                                         const std::string& detail) {
      sink(context, path.c_str(), detail.c_str());
    };
  }
  return conversion;
}

// The format an output is written in: the options', else its name's.
std::optional<sct::FileFormat> outputFormatOf(const sct_options* options,
                                              const std::string& path) {
  // A format set in the options wins over the extension: with PNG set, "out.tif" is written as
  // PNG. Without one, a name that tells no format gives an empty result.
  if (options != nullptr && options->format) return options->format;
  return sct::formatOfPath(path);
}

// Puts the loading off: the module is opened when the returned function is first called, and a
// ModuleError comes out there. The path is held by value, so the options need not outlive the
// source.
sct::ModuleSource moduleSource(const sct_options* options) {
  // The written return type matters: without it the lambda would return by value instead of
  // handing out the one shared module.
  return [path = modulePathOf(options)]() -> const sct::FilterModule& {
    return loadedModule(path);
  };
}

// Has no default case, so that a compiler which checks switches over enums can point out a format
// added to FileFormat and forgotten here. A value outside the enum falls through to
// SCT_FORMAT_UNKNOWN.
sct_format publicFormat(sct::FileFormat format) {
  switch (format) {
    case sct::FileFormat::kSct:
      return SCT_FORMAT_SCT;
    case sct::FileFormat::kTiff:
      return SCT_FORMAT_TIFF;
    case sct::FileFormat::kPng:
      return SCT_FORMAT_PNG;
    case sct::FileFormat::kJpeg:
      return SCT_FORMAT_JPEG;
    case sct::FileFormat::kPpm:
      return SCT_FORMAT_PPM;
    case sct::FileFormat::kPgm:
      return SCT_FORMAT_PGM;
    case sct::FileFormat::kPnm:
      return SCT_FORMAT_PNM;
  }
  return SCT_FORMAT_UNKNOWN;
}

// The reverse of publicFormat. SCT_FORMAT_UNKNOWN and numbers outside the enum both come back
// empty, so a caller that must tell them apart has to compare with SCT_FORMAT_UNKNOWN itself. The
// default is needed because C callers can pass any integer.
std::optional<sct::FileFormat> internalFormat(sct_format format) {
  switch (format) {
    case SCT_FORMAT_SCT:
      return sct::FileFormat::kSct;
    case SCT_FORMAT_TIFF:
      return sct::FileFormat::kTiff;
    case SCT_FORMAT_PNG:
      return sct::FileFormat::kPng;
    case SCT_FORMAT_JPEG:
      return sct::FileFormat::kJpeg;
    case SCT_FORMAT_PPM:
      return sct::FileFormat::kPpm;
    case SCT_FORMAT_PGM:
      return sct::FileFormat::kPgm;
    case SCT_FORMAT_PNM:
      return sct::FileFormat::kPnm;
    default:
      return std::nullopt;
  }
}

// The fractional value wins when there is one: 299.72 with 300 gives 299.72, 0 with 300 gives 300.
// A negative value counts as absent, and 0 means that neither is known.
double resolutionOf(double precise, int32_t whole) {
  return precise > 0 ? precise : (whole > 0 ? whole : 0);
}

// A picture as the caller sees it: gray, RGB, or CMYK inks, packed rows.
sct_image_storage* imageOf(const sct::Picture& picture) {
  const FltBitmap& bitmap = *picture.bitmap;
  // Held by the unique_ptr until the end, so an allocation that fails below does not leak it. The
  // caller of imageOf owns the result.
  auto storage = std::make_unique<sct_image_storage>();
  sct_image& image = storage->image;
  image.width = bitmap.width;
  image.height = bitmap.height;
  // An 8-bit bitmap that fails isGrayBitmap is expanded to RGB below, since its bytes cannot be
  // handed out as gray levels.
  const bool gray = bitmap.bitsPerPixel == 8 && sct::isGrayBitmap(bitmap);
  // 32 bits alone are not enough: without the `inks` mark such a bitmap is treated as colour and
  // goes through rowToRgb.
  const bool inks = picture.inks && bitmap.bitsPerPixel == 32;
  image.colour_model = gray ? SCT_GRAY : inks ? SCT_CMYK : SCT_RGB;
  // The values of sct_colour_model double as channel counts, here and in validImage, sct_image_new
  // and sct_probe. Renumbering the enum would break every size computed from it.
  image.channels = static_cast<int32_t>(image.colour_model);
  // Widened before multiplying, so that a large picture does not overflow 32 bits. An RGB picture
  // 100 pixels wide gets 300 bytes a row, with no padding.
  image.stride = static_cast<size_t>(image.width) *
                 static_cast<size_t>(image.channels);
  storage->samples.resize(image.stride * static_cast<size_t>(image.height));
  // Goes row by row through imageRow, so nothing here assumes that the bitmap's own rows are
  // packed.
  for (int32_t row = 0; row < image.height; ++row) {
    const uint8_t* from = sct::imageRow(bitmap, row);
    uint8_t* to = storage->samples.data() + image.stride * row;
    if (gray || inks) {
      memcpy(to, from, image.stride);
    } else {
      sct::rowToRgb(bitmap, from, to);
    }
  }
  // Taken after the resize, which could have moved the samples; nothing below changes their
  // number.
  image.samples = storage->samples.data();
  image.x_resolution =
      resolutionOf(picture.preciseXResolution, picture.xResolution);
  image.y_resolution =
      resolutionOf(picture.preciseYResolution, picture.yResolution);
  // Copied, because the picture belongs to the caller of imageOf and may be gone long before the
  // image is freed.
  storage->profile = picture.profile.icc;
  image.icc_profile =
      storage->profile.empty() ? nullptr : storage->profile.data();
  image.icc_profile_size = storage->profile.size();
  image.internal = storage.get();
  // Ownership passes to the caller here; `internal` holds the same address for sct_image_free.
  return storage.release();
}

// The caller's image as a picture for the writers: gray 8 bits, RGB as
// blue, green, red, CMYK as 32-bit inks.
sct::Picture pictureOf(const sct_image& image, const std::string& path) {
  sct::Picture picture;
  const int32_t depth = image.colour_model == SCT_GRAY  ? 8
                        : image.colour_model == SCT_RGB ? 24
                                                        : 32;
  picture.bitmap = sct::createBitmap(image.width, image.height, depth, path);
  for (int32_t row = 0; row < image.height; ++row) {
    // Steps by the caller's stride, which may be longer than the pixels need; the bytes beyond
    // them are not copied.
    const uint8_t* from = image.samples + image.stride * row;
    uint8_t* to = sct::imageRow(*picture.bitmap, row);
    const size_t pixels = static_cast<size_t>(image.width);
    if (depth == 24) {
      for (size_t x = 0; x < pixels; ++x) {
        // Swaps the first and third byte: a pixel given as 10, 20, 30 is stored as 30, 20, 10.
        // Gray and CMYK need no reordering and are copied whole.
        to[3 * x] = from[3 * x + 2];
        to[3 * x + 1] = from[3 * x + 1];
        to[3 * x + 2] = from[3 * x];
      }
    } else {
      memcpy(to, from, pixels * static_cast<size_t>(depth / 8));
    }
  }
  picture.inks = depth == 32;
  // Adding a half before the cut rounds to the nearest whole number: 299.72 becomes 300 and 72.4
  // becomes 72. The exact values are kept beside the rounded ones.
  picture.xResolution = static_cast<int32_t>(image.x_resolution + 0.5);
  picture.yResolution = static_cast<int32_t>(image.y_resolution + 0.5);
  picture.preciseXResolution = image.x_resolution;
  picture.preciseYResolution = image.y_resolution;
  // Both the pointer and the size must be set; otherwise the picture carries no profile.
  if (image.icc_profile != nullptr && image.icc_profile_size > 0) {
    picture.profile.icc.assign(image.icc_profile,
                               image.icc_profile + image.icc_profile_size);
  }
  return picture;
}

// Guards pictureOf, which reads height rows of width pixels without further checks.
bool validImage(const sct_image* image) {
  if (image == nullptr || image->samples == nullptr || image->width < 1 ||
      image->height < 1) {
    return false;
  }
  // Tested before the stride, because the model is the factor in that product: an unknown value
  // would make the comparison meaningless.
  if (image->colour_model != SCT_GRAY && image->colour_model != SCT_RGB &&
      image->colour_model != SCT_CMYK) {
    return false;
  }
  // A longer row is fine, a shorter one is not: RGB 100 pixels wide needs a stride of at least
  // 300. The length of the samples as a whole cannot be checked; the caller answers for it.
  return image->stride >= static_cast<size_t>(image->width) *
                              static_cast<size_t>(image->colour_model);
}

// Gray output and three channels or kept inks ask for opposite things, as
// the tool's --gray with --rgb or --keep-cmyk does.
bool coloursAgree(const sct_options* options) {
  // Asked by the writing calls when they start rather than by the setters, so the options may be
  // set in any order and may disagree for a while in between.
  return options == nullptr || !options->gray ||
         !(options->rgb || options->keepCmyk);
}

// Each call puts its own name in front of this.
const char* const kColoursDisagree =
    "gray output excludes RGB output and kept CMYK";

// The lambda takes unsigned char because tolower is undefined for the negative values a plain char
// can have, as bytes of UTF-8 text do.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Text for the caller, freed with sct_free; throws bad_alloc.
char* copiedText(const std::string& text) {
  // One byte more for the terminating zero, which the memcpy takes along from c_str(). It must be
  // malloc, since sct_free releases the text with free().
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Case does not matter. An unknown word comes back empty, which the setter turns into
// SCT_ERROR_ARGUMENT.
std::optional<clr::Intent> intentNamed(const std::string& name) {
  const std::string lower = lowerCase(name);
  if (lower == "perceptual") return clr::Intent::Perceptual;
  if (lower == "relative") return clr::Intent::RelativeColorimetric;
  if (lower == "saturation") return clr::Intent::Saturation;
  if (lower == "absolute") return clr::Intent::AbsoluteColorimetric;
  return std::nullopt;
}

struct NamedColour {
  const char* name;
  sct::Background colour;
};

// Names are in lower case, as backgroundNamed lowers the text before it compares. "green" is 0,
// 128, 0 as in CSS, not full green.
constexpr NamedColour kNamedColours[] = {
    {"white", {255, 255, 255}}, {"black", {0, 0, 0}},
    {"gray", {128, 128, 128}},  {"grey", {128, 128, 128}},
    {"red", {255, 0, 0}},       {"green", {0, 128, 0}},
    {"blue", {0, 0, 255}},      {"yellow", {255, 255, 0}},
    {"cyan", {0, 255, 255}},    {"magenta", {255, 0, 255}},
};

// "white", "#ffcc00", "#fc0": a background as CSS names them.
std::optional<sct::Background> backgroundNamed(const std::string& text) {
  const std::string lower = lowerCase(text);
  for (const NamedColour& named : kNamedColours) {
    if (lower == named.name) return named.colour;
  }
  // Needs a '#' and then nothing but hexadecimal digits. Checking this first means that stoul
  // below cannot throw for want of digits.
  const bool hexadecimal =
      lower.size() > 1 && lower[0] == '#' &&
      lower.find_first_not_of("0123456789abcdef", 1) == std::string::npos;
  // Seven characters are "#rrggbb" and four are "#rgb"; other lengths are refused.
  if (!hexadecimal || (lower.size() != 7 && lower.size() != 4)) {
    return std::nullopt;
  }
  // Digits per channel: (7 - 1) / 3 = 2 for the long form and (4 - 1) / 3 = 1 for the short one.
  const size_t digits = (lower.size() - 1) / 3;
  const auto channel = [&](size_t index) {
    const unsigned long value =
        std::stoul(lower.substr(1 + index * digits, digits), nullptr, 16);
    // A single digit stands for itself doubled, and times 17 does that: c is 12, and 12 * 17 = 204
    // = 0xcc. So "#fc0" gives 255, 204, 0, the same as "#ffcc00".
    return static_cast<uint8_t>(digits == 1 ? value * 17 : value);
  };
  return sct::Background{channel(0), channel(1), channel(2)};
}

// Takes the ratio with or without colons; any other text comes back empty.
std::optional<sct::JpegSampling> samplingNamed(const std::string& name) {
  if (name == "444" || name == "4:4:4") return sct::JpegSampling::k444;
  if (name == "422" || name == "4:2:2") return sct::JpegSampling::k422;
  if (name == "420" || name == "4:2:0") return sct::JpegSampling::k420;
  return std::nullopt;
}

// A profile path as the options keep it: empty for none.
std::string pathOrNothing(const char* path) {
  // The setters take null as a way to clear a path, and a std::string must not be built from null.
  return path != nullptr ? path : "";
}

// The format every output of a batch is written in, when they share one:
// the colour set-up is made once for it.
std::optional<sct::FileFormat> sharedOutputFormat(
    const sct_options* options, const std::vector<sct::BatchJob>& jobs) {
  if (options != nullptr && options->format) return options->format;
  std::optional<sct::FileFormat> shared;
  for (const sct::BatchJob& job : jobs) {
    const std::optional<sct::FileFormat> format =
        sct::formatOfPath(job.output);
    // One unknown name or one difference is enough to give up: "a.png" and "b.png" share PNG, but
    // with "c.tif" added there is no common format and the colour set-up is made without one. An
    // empty list has none either.
    if (!format || (shared && *shared != *format)) return std::nullopt;
    shared = format;
  }
  return shared;
}

// The threads a batch may use when it is not told: the usable cores, which
// takes reading the control groups' CPU quota, asked only where the count
// matters. One file written as anything but PNG, TIFF or JPEG (whose
// compression runs on threads) is converted on one thread whatever the
// count.
unsigned defaultWorkers(const sct_options* options,
                        const std::vector<sct::BatchJob>& jobs) {
  // A single output whose format cannot be told is not held to one thread; it goes on to the full
  // count, as several jobs do.
  if (jobs.size() == 1) {
    const std::optional<sct::FileFormat> format =
        outputFormatOf(options, jobs.front().output);
    if (format && *format != sct::FileFormat::kPng &&
        *format != sct::FileFormat::kTiff &&
        *format != sct::FileFormat::kJpeg) {
      return 1;
    }
  }
  return sct::defaultWorkerCount();
}

}  // namespace

extern "C" {

const char* sct_version(void) { return SCT_LIBRARY_VERSION; }

// The text belongs to the error and must not be freed by the caller. A null error gives an empty
// text, so this can be called without a check.
const char* sct_error_message(const sct_error* error) {
  return error != nullptr ? error->message.c_str() : "";
}

// A null error reads as SCT_OK, yet fail() leaves null when it cannot allocate one, so the status
// a call returned is the one to go by.
sct_status sct_error_status(const sct_error* error) {
  return error != nullptr ? error->status : SCT_OK;
}

void sct_error_free(sct_error* error) { delete error; }

// Gives null when memory is short, and the setters answer a null with SCT_ERROR_ARGUMENT.
sct_options* sct_options_new(void) { return new (std::nothrow) sct_options; }

void sct_options_free(sct_options* options) { delete options; }

sct_status sct_options_set_format(sct_options* options, sct_format format) {
  const std::optional<sct::FileFormat> internal = internalFormat(format);
  // SCT_FORMAT_UNKNOWN is allowed and clears the choice, so that the output's name decides again.
  // Any other value without an internal format is an error; both look the same after
  // internalFormat, hence the second test.
  if (options == nullptr || (!internal && format != SCT_FORMAT_UNKNOWN)) {
    return SCT_ERROR_ARGUMENT;
  }
  options->format = internal;
  return SCT_OK;
}

sct_status sct_options_set_replace(sct_options* options, int replace) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->replace = replace != 0;
  return SCT_OK;
}

sct_status sct_options_set_resolution(sct_options* options, int32_t x_ppi,
                                      int32_t y_ppi) {
  // Two zeros withdraw an earlier setting. Otherwise both must be in range: 300 and 300 is
  // accepted, 300 and 0 is not.
  const bool keep = x_ppi == 0 && y_ppi == 0;
  const bool valid = x_ppi >= 1 && x_ppi <= 100000 && y_ppi >= 1 &&
                     y_ppi <= 100000;
  if (options == nullptr || !(keep || valid)) return SCT_ERROR_ARGUMENT;
  options->xResolution = x_ppi;
  options->yResolution = y_ppi;
  return SCT_OK;
}

sct_status sct_options_set_keep_cmyk(sct_options* options, int keep) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->keepCmyk = keep != 0;
  return SCT_OK;
}

sct_status sct_options_set_rgb(sct_options* options, int rgb) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->rgb = rgb != 0;
  return SCT_OK;
}

sct_status sct_options_set_allow_truncated(sct_options* options, int allow) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->allowTruncated = allow != 0;
  return SCT_OK;
}

sct_status sct_options_set_lenient(sct_options* options, int lenient) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->lenient = lenient != 0;
  return SCT_OK;
}

sct_status sct_options_set_name(sct_options* options, const char* name) {
  // The limit of 79 counts bytes, not characters, so a UTF-8 name with accented letters reaches it
  // sooner. Null removes the name.
  if (options == nullptr || (name != nullptr && strlen(name) > 79)) {
    return SCT_ERROR_ARGUMENT;
  }
  if (name == nullptr) {
    options->name.reset();
  } else {
    options->name = std::string(name);
  }
  return SCT_OK;
}

sct_status sct_options_set_quality(sct_options* options, int quality) {
  if (options == nullptr || quality < 1 || quality > 100) {
    return SCT_ERROR_ARGUMENT;
  }
  options->quality = quality;
  return SCT_OK;
}

sct_status sct_options_set_compression_level(sct_options* options,
                                             int level) {
  // Takes 1 to 9 and refuses 0, so the writers' default cannot be restored through this call once
  // a level is set.
  if (options == nullptr || level < 1 || level > 9) return SCT_ERROR_ARGUMENT;
  options->compressionLevel = level;
  return SCT_OK;
}

sct_status sct_options_set_compression(sct_options* options,
                                       const char* compression) {
  if (options == nullptr || compression == nullptr) return SCT_ERROR_ARGUMENT;
  const std::string name = compression;
  // Compared exactly, in lower case. "zip" and "deflate" mean the same. An unknown word leaves the
  // earlier choice in place.
  if (name == "none") {
    options->compression = sct::TiffCompression::kNone;
  } else if (name == "deflate" || name == "zip") {
    options->compression = sct::TiffCompression::kDeflate;
  } else if (name == "lzw") {
    options->compression = sct::TiffCompression::kLzw;
  } else {
    return SCT_ERROR_ARGUMENT;
  }
  return SCT_OK;
}

sct_status sct_options_set_read_cmyk_as_rgb(sct_options* options,
                                             int as_rgb) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->readCmykAsRgb = as_rgb != 0;
  return SCT_OK;
}

// A null sink turns the notes off. The context is stored as a bare pointer: it is not copied or
// freed here and must be valid whenever a call uses these options.
sct_status sct_options_set_notes(sct_options* options, sct_note_sink sink,
                                 void* context) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->notes = sink;
  options->notesContext = context;
  return SCT_OK;
}

// Accepts the setting even beside RGB or kept CMYK; coloursAgree refuses the combination when a
// writing call starts.
sct_status sct_options_set_gray(sct_options* options, int gray) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->gray = gray != 0;
  return SCT_OK;
}

// Stores the path without opening it, so a profile that cannot be used shows up at the call that
// sets up the colours. Null goes back to the formula.
sct_status sct_options_set_cmyk_profile(sct_options* options,
                                        const char* path) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->cmykProfile = path != nullptr ? path : "";
  return SCT_OK;
}

sct_status sct_probe(const char* path, const sct_options* options,
                     sct_info* info, sct_error** error) {
  // The caller fills in `size` beforehand. A smaller struct than the library's is refused, because
  // the memset below would write past its end.
  if (path == nullptr || info == nullptr || info->size < sizeof(sct_info)) {
    return fail(error, SCT_ERROR_ARGUMENT,
                "sct_probe: a path and an sct_info of its own size are needed");
  }
  return guarded(error, "", [&] {
    // The memset wipes `size` as well, so it is saved and put back. Since all else is zeroed, a
    // probe that then fails on the file leaves zeros and not the values of an earlier one.
    const uint32_t size = info->size;
    memset(info, 0, sizeof *info);
    info->size = size;
    sct::SctReading reading;
    reading.lenient = options != nullptr && options->lenient;
    if (options != nullptr) reading.lineLayout = options->lineLayout;
    const std::optional<sct::FileFormat> signature = sct::formatOfContent(path);
    // Files without a known signature are put to the module as SCT; its verdict decides whether
    // they are accepted.
    if (!signature) {
      const sct::ProbeResult probe =
          sct::probeSct(loadedModule(modulePathOf(options)), path, reading);
      if (!probe.accepted()) throw sct::FileError(path, probe.problem);
      const FltFileInfo& record = probe.info;
      const FltInfoExtension& extension = record.extension;
      info->format = SCT_FORMAT_SCT;
      info->width = record.width;
      info->height = record.height;
      // A module that does not fill the extended record tells no separation count, and 3 is
      // assumed. For files read through the other branch `separations` stays 0.
      info->separations = probe.extended() ? extension.separations : 3;
      // Works because the enum's values are the channel counts.
      info->colour_model = static_cast<sct_colour_model>(info->separations);
      if (probe.extended()) {
        // Pixels divided by inches: 3000 pixels over 10 inches are 300 pixels per inch. Without
        // the extended record the resolutions stay 0.
        info->x_resolution =
            record.width / fltDoubleGet(extension.widthInches);
        info->y_resolution =
            record.height / fltDoubleGet(extension.heightInches);
        info->padded_lines = extension.lineLayout == FLT_LINES_PADDED;
        info->data_bytes = fltUInt64Get(extension.dataBytes);
        info->missing_bytes = fltUInt64Get(extension.missingBytes);
        info->trailing_bytes = fltUInt64Get(extension.trailingBytes);
        // Copies at most 80 bytes, whatever length the record states.
        memcpy(info->name, extension.name,
               std::min<size_t>(extension.nameLength, 80));
      }
      return;
    }
    // The other formats are read in full to learn their size and colours, so probing a large one
    // costs as much as reading it. Inks are kept, so that a CMYK file is reported as such.
    const sct::Picture picture = sct::readPicture(
        moduleSource(options), path, conversionOptions(options, std::nullopt, true));
    // Made just for its description; the unique_ptr frees it when the work is done.
    std::unique_ptr<sct_image_storage> image(imageOf(picture));
    info->format = publicFormat(*signature);
    info->width = image->image.width;
    info->height = image->image.height;
    info->colour_model = image->image.colour_model;
    info->x_resolution = image->image.x_resolution;
    info->y_resolution = image->image.y_resolution;
  });
}

sct_image* sct_image_new(int32_t width, int32_t height,
                         sct_colour_model model) {
  // The one answer to a bad argument and to a lack of memory alike is null; this call has no error
  // parameter.
  if (width < 1 || height < 1 ||
      (model != SCT_GRAY && model != SCT_RGB && model != SCT_CMYK)) {
    return nullptr;
  }
  // The empty parentheses matter: they zero the plain members of `image`, so resolution and
  // profile begin as "none". Without them those fields would hold whatever the memory held.
  auto storage = std::unique_ptr<sct_image_storage>(
      new (std::nothrow) sct_image_storage());
  if (!storage) return nullptr;
  sct_image& image = storage->image;
  image.width = width;
  image.height = height;
  image.colour_model = model;
  image.channels = static_cast<int32_t>(model);
  image.stride = static_cast<size_t>(width) * static_cast<size_t>(model);
  try {
    // Throws length_error as well as bad_alloc when the size is beyond reach; both end in null
    // below.
    storage->samples.assign(image.stride * static_cast<size_t>(height), 0);
  } catch (const std::exception&) {
    return nullptr;
  }
  image.samples = storage->samples.data();
  image.internal = storage.get();
  // The caller gets the address of the member, while the whole storage is what has been released
  // to it.
  return &storage.release()->image;
}

// Frees the storage that `internal` points to, and with it the samples and the profile. A copy of
// the struct shares these pointers, so just one of the copies may be freed. An image the caller
// built itself with `internal` null is left alone.
void sct_image_free(sct_image* image) {
  if (image != nullptr) delete static_cast<sct_image_storage*>(image->internal);
}

sct_status sct_read(const char* path, const sct_options* options,
                    sct_image** image, sct_error** error) {
  if (path == nullptr || image == nullptr) {
    return fail(error, SCT_ERROR_ARGUMENT, "sct_read: a path and an image");
  }
  *image = nullptr;
  return guarded(error, "", [&] {
    // Inks as RGB: the colour set-up of an output that holds no CMYK, so
    // that the pixels are those a PNG conversion writes.
    std::optional<sct_options> asRgb;
    // Works on a copy, as the caller's options are const. Both the option and the parameter have
    // to be false, since either one alone would keep the inks.
    if (options != nullptr && options->readCmykAsRgb) {
      asRgb = *options;
      asRgb->keepCmyk = false;
    }
    // Without the switch the picture keeps what the file holds. With it the options for gray,
    // separation and RGB profile count too, as they do for a write. conversionForRead makes the
    // same choice for reading by rows, and the two must stay in step.
    const sct::Picture picture = sct::readPicture(
        moduleSource(options), path,
        asRgb ? conversionOptions(&*asRgb, std::nullopt, false)
              : conversionOptions(options, std::nullopt, true));
    *image = &imageOf(picture)->image;
  });
}

// Copies the image, converts inks if the output cannot take them, makes gray if asked, and then
// writes. The order matters: the gray step works on the picture after the inks have become RGB.
sct_status sct_write(const sct_image* image, const char* path,
                     const sct_options* options, sct_error** error) {
  if (path == nullptr || !validImage(image)) {
    return fail(error, SCT_ERROR_ARGUMENT,
                "sct_write: a path and an image of 1 x 1 or more, gray, RGB or "
                "CMYK, whose rows hold its pixels");
  }
  if (!coloursAgree(options)) {
    return fail(error, SCT_ERROR_ARGUMENT,
                std::string("sct_write: ") + kColoursDisagree);
  }
  return guarded(error, path, [&] {
    sct::Picture picture = pictureOf(*image, path);
    // May be empty when neither the options nor the name tell a format. The gray step below is
    // skipped then, and the rest is left to writePicture.
    const std::optional<sct::FileFormat> format = outputFormatOf(options, path);
    const sct::ConversionOptions conversion =
        conversionOptions(options, format, false);
    // `keepCmyk` here is the outcome of the colour set-up for this format, not the bare option.
    if (picture.inks && !conversion.keepCmyk) {
      // Inks an output cannot hold become RGB, as a CMYK input's would.
      sct::Bitmap rgb = sct::createBitmap(image->width, image->height, 32,
                                          path);
      for (int32_t row = 0; row < image->height; ++row) {
        // Writes four bytes a pixel, which is why the new bitmap has 32 bits. It goes into a
        // second bitmap, and the old one is given up once all rows are done.
        clr::convertCmykToBgra(conversion.rgbSettings.get(),
                               sct::imageRow(*picture.bitmap, row),
                               sct::imageRow(*rgb, row),
                               static_cast<size_t>(image->width));
      }
      picture.bitmap = std::move(rgb);
      // The marks must follow the pixels: left at true, `inks` would have the new colours taken
      // for ink amounts. The profile described the inks and does not fit the RGB values, so it is
      // dropped.
      picture.inks = false;
      picture.fromCmyk = true;
      picture.profile = {};
      // Tested first because calling an empty std::function throws.
      if (conversion.notes) {
        conversion.notes(path, "CMYK converted to RGB by the plain formula");
      }
    }
    if (options != nullptr && options->gray && format) {
      // The same step a conversion takes after its read.
      const sct::NoteSink quiet = [](const std::string&, const std::string&) {};
      sct::applyColourSteps(picture, path, conversion.colour,
                            sct::carriesProfile(*format),
                            conversion.notes ? conversion.notes : quiet,
                            quiet);
    }
    sct::writePicture(moduleSource(options), picture, path, conversion);
  });
}

sct_status sct_convert(const char* input, const char* output,
                       const sct_options* options, sct_error** error) {
  if (input == nullptr || output == nullptr) {
    return fail(error, SCT_ERROR_ARGUMENT, "sct_convert: two paths");
  }
  // Refused before anything is read or written.
  if (!coloursAgree(options)) {
    return fail(error, SCT_ERROR_ARGUMENT,
                std::string("sct_convert: ") + kColoursDisagree);
  }
  // The output's name goes to guarded() so that a failure on that file counts as SCT_ERROR_FILE,
  // and one on the input's content as SCT_ERROR_FORMAT.
  return guarded(error, output, [&] {
    sct::convertFile(
        moduleSource(options), input, output,
        conversionOptions(options, outputFormatOf(options, output), false));
  });
}

sct_status sct_options_set_details(sct_options* options, sct_note_sink sink,
                                   void* context) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->details = sink;
  options->detailsContext = context;
  return SCT_OK;
}

sct_status sct_options_set_separation_profile(sct_options* options,
                                              const char* path) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  // An empty text clears the profile like null does, so that `separation` holds a value just when
  // there is a path.
  if (path == nullptr || *path == '\0') {
    options->separation.reset();
  } else {
    options->separation = std::string(path);
  }
  return SCT_OK;
}

sct_status sct_options_set_rgb_profile(sct_options* options,
                                       const char* path) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->rgbProfile = pathOrNothing(path);
  return SCT_OK;
}

sct_status sct_options_set_input_profile(sct_options* options,
                                         const char* path) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->inputProfile = pathOrNothing(path);
  return SCT_OK;
}

sct_status sct_options_set_intent(sct_options* options, const char* intent) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  // Null goes back to "not chosen", which is a state of its own and not the same as naming one of
  // the four intents.
  if (intent == nullptr) {
    options->intent.reset();
    return SCT_OK;
  }
  const std::optional<clr::Intent> named = intentNamed(intent);
  if (!named) return SCT_ERROR_ARGUMENT;
  options->intent = named;
  return SCT_OK;
}

sct_status sct_options_set_black_point_compensation(sct_options* options,
                                                    int compensate) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->blackPointCompensation = compensate != 0;
  return SCT_OK;
}

sct_status sct_options_set_ignore_embedded_profiles(sct_options* options,
                                                    int ignore) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->ignoreEmbedded = ignore != 0;
  return SCT_OK;
}

sct_status sct_options_set_background(sct_options* options,
                                      const char* colour) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  if (colour == nullptr) {
    options->background.reset();
    return SCT_OK;
  }
  // An unreadable colour is refused and leaves the earlier background in place.
  const std::optional<sct::Background> named = backgroundNamed(colour);
  if (!named) return SCT_ERROR_ARGUMENT;
  options->background = named;
  return SCT_OK;
}

sct_status sct_options_set_sampling(sct_options* options,
                                    const char* sampling) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  if (sampling == nullptr) {
    // Null restores the default, in which the quality decides.
    options->sampling = sct::JpegSampling::kByQuality;
    return SCT_OK;
  }
  const std::optional<sct::JpegSampling> named = samplingNamed(sampling);
  if (!named) return SCT_ERROR_ARGUMENT;
  options->sampling = *named;
  return SCT_OK;
}

sct_status sct_options_set_line_layout(sct_options* options,
                                       const char* layout) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  const std::string name = layout != nullptr ? layout : "";
  if (layout == nullptr) {
    options->lineLayout = FLT_LINES_DECIDE;
  } else if (name == "padded") {
    options->lineLayout = FLT_LINES_PADDED;
  } else if (name == "unpadded") {
    options->lineLayout = FLT_LINES_UNPADDED;
  } else {
    return SCT_ERROR_ARGUMENT;
  }
  return SCT_OK;
}

sct_status sct_options_set_threads(sct_options* options, unsigned threads) {
  // Zero is refused here, unlike in sct_batch_set_jobs, where it asks for one job per core.
  if (options == nullptr || threads < 1 || threads > 1024) {
    return SCT_ERROR_ARGUMENT;
  }
  options->threads = threads;
  return SCT_OK;
}

// Just stores the path. The module is opened when a call first needs it, and a failure is reported
// there as SCT_ERROR_SETUP.
sct_status sct_options_set_module(sct_options* options, const char* path) {
  if (options == nullptr) return SCT_ERROR_ARGUMENT;
  options->module = pathOrNothing(path);
  return SCT_OK;
}

// For the texts made by copiedText, which come from malloc. Images, errors, options and batches
// come from new and have free functions of their own.
void sct_free(void* text) { free(text); }

sct_format sct_format_named(const char* word) {
  if (word == nullptr) return SCT_FORMAT_UNKNOWN;
  const std::optional<sct::FileFormat> format = sct::formatNamed(word);
  return format ? publicFormat(*format) : SCT_FORMAT_UNKNOWN;
}

sct_status sct_output_format(const char* path, sct_format* format,
                             sct_error** error) {
  if (path == nullptr || format == nullptr) {
    return fail(error, SCT_ERROR_ARGUMENT, "sct_output_format: a path");
  }
  if (error != nullptr) *error = nullptr;
  // Has its own handlers instead of guarded(), because a FileError here means that the name was
  // unsuitable, which is the caller's argument and not a file's fault. Both failures also set the
  // format to unknown, so it is defined whatever the outcome.
  try {
    *format = publicFormat(sct::requireOutputFormat(path));
    return SCT_OK;
  } catch (const sct::FileError& failure) {
    *format = SCT_FORMAT_UNKNOWN;
    return fail(error, SCT_ERROR_ARGUMENT, failure.what());
  } catch (const std::exception&) {
    *format = SCT_FORMAT_UNKNOWN;
    return fail(error, SCT_ERROR_MEMORY, "out of memory");
  }
}

const char* sct_format_extensions(void) {
  // Built on the first call and kept until the process ends, so the pointer stays good and must
  // not be freed.
  static const std::string extensions = sct::knownExtensions();
  return extensions.c_str();
}

int sct_format_holds_cmyk(sct_format format) {
  const std::optional<sct::FileFormat> internal = internalFormat(format);
  // An unknown format has no internal counterpart and gives 0.
  return internal && sct::holdsCmyk(*internal) ? 1 : 0;
}

// The result is the caller's, to be freed with sct_free. Null means a null name or a failure; the
// two are not told apart.
char* sct_printable_name(const char* name) {
  if (name == nullptr) return nullptr;
  try {
    return copiedText(sct::printableName(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Can return a text and a failure together: a file that is refused still gets its description.
// That is why it does not go through guarded().
sct_status sct_describe(const char* path, const sct_options* options,
                        int json, char** text, sct_error** error) {
  if (path == nullptr || text == nullptr) {
    return fail(error, SCT_ERROR_ARGUMENT, "sct_describe: a path and a text");
  }
  *text = nullptr;
  if (error != nullptr) *error = nullptr;
  try {
    // Loaded before the file is touched, so an unusable module is reported as SCT_ERROR_SETUP even
    // if the path is wrong too.
    const sct::FilterModule& module = loadedModule(modulePathOf(options));
    sct::SctReading reading;
    if (options != nullptr) {
      reading.lenient = options->lenient;
      reading.lineLayout = options->lineLayout;
    }
    // The module probes by name: standard input is probed from its copy.
    std::optional<sct::SpooledInput> standardInput;
    std::string probed = path;
    std::string shown = path;
    // Three names are in play from here: `probed` is what the module opens, `shown` is what people
    // read in messages, and `path` is what the caller gave. They differ for standard input. The
    // spooled copy is declared outside this block so that it still exists when describeFile reads
    // it.
    if (sct::isStandardStream(path)) {
      shown = sct::kStandardInputName;
      standardInput.emplace();
      probed = standardInput->path();
    }
    const sct::Description description =
        sct::describeFile(module, probed, shown, path, reading, json != 0);
    // Handed over before the verdict is looked at, so the caller gets it with a refusal as well.
    // When there is nothing to say the pointer stays null.
    if (!description.text.empty()) *text = copiedText(description.text);
    // Deviations go to the notes for the plain text form; with JSON the sink is not called.
    if (!json && options != nullptr && options->notes != nullptr) {
      for (const std::string& deviation : description.deviations) {
        options->notes(options->notesContext, shown.c_str(),
                       deviation.c_str());
      }
    }
    if (!description.accepted) {
      // A file that could not be opened is told from one that was read and refused. The FileError
      // is built for its wording alone and is not thrown.
      return fail(error,
                  description.unopened ? SCT_ERROR_FILE : SCT_ERROR_FORMAT,
                  sct::FileError(shown, description.problem).what());
    }
    return SCT_OK;
  } catch (const sct::FileError& failure) {
    return fail(error, SCT_ERROR_FILE, failure.what());
  } catch (const sct::ModuleError& failure) {
    return fail(error, SCT_ERROR_SETUP, failure.what());
  } catch (const std::bad_alloc&) {
    // The failure may have come after the text was handed over, so it is released and the pointer
    // cleared. If it had not been made yet, this frees null, which does nothing.
    sct_free(*text);
    *text = nullptr;
    return fail(error, SCT_ERROR_MEMORY, "out of memory");
  } catch (const std::exception& failure) {
    sct_free(*text);
    *text = nullptr;
    return fail(error, SCT_ERROR_FORMAT, failure.what());
  }
}

sct_status sct_write_testcard(const char* path, int32_t width, int32_t height,
                              sct_colour_model model,
                              const sct_options* options, sct_error** error) {
  // The limit of a million a side bounds each side alone; a picture too large as a whole is caught
  // below, when the drawing gives no bitmap.
  if (path == nullptr || width < 1 || width > 1000000 || height < 1 ||
      height > 1000000 ||
      (model != SCT_GRAY && model != SCT_RGB && model != SCT_CMYK)) {
    return fail(error, SCT_ERROR_ARGUMENT,
                "sct_write_testcard: a path, 1 to 1000000 pixels a side, "
                "gray, RGB or CMYK");
  }
  return guarded(error, path, [&] {
    // Does not go through conversionOptions: the format, the resolution and the module are all
    // that is taken from the options, and no colour profile is read.
    sct::ConversionOptions conversion;
    if (options != nullptr) conversion.outputFormat = options->format;
    const sct::TestcardModel card = model == SCT_GRAY ? sct::TestcardModel::kGray
                                    : model == SCT_CMYK
                                        ? sct::TestcardModel::kCmyk
                                        : sct::TestcardModel::kRgb;
    sct::Picture picture;
    picture.bitmap = sct::drawTestcard(width, height, card);
    picture.inks = model == SCT_CMYK;
    if (options != nullptr) {
      picture.xResolution = options->xResolution;
      picture.yResolution = options->yResolution;
    }
    if (!picture.bitmap) {
      // The words "too large for memory" are what guarded() searches for to return
      // SCT_ERROR_MEMORY; reworded, this would become SCT_ERROR_FILE, because the path is the
      // output's.
      throw sct::FileError(path, "image too large for memory (" +
                                     std::to_string(width) + " x " +
                                     std::to_string(height) + ")");
    }
    sct::writePicture(moduleSource(options), picture, path, conversion);
  });
}

sct_status sct_write_thumbnail(const char* input, const char* output,
                               int32_t size, const sct_options* options,
                               sct_error** error) {
  if (input == nullptr || output == nullptr || size < 1 || size > 4096) {
    return fail(error, SCT_ERROR_ARGUMENT,
                "sct_write_thumbnail: two paths and a size of 1 to 4096");
  }
  return guarded(error, output, [&] {
    sct::ConversionOptions conversion;
    std::string problem;
    // Settings from an empty request, so the profiles named in the options have no part in a
    // thumbnail; the options supply the module.
    conversion.rgbSettings =
        clr::makeSettings(clr::SettingsRequest{}, &problem);
    if (!conversion.rgbSettings) throw sct::ModuleError(problem);
    // Both roles share the one settings object.
    conversion.loadSettings = conversion.rgbSettings;
    sct::writeThumbnail(moduleSource(options), input, output, size,
                        conversion);
  });
}

sct_batch* sct_batch_new(void) { return new (std::nothrow) sct_batch; }

void sct_batch_free(sct_batch* batch) { delete batch; }

// Stores copies of the paths and looks at neither file. A job without an output gets one from
// sct_batch_set_outputs, which may be called before or after this, as the planning waits for the
// run.
sct_status sct_batch_add(sct_batch* batch, const char* input,
                         const char* output) {
  if (batch == nullptr || input == nullptr) return SCT_ERROR_ARGUMENT;
  try {
    batch->jobs.emplace_back(
        input, output != nullptr ? std::optional<std::string>(output)
                                 : std::nullopt);
  } catch (const std::exception&) {
    return SCT_ERROR_MEMORY;
  }
  return SCT_OK;
}

sct_status sct_batch_set_outputs(sct_batch* batch, const char* extension,
                                 const char* directory) {
  // The extension must begin with a dot, and a directory, when given, must not be empty. Null is
  // the way to say that there is no directory.
  if (batch == nullptr || extension == nullptr || *extension != '.' ||
      (directory != nullptr && *directory == '\0')) {
    return SCT_ERROR_ARGUMENT;
  }
  batch->extension = std::string(extension);
  if (directory != nullptr) {
    batch->directory = std::string(directory);
  } else {
    batch->directory.reset();
  }
  return SCT_OK;
}

sct_status sct_batch_set_jobs(sct_batch* batch, unsigned jobs) {
  // Zero is allowed and returns the choice to defaultWorkers.
  if (batch == nullptr || jobs > 1024) return SCT_ERROR_ARGUMENT;
  batch->jobsAtOnce = jobs;
  return SCT_OK;
}

sct_status sct_batch_set_verbosity(sct_batch* batch,
                                   sct_verbosity verbosity) {
  if (batch == nullptr) return SCT_ERROR_ARGUMENT;
  // Each case returns by itself, so the line after the switch is reached by a number outside the
  // enum, which C lets a caller pass.
  switch (verbosity) {
    case SCT_QUIET:
      batch->verbosity = sct::Verbosity::kQuiet;
      return SCT_OK;
    case SCT_NORMAL:
      batch->verbosity = sct::Verbosity::kNormal;
      return SCT_OK;
    case SCT_VERBOSE:
      batch->verbosity = sct::Verbosity::kVerbose;
      return SCT_OK;
  }
  return SCT_ERROR_ARGUMENT;
}

// The stream stays the caller's: it is not closed here and must remain open until the run is over.
// Null returns to stderr.
sct_status sct_batch_set_messages(sct_batch* batch, FILE* stream) {
  if (batch == nullptr) return SCT_ERROR_ARGUMENT;
  batch->messages = stream;
  return SCT_OK;
}

sct_status sct_batch_set_summary(sct_batch* batch, int summary) {
  if (batch == nullptr) return SCT_ERROR_ARGUMENT;
  batch->summary = summary != 0;
  return SCT_OK;
}

// Plans the missing outputs, then checks the memory limit, the colour set-up and the directory, in
// that order, and runs the jobs last. A failure in the preparation ends the call with no
// conversion started.
sct_status sct_batch_run(sct_batch* batch, const sct_options* options,
                         sct_batch_result* result, sct_error** error) {
  if (batch == nullptr || result == nullptr ||
      result->size < sizeof(sct_batch_result)) {
    return fail(error, SCT_ERROR_ARGUMENT,
                "sct_batch_run: a batch and an sct_batch_result of its own "
                "size are needed");
  }
  if (error != nullptr) *error = nullptr;
  if (!coloursAgree(options)) {
    return fail(error, SCT_ERROR_ARGUMENT,
                std::string("sct_batch_run: ") + kColoursDisagree);
  }
  // The same handling of `size` as in sct_probe; the counts are zero if the call fails before the
  // run.
  const uint32_t size = result->size;
  memset(result, 0, sizeof *result);
  result->size = size;
  try {
    std::vector<sct::BatchJob> jobs;
    for (const auto& [input, output] : batch->jobs) {
      if (output) {
        jobs.push_back({input, *output});
        continue;
      }
      // Asked job by job, so a batch in which each job names its output needs no extension.
      if (!batch->extension) {
        return fail(error, SCT_ERROR_ARGUMENT,
                    "sct_batch_run: " + sct::printableName(input) +
                        " has no output and the batch no extension");
      }
      // One input goes in, so the first planned job is the one for it.
      const std::vector<sct::BatchJob> planned = sct::planJobs(
          {input}, *batch->extension, batch->directory.value_or(""));
      jobs.push_back(planned.front());
    }
    // A limit the user meant to set and mistyped would otherwise go
    // unnoticed until the machine runs out of memory.
    std::string limitProblem;
    const std::optional<sct::MemoryLimit> memoryLimit =
        sct::memoryLimitForThisMachine(&limitProblem);
    if (!memoryLimit) return fail(error, SCT_ERROR_ARGUMENT, limitProblem);
    // The profiles are read once, here, before any file is touched; every
    // conversion then shares the same immutable settings.
    std::optional<sct::ConversionOptions> conversion;
    // Caught here because the handlers at the end would report a faulty profile as SCT_ERROR_FILE
    // instead of SCT_ERROR_SETUP.
    try {
      conversion.emplace(conversionOptions(
          options, sharedOutputFormat(options, jobs), false));
    } catch (const sct::ModuleError& failure) {
      return fail(error, SCT_ERROR_SETUP, failure.what());
    }
    // Comes after the checks above, so that a mistyped limit or an unusable profile does not leave
    // a new directory behind.
    if (batch->directory) {
      try {
        sct::makeOutDirectory(*batch->directory);
      } catch (const sct::FileError& failure) {
        return fail(error, SCT_ERROR_FILE, failure.what());
      }
    }
    sct::BatchSettings settings;
    // An explicit count wins; defaultWorkers is not even asked then.
    settings.workers = batch->jobsAtOnce != 0 ? batch->jobsAtOnce
                                              : defaultWorkers(options, jobs);
    settings.verbosity = batch->verbosity;
    // Settled before the next line, since fileno needs a real stream. That line then tests the
    // stream in use, not stderr in general.
    settings.messages = batch->messages != nullptr ? batch->messages : stderr;
    settings.terminal = isatty(fileno(settings.messages)) != 0;
    settings.summary = batch->summary;
    settings.memoryLimit = *memoryLimit;
    const sct::BatchResult ran =
        sct::runBatch(moduleSource(options), jobs, *conversion, settings);
    // Files that fail are counted, not reported as an error of the call: the status is SCT_OK even
    // when `failed` is above 0, so the caller has to look at the counts.
    result->converted = ran.converted;
    result->failed = ran.failed;
    result->skipped = ran.skipped;
    result->seconds = ran.seconds;
    return SCT_OK;
  } catch (const std::bad_alloc&) {
    return fail(error, SCT_ERROR_MEMORY, "out of memory");
  } catch (const std::exception& failure) {
    return fail(error, SCT_ERROR_FILE, failure.what());
  }
}

void sct_watch_interrupts(void) {
  // An exception must not cross into C, and the function has no status to return, so a failure to
  // start is passed over.
  try {
    sct::watchForInterrupts();
  } catch (const std::exception&) {
    // Without the waiting thread a signal ends the process as it always
    // does; the outputs' temporary files have no name or a hidden one.
  }
}

// A module that cannot be used does not make this call fail: its problem becomes part of the text,
// so the versions of the libraries are still told.
sct_status sct_versions(const sct_options* options, char** text,
                        sct_error** error) {
  if (text == nullptr) {
    return fail(error, SCT_ERROR_ARGUMENT, "sct_versions: a text");
  }
  *text = nullptr;
  return guarded(error, "", [&] {
    const std::string given = modulePathOf(options);
    const std::string path =
        given.empty() ? sct::FilterModule::defaultPath() : given;
    // With an error code weakly_canonical returns an empty path instead of throwing; the path as
    // given is shown then.
    std::error_code ignored;
    std::string module = std::filesystem::weakly_canonical(path, ignored);
    if (module.empty()) module = path;
    try {
      // Opened anew and dropped at once, not taken from loadedModule, so the answer tells how the
      // file is now and not a failure remembered from an earlier call.
      sct::FilterModule::open(path);
    } catch (const std::exception& failure) {
      module += " (cannot be used: " + std::string(failure.what()) + ")";
    }
    std::string libraries = sct::formatLibraryVersions();
    const std::string icc = clr::iccEngineVersion();
    // An empty version adds nothing, not even the comma.
    if (!icc.empty()) libraries += ", " + icc;
    *text = copiedText("module: " + sct::printableName(module) +
                       "\nlibraries: " + libraries + "\n");
  });
}

}  // extern "C"

// What rows_api.cpp shares of the calls above (api_shared.h).
namespace sct_api {

// The functions from here on forward to helpers in the unnamed namespace, which cannot be called
// from another source file. They add no behaviour, so a change to a helper reaches the calls on
// both sides.
sct::ConversionOptions conversionFor(const sct_options* options,
                                     std::optional<sct::FileFormat> output,
                                     bool keepCmyk) {
  return conversionOptions(options, output, keepCmyk);
}
sct::ModuleSource modules(const sct_options* options) {
  return moduleSource(options);
}
std::optional<sct::FileFormat> outputFormatFor(const sct_options* options,
                                               const std::string& path) {
  return outputFormatOf(options, path);
}
sct_format publicFormatOf(sct::FileFormat format) {
  return publicFormat(format);
}
// What sct_read reads with.
sct::ConversionOptions conversionForRead(const sct_options* options) {
  // Repeats the choice sct_read makes, inks as RGB through a copy of the options; change both
  // together, or reading by rows and reading whole would give different pixels.
  if (options != nullptr && options->readCmykAsRgb) {
    sct_options asRgb = *options;
    asRgb.keepCmyk = false;
    return conversionOptions(&asRgb, std::nullopt, false);
  }
  return conversionOptions(options, std::nullopt, true);
}
bool makesGray(const sct_options* options) {
  return options != nullptr && options->gray;
}
bool coloursAgreeIn(const sct_options* options) {
  return coloursAgree(options);
}
const char* coloursDisagree() { return kColoursDisagree; }
sct_status failed(sct_error** error, sct_status status, std::string message) {
  return fail(error, status, std::move(message));
}
// Takes a std::function because the template guarded() cannot be instantiated from a file that
// does not see its body. Exceptions from `work` become the same statuses as in the calls above.
sct_status guard(sct_error** error, const std::string& output,
                 const std::function<void()>& work) {
  return guarded(error, output, work);
}

}  // namespace sct_api
