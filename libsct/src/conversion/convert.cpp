#include "convert.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "errors.h"
#include "file_kind.h"
#include "input_file.h"
#include "png_file.h"
#include "pnm_file.h"
#include "rounding.h"
#include "row_sink.h"
#include "row_stream.h"
#include "sct_files.h"
#include "standard_streams.h"
#include "tiff_file.h"
#include "unicode.h"

namespace sct {

namespace {

struct FormatName {
  const char* extension;
  FileFormat format;
};

// The first extension of a format is the one it is written with.
constexpr FormatName kFormats[] = {
    {".sct", FileFormat::kSct},  {".ct", FileFormat::kSct},
    {".png", FileFormat::kPng},  {".ppm", FileFormat::kPpm},
    {".pgm", FileFormat::kPgm},  {".pnm", FileFormat::kPnm},
    {".tif", FileFormat::kTiff}, {".tiff", FileFormat::kTiff},
    {".jpg", FileFormat::kJpeg}, {".jpeg", FileFormat::kJpeg},
};

std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "";
  }
  std::string extension = path.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return extension;
}

// `sink` with what it hears about `actual` told about `shown` instead; an
// empty sink stays empty.
NoteSink renamedSink(const std::string& actual, const std::string& shown,
                     const NoteSink& sink) {
  if (!sink) return sink;
  return [&actual, &shown, &sink](const std::string& path, std::string note) {
    for (size_t at = 0; (at = note.find(actual, at)) != std::string::npos;) {
      note.replace(at, actual.size(), shown);
      at += shown.size();
    }
    sink(path == actual ? shown : path, note);
  };
}

// Runs `work` with the errors, notes and details it makes about `actual`, a
// temporary stand-in, told about `shown` instead.
template <typename Work>
auto underName(const std::string& actual, const std::string& shown,
               const ConversionOptions& options, Work work) {
  ConversionOptions renamed = options;
  renamed.notes = renamedSink(actual, shown, options.notes);
  renamed.details = renamedSink(actual, shown, options.details);
  try {
    return work(renamed);
  } catch (const FileError& error) {
    if (error.path() != actual) throw;
    throw FileError(shown, error.problem(), error.filterStatus());
  }
}

// The engine a CMYK image of `path` with `embedded` profile becomes RGB
// through.
std::shared_ptr<const clr::Settings> cmykEngineFor(
    const ConversionOptions& options, const std::string& path,
    const NoteSink& notes, const std::vector<uint8_t>& embedded) {
  if (embedded.empty() || options.ignoreEmbeddedProfiles ||
      !options.colourRequest.cmykProfilePath.empty()) {
    return options.rgbSettings;
  }
  clr::SettingsRequest request = options.colourRequest;
  request.cmykProfilePath = "embedded in " + path;
  request.cmykProfileData = embedded;
  std::string problem;
  std::shared_ptr<const clr::Settings> settings =
      clr::makeSettings(request, &problem);
  if (!settings) {
    notes(path, "its embedded colour profile is not used: " + problem);
    return options.rgbSettings;
  }
  return settings;
}

bool probeAccepts(const ModuleSource& module, const std::string& path) {
  try {
    return probeSct(module(), path).accepted();
  } catch (const ModuleError&) {
    return false;  // without a module nothing is SCT
  }
}

// The format `path` is read as (see readPicture).
FileFormat inputFormat(const ModuleSource& module, const std::string& path,
                       const NoteSink& notes) {
  const std::optional<FileFormat> named = formatOfPath(path);
  const std::optional<FileFormat> content = formatOfContent(path);
  if (named == FileFormat::kSct && (!content || probeAccepts(module, path))) {
    return FileFormat::kSct;
  }
  FileFormat chosen;
  if (content) {
    chosen = *content;
  } else if (probeAccepts(module, path)) {
    chosen = FileFormat::kSct;
  } else if (named) {
    return *named;  // its reader says what is wrong with the file
  } else {
    throw FileError(path,
                    "not a picture sct reads: no PNG, TIFF, JPEG or Netpbm "
                    "signature, and the filter module does not take it as "
                    "SCT");
  }
  if (named && !sameReader(*named, chosen)) {
    notes(path, std::string("the content is ") + formatName(chosen) +
                    ", not what the extension " + extensionOf(path) +
                    " says; read as " + formatName(chosen));
  }
  return chosen;
}

}  // namespace

CmykReadOptions cmykReadOptions(const ConversionOptions& options,
                                const std::string& path, const NoteSink& notes,
                                const RowProgress& progress) {
  CmykReadOptions reader;
  reader.keepCmyk = options.keepCmyk;
  reader.rgbSettings = options.rgbSettings;
  // Copies: the reader may outlive this call.
  reader.cmykEngine = [options, path,
                       notes](const std::vector<uint8_t>& embedded) {
    return cmykEngineFor(options, path, notes, embedded);
  };
  reader.notes = notes;
  reader.progress = progress;
  return reader;
}

FileFormat inputFormatOf(const ModuleSource& module, const std::string& path,
                         const NoteSink& notes) {
  return inputFormat(module, path, notes);
}

bool holdsCmyk(FileFormat format) {
  return format == FileFormat::kSct || format == FileFormat::kTiff ||
         format == FileFormat::kJpeg;
}

bool carriesProfile(FileFormat format) {
  return format == FileFormat::kTiff || format == FileFormat::kPng ||
         format == FileFormat::kJpeg;
}

std::optional<FileFormat> formatOfPath(const std::string& path) {
  const std::string extension = extensionOf(path);
  for (const FormatName& entry : kFormats) {
    if (extension == entry.extension) return entry.format;
  }
  return std::nullopt;
}

FileFormat requireOutputFormat(const std::string& path) {
  const std::optional<FileFormat> format = formatOfPath(path);
  if (!format) {
    const std::string extension = extensionOf(path);
    throw FileError(path, "unknown output format " +
                              (extension.empty() ? "(no extension)"
                                                 : "'" + extension + "'") +
                              "; known: " + knownExtensions());
  }
  return *format;
}

std::optional<FileFormat> formatNamed(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return formatOfPath(name[0] == '.' ? name : "x." + name);
}

std::string extensionFor(FileFormat format) {
  for (const FormatName& entry : kFormats) {
    if (entry.format == format) return entry.extension;
  }
  return "";
}

std::string knownExtensions() {
  std::string list;
  for (const FormatName& entry : kFormats) {
    if (!list.empty()) list += ", ";
    list += entry.extension;
  }
  return list;
}

std::string replaceExtension(const std::string& path,
                             const std::string& extension) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // A leading dot starts a hidden file's name, not its extension.
  if (dot == std::string::npos || dot <= nameStart) return path + extension;
  return path.substr(0, dot) + extension;
}

Picture readPicture(const ModuleSource& module, const std::string& path,
                    const ConversionOptions& options,
                    const RowProgress& progress) {
  if (isStandardStream(path)) {
    const SpooledInput input;
    return underName(input.path(), kStandardInputName, options,
                     [&](const ConversionOptions& renamed) {
                       return readPicture(module, input.path(), renamed,
                                          progress);
                     });
  }
  requireInputFile(path);
  // Detection, probe and load read this one open of the file.
  const OpenInput opened(path);
  const NoteSink notes = notesOf(options);
  const FileFormat format = inputFormat(module, path, notes);
  Picture read = [&]() -> Picture {
    switch (format) {
      case FileFormat::kSct: {
        const FilterModule& filter = module();
        // The module keeps no settings: the colour library takes them from
        // the thread that creates the converter during the load.
        clr::ScopedSettings settings(options.loadSettings);
        LoadedSct loaded = loadSct(filter, path, options.allowTruncated,
                                   progress, options.sctReading);
        noteSctLoad(loaded.info, loaded.endedEarly, loaded.decidedLayout,
                    path, options, notes);
        Picture picture;
        // Only a four-separation load makes 32-bit pixels, and with the inks
        // passed through those pixels are C, M, Y, K.
        picture.inks = options.keepCmyk && loaded.bitmap->bitsPerPixel == 32;
        picture.fromCmyk = !picture.inks && loaded.bitmap->bitsPerPixel == 32;
        picture.bitmap = std::move(loaded.bitmap);
        setSctResolution(picture, loaded.info);
        return picture;
      }
      case FileFormat::kTiff:
      case FileFormat::kJpeg: {
        const CmykReadOptions reader =
            cmykReadOptions(options, path, notes, progress);
        return format == FileFormat::kTiff ? readTiff(path, reader)
                                           : readJpeg(path, reader);
      }
      case FileFormat::kPng:
        return readPng(path, notes,
                       options.background ? &*options.background : nullptr);
      case FileFormat::kPpm:
      case FileFormat::kPgm:
      case FileFormat::kPnm:
        return readPnm(path, notes);
    }
    throw FileError(path, std::string("cannot read ") + formatName(format));
  }();
  settleReadColours(read, format, path, options, notes);
  return read;
}

void setSctResolution(Picture& picture, const FltFileInfo& info) {
  picture.xResolution = info.xResolution;
  picture.yResolution = info.yResolution;
  if (info.extension.filledVersion >= 1) {
    picture.preciseXResolution =
        info.width / fltDoubleGet(info.extension.widthInches);
    picture.preciseYResolution =
        info.height / fltDoubleGet(info.extension.heightInches);
  }
}

void noteSctLoad(const FltFileInfo& info, bool endedEarly,
                 const std::string& decidedLayout, const std::string& path,
                 const ConversionOptions& options, const NoteSink& notes) {
  const FltInfoExtension& extension = info.extension;
  const bool measured = extension.filledVersion >= 1;
  for (const std::string& deviation : deviationTexts(extension)) {
    notes(path, deviation + " (--lenient)");
  }
  if (measured && extension.layout == FLT_DATA_SHORT) {
    notes(path,
          "the data area is " + dataAreaText(extension) + " (--allow-truncated)");
  } else if (endedEarly) {
    notes(path,
          "the file ends before its last row; the missing samples "
          "are black");
  }
  if (measured && extension.layout == FLT_DATA_TRAILING) {
    notes(path, "the data area holds " + dataAreaText(extension));
  }
  // Only a data area of neither exact size needed telling apart.
  if (options.details && extension.filledVersion >= 2 &&
      extension.layoutReason != FLT_LAYOUT_EXACT_SIZE) {
    const std::string evidence = layoutEvidenceText(extension);
    if (!evidence.empty()) {
      options.details(path, "read as " + evidence +
                                (decidedLayout.empty()
                                     ? std::string()
                                     : "; the data says " + decidedLayout));
    }
  }
}

void settleReadColours(Picture& read, FileFormat format,
                       const std::string& path,
                       const ConversionOptions& options,
                       const NoteSink& notes) {
  // The settings tell how: the plain formula is a change the user did not
  // ask for; profiles the user named are said only with -v.
  const clr::Settings* settings = read.conversion ? read.conversion.get()
                                  : format == FileFormat::kSct
                                      ? options.loadSettings.get()
                                      : options.rgbSettings.get();
  if (read.fromCmyk) {
    // --cmyk-profile wins over an embedded profile, which wins over a CMYK
    // --input-profile.
    const bool defaultEngine = settings == options.rgbSettings.get() ||
                               settings == options.loadSettings.get();
    const std::string profileName =
        defaultEngine ? printableName(options.defaultCmykProfile)
                      : std::string("its embedded profile");
    notes(path, cmykToRgbNote(settings, profileName, options.colour));
    if (clr::usesIcc(settings) && options.details) {
      options.details(path, "CMYK converted to RGB through " +
                                clr::describeProfiles(settings));
    }
  }
  // What the pixels mean now: RGB made from CMYK is in the RGB profile's
  // space (sRGB unless --rgb-profile), inks kept are in --cmyk-profile's
  // when one is named, anything else is as the file said.
  if (options.ignoreEmbeddedProfiles) read.profile = ColourProfile{};
  if (read.fromCmyk) {
    read.profile = ColourProfile{};
    if (clr::usesIcc(settings)) read.profile.icc = options.rgbProfile;
    read.profile.srgb = read.profile.icc.empty();
  }
  if (read.inks && !options.cmykProfile.empty()) {
    read.profile.icc = options.cmykProfile;
  }
}

namespace {

// The SCT writer reads back exactly every whole resolution up to this.
constexpr int32_t kMaxSctResolution = 100000;
// What other image tools assume for a picture that states no resolution.
constexpr int32_t kDefaultSctResolution = 72;

// A colour model by the separations an SCT file holds it in.
enum class ColourModel : int32_t { kGray = 1, kRgb = 3, kCmyk = 4 };

const char* modelName(ColourModel model) {
  return colourModelName(static_cast<int32_t>(model));
}

// What the input was. 32-bit pixels come only from CMYK, either still as
// inks or already turned into colours by the reader.
ColourModel sourceModel(const Picture& picture) {
  if (picture.readSeparations != 0) {
    return static_cast<ColourModel>(picture.readSeparations);
  }
  if (picture.bitmap->bitsPerPixel == 32) return ColourModel::kCmyk;
  return isGrayBitmap(*picture.bitmap) ? ColourModel::kGray : ColourModel::kRgb;
}

ColourModel writtenModel(const Picture& picture, FileFormat format,
                         const ConversionOptions& options) {
  if (picture.inks) return ColourModel::kCmyk;
  const bool gray = isGrayBitmap(*picture.bitmap);
  switch (format) {
    case FileFormat::kSct:
      return gray && !options.rgb ? ColourModel::kGray : ColourModel::kRgb;
    case FileFormat::kPpm:
      return ColourModel::kRgb;
    default:
      return gray ? ColourModel::kGray : ColourModel::kRgb;
  }
}

std::string colourAccount(ColourModel from, ColourModel to) {
  if (from == to) return std::string(modelName(from)) + " kept";
  return std::string(modelName(from)) + " became " + modelName(to);
}

// The size fields keep 8 significant digits, so pixels / size is known to
// about one part in 10^7 of itself: a resolution that close to a half is
// the half.
constexpr double kSizeFieldPrecision = 1e-7;

// A resolution this close to a whole number is that number. Writers that
// fill the size fields from pixels / ppi round the last digit either way
// (1000 pixels at 300 ppi are 84.666667 mm, which read back as 299.999999
// ppi), and no one sets a page at 300.004 ppi on purpose; 287.35 is a
// figure someone chose and stays as it is wherever the output can hold it.
constexpr double kNearWhole = 0.01;

// The resolution a file states on one axis, in pixels per inch: an SCT
// input's as its size fields give it, any other input's whole number; 0
// when it states none.
double statedResolution(double precise, int32_t whole) {
  if (std::isfinite(precise) && precise > 0) return precise;
  return whole > 0 ? whole : 0;
}

bool isWhole(double value) { return value == std::floor(value); }


// `stated` for an output that holds whole pixels per inch: the nearest one,
// so the same whole number as nearWholeResolution wherever that gives one.
// A half goes down, to what the probe's truncation reads too: the fixed
// sizes that writers of this format have long put in every file give such
// halves (640 pixels on 3.4133333 mm are 4762.50005 ppi), and a file that
// was given them keeps the resolution it has always shown. Our writer's own
// sizes, a hair under pixels / r, read as r either way.
double wholeResolution(double stated) {
  const double below = std::floor(stated);
  const double fraction = stated - below;
  return fraction <= 0.5 + stated * kSizeFieldPrecision ? below : below + 1;
}

// "300", "287.35": the figure to the size fields' precision, with the
// fewest decimals that keep it there. A figure just under a whole number
// keeps the decimals that show it under (299.999999, not 300): that is why
// the probe's truncation reads one less. A size field may hold a tiny
// figure in exponent form, and the resolution it gives is written so too.
std::string ppiNumber(double value) {
  char text[64];
  if (!(value < 1e15)) {
    snprintf(text, sizeof text, "%.8g", value);
    return text;
  }
  for (int decimals = 0; decimals <= 12; ++decimals) {
    snprintf(text, sizeof text, "%.*f", decimals, value);
    const double shown = strtod(text, nullptr);
    if (std::fabs(shown - value) <= value * kSizeFieldPrecision &&
        std::floor(shown) == std::floor(value)) {
      break;
    }
  }
  return text;
}

std::string resolutionText(double x, double y) {
  return ppiNumber(x) + " x " + ppiNumber(y) + " ppi";
}

// What an output can hold of a resolution.
enum class ResolutionStore {
  kFraction,        // any figure (TIFF's rationals)
  kPixelsPerMetre,  // whole pixels per metre (PNG's pHYs)
  kWhole,           // whole pixels per inch
};

struct ResolutionTarget {
  const char* format;  // for the note on a resolution out of range
  ResolutionStore store;
  double limit;  // the most either axis may be
  // Stands in for a resolution the input leaves open or the output cannot
  // hold; 0 writes none.
  int32_t fallback;
  const char* wholeOnly;  // for kWhole: why, in the account
};

// An SCT file always states its size on paper; the filter's save request
// takes whole pixels per inch.
constexpr ResolutionTarget kSctResolution = {
    "SCT", ResolutionStore::kWhole, kMaxSctResolution, kDefaultSctResolution,
    "the SCT writer takes whole pixels per inch"};
constexpr ResolutionTarget kTiffResolution = {
    "TIFF", ResolutionStore::kFraction, INT32_MAX, 0, ""};
constexpr ResolutionTarget kPngResolution = {
    "PNG", ResolutionStore::kPixelsPerMetre, kMostPngPixelsPerInch, 0, ""};
constexpr ResolutionTarget kJpegResolution = {
    "JPEG", ResolutionStore::kWhole, kMostJpegDensity, 0,
    "a JPEG density is a whole number"};

struct ResolutionChoice {
  double x = 0;  // 0: none written
  double y = 0;
  std::string account;  // in words, for --verbose
  std::string note;     // a resolution lost or assumed; empty when neither
};

// "287.35 x 300 ppi kept as 11313 x 11811 pixels per metre", "299.999999 x
// 300 ppi rounded to 300 x 300 ppi".
std::string resolutionAccount(double statedX, double statedY, double x,
                              double y, const ResolutionTarget& target) {
  const std::string from = resolutionText(statedX, statedY);
  const std::string to = resolutionText(x, y);
  std::string account =
      from == to ? from + " kept" : from + " rounded to " + to;
  if (target.store == ResolutionStore::kPixelsPerMetre &&
      (!isWhole(x) || !isWhole(y))) {
    account += " as " + std::to_string(pngPixelsPerMetre(x)) + " x " +
               std::to_string(pngPixelsPerMetre(y)) + " pixels per metre";
  }
  if (target.store == ResolutionStore::kWhole &&
      (!isWhole(nearWholeResolution(statedX)) ||
       !isWhole(nearWholeResolution(statedY)))) {
    account += std::string(" (") + target.wholeOnly + ")";
  }
  return account;
}

// The resolution an output that carries one gets: --resolution, else the
// input's as `target` can hold it.
ResolutionChoice chooseResolution(const Picture& picture,
                                  const ConversionOptions& options,
                                  const ResolutionTarget& target) {
  const double statedX =
      statedResolution(picture.preciseXResolution, picture.xResolution);
  const double statedY =
      statedResolution(picture.preciseYResolution, picture.yResolution);
  const bool stated = statedX > 0 && statedY > 0;
  ResolutionChoice choice;
  if (options.xResolution > 0 && options.yResolution > 0) {
    choice.x = options.xResolution;
    choice.y = options.yResolution;
    choice.account = (stated ? resolutionText(statedX, statedY) + " became "
                             : std::string("no resolution given; ")) +
                     resolutionText(choice.x, choice.y) + " (--resolution)";
    return choice;
  }
  const auto held = [&target](double value) {
    return target.store == ResolutionStore::kWhole ? wholeResolution(value)
                                                   : nearWholeResolution(value);
  };
  const double x = held(statedX);
  const double y = held(statedY);
  if (stated && x >= 1 && y >= 1 && x <= target.limit && y <= target.limit) {
    choice.x = x;
    choice.y = y;
    choice.account = resolutionAccount(statedX, statedY, x, y, target);
    return choice;
  }
  choice.x = target.fallback;
  choice.y = target.fallback;
  const std::string assumed =
      std::to_string(target.fallback) + " ppi assumed (--resolution sets one)";
  const std::string written =
      target.fallback > 0
          ? resolutionText(target.fallback, target.fallback) + " written"
          : std::string("none written");
  if (stated) {
    const std::string range =
        "resolution " + resolutionText(statedX, statedY) + " out of range";
    choice.account = range + ", " + written;
    choice.note = range + " for " + target.format + " (1 to " +
                  ppiNumber(std::floor(target.limit)) + "); " +
                  (target.fallback > 0 ? assumed : std::string("none written"));
  } else {
    choice.account = "no resolution given, " + written;
    if (target.fallback > 0) {
      choice.note = "the input states no resolution; " + assumed;
    }
  }
  return choice;
}

// Said once the file is written, since it is about what the file holds.
void noteResolution(const ResolutionChoice& resolution, const std::string& path,
                    const ConversionOptions& options) {
  if (!resolution.note.empty() && options.notes) {
    options.notes(path, resolution.note);
  }
}

}  // namespace

NoteSink notesOf(const ConversionOptions& options) {
  if (options.notes) return options.notes;
  return [](const std::string&, const std::string&) {};
}

double nearWholeResolution(double stated) {
  const double nearest = roundHalfAway(stated);
  return std::fabs(stated - nearest) <= kNearWhole ? nearest : stated;
}

namespace {

// The checks and notes before `picture` is written to `path` as `format`;
// returns what becomes of its colour model, in words.
std::string prepareOutput(const Picture& picture, const std::string& path,
                          FileFormat format, const ConversionOptions& options) {
  if (picture.inks && !holdsCmyk(format)) {
    throw FileError(path,
                    "CMYK kept as inks can only be written as SCT, TIFF or "
                    "JPEG");
  }
  if (picture.inks && options.rgb) {
    throw FileError(path, "CMYK kept as inks cannot be written as RGB");
  }
  const ColourModel from = sourceModel(picture);
  const ColourModel to = writtenModel(picture, format, options);
  // PPM holds colour only; an SCT file becomes RGB only when --rgb asks.
  if (from == ColourModel::kGray && to == ColourModel::kRgb && !options.rgb &&
      options.notes) {
    options.notes(path, kGrayAsRgb);
  }
  if (!picture.profile.icc.empty() && options.notes &&
      (format == FileFormat::kSct || format == FileFormat::kPpm ||
       format == FileFormat::kPgm || format == FileFormat::kPnm)) {
    options.notes(path, std::string("colour profile not kept (") +
                            formatName(format) + " files carry none)");
  }
  return colourAccount(from, to);
}

}  // namespace

PictureOutput openPictureOutput(Picture& picture, const std::string& path,
                                FileFormat format,
                                const ConversionOptions& options) {
  PictureOutput output;
  output.account = prepareOutput(picture, path, format, options);
  const FltBitmap shape = shapeOf(*picture.bitmap);
  const bool replace = options.replaceOutput;
  switch (format) {
    case FileFormat::kSct:
      throw FileError(path, "SCT files are written through the filter module");
    case FileFormat::kTiff:
    case FileFormat::kPng:
    case FileFormat::kJpeg: {
      const ResolutionChoice resolution =
          chooseResolution(picture, options,
                           format == FileFormat::kTiff  ? kTiffResolution
                           : format == FileFormat::kPng ? kPngResolution
                                                        : kJpegResolution);
      // The TIFF writer takes the figure itself; the JPEG writer's figures
      // are whole already.
      picture.preciseXResolution = resolution.x;
      picture.preciseYResolution = resolution.y;
      picture.xResolution =
          static_cast<int32_t>(roundHalfAwayToLong(resolution.x));
      picture.yResolution =
          static_cast<int32_t>(roundHalfAwayToLong(resolution.y));
      if (format == FileFormat::kTiff) {
        output.rows = openTiffWriter(picture, path, options.compression,
                                     replace, options.packing);
      } else if (format == FileFormat::kPng) {
        output.rows = openPngWriter(shape, resolution.x, resolution.y, path,
                                    replace, options.packing, picture.profile);
      } else {
        output.rows =
            openJpegWriter(picture, path, options.jpegQuality, replace,
                           options.jpegSampling, options.packing.threads);
      }
      output.resolutionNote = resolution.note;
      output.account += ", " + resolution.account;
      return output;
    }
    case FileFormat::kPpm:
      output.rows = openPnmWriter(shape, path, PnmKind::kPixmap, replace);
      break;
    case FileFormat::kPgm:
      output.rows = openPnmWriter(shape, path, PnmKind::kGraymap, replace);
      break;
    case FileFormat::kPnm:
      output.rows = openPnmWriter(shape, path, PnmKind::kNatural, replace);
      break;
  }
  output.account += ", no resolution (Netpbm holds none)";
  return output;
}

std::string finishPictureOutput(PictureOutput& output, const std::string& path,
                                const ConversionOptions& options) {
  output.rows->finish();
  if (!output.resolutionNote.empty() && options.notes) {
    options.notes(path, output.resolutionNote);
  }
  return output.account;
}

std::string writePicture(const ModuleSource& module, Picture& picture,
                         const std::string& path,
                         const ConversionOptions& options) {
  const FileFormat format = options.outputFormat
                                ? *options.outputFormat
                                : requireOutputFormat(path);
  if (isStandardStream(path)) {
    StandardOutput output(extensionFor(format));
    return underName(output.path(), kStandardOutputName, options,
                     [&](ConversionOptions renamed) {
                       // The spool file's name is nobody's business.
                       if (!renamed.sctName) renamed.sctName = "";
                       std::string account = writePicture(
                           module, picture, output.path(), renamed);
                       output.copyOut();
                       return account;
                     });
  }
  if (format != FileFormat::kSct) {
    if (!bitmapIsUsable(*picture.bitmap)) {
      throw FileError(path, "the image holds no pixels to write");
    }
    PictureOutput output = openPictureOutput(picture, path, format, options);
    output.rows->writeBitmap(*picture.bitmap);
    return finishPictureOutput(output, path, options);
  }
  return writeSct(picture, path, options,
                  [&](const SctSaveLayout& layout) {
                    saveSct(module(), picture.bitmap.get(), path, layout,
                            options.replaceOutput);
                  });
}

std::string writeSct(Picture& picture, const std::string& path,
                     const ConversionOptions& options,
                     const std::function<void(const SctSaveLayout&)>& save) {
  const std::string account =
      prepareOutput(picture, path, FileFormat::kSct, options);
  const ColourModel to = writtenModel(picture, FileFormat::kSct, options);
  const ResolutionChoice resolution =
      chooseResolution(picture, options, kSctResolution);
  SctSaveLayout layout;
  layout.separations = static_cast<int32_t>(to);
  layout.xResolution = static_cast<int32_t>(resolution.x);
  layout.yResolution = static_cast<int32_t>(resolution.y);
  layout.name = options.sctName;
  save(layout);
  noteResolution(resolution, path, options);
  return account + " (" + std::to_string(layout.separations) +
         (layout.separations == 1 ? " separation), " : " separations), ") +
         resolution.account;
}

namespace {

// The size an input states in its header, where that is cheap to know
// (an SCT file's probe, a PNG's IHDR); nothing otherwise.
std::optional<std::pair<int64_t, int64_t>> statedSize(
    const ModuleSource& module, const std::string& path,
    const ConversionOptions& options) {
  if (isStandardStream(path)) return std::nullopt;
  const std::optional<FileFormat> signature = formatOfContent(path);
  if (!signature) {
    const ProbeResult probe = probeSct(module(), path, options.sctReading);
    if (!probe.accepted()) return std::nullopt;
    return std::make_pair(int64_t{probe.info.width},
                          int64_t{probe.info.height});
  }
  if (*signature == FileFormat::kPng) {
    std::ifstream file(path, std::ios::binary);
    unsigned char header[24];
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) {
      return std::nullopt;
    }
    const auto big = [&header](int at) {
      return int64_t{header[at]} << 24 | int64_t{header[at + 1]} << 16 |
             int64_t{header[at + 2]} << 8 | int64_t{header[at + 3]};
    };
    return std::make_pair(big(16), big(20));
  }
  return std::nullopt;
}

}  // namespace

// A picture larger than the output's format can hold is refused before a
// byte of it is decoded: a 40000 x 70000 scan would otherwise be read
// whole to learn what its header says.
void refuseWhatTheOutputCannotHold(const ModuleSource& module,
                                   const std::string& input,
                                   const std::string& output,
                                   FileFormat format,
                                   const ConversionOptions& options) {
  if (format != FileFormat::kJpeg) return;
  const auto size = statedSize(module, input, options);
  if (size && (size->first > kLargestJpegSide ||
               size->second > kLargestJpegSide)) {
    throw FileError(output,
                    "too large for JPEG (" +
                        imageSizeText(static_cast<uint64_t>(size->first),
                                      static_cast<uint64_t>(size->second)) +
                        "; at most " + std::to_string(kLargestJpegSide) +
                        " a side)");
  }
}

std::string convertFile(const ModuleSource& module, const std::string& input,
                        const std::string& output,
                        const ConversionOptions& options,
                        const RowProgress& progress) {
  if (!options.outputFormat) requireOutputFormat(output);
  struct stat status;
  if (!isStandardStream(output)) {
    if (stat(output.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      throw FileError(output, "is a directory");
    }
    if (!options.replaceOutput && lstat(output.c_str(), &status) == 0) {
      throw OutputExistsError(output);
    }
  }
  const FileFormat format = options.outputFormat ? *options.outputFormat
                                                 : requireOutputFormat(output);
  // Detection, probes and load, streamed or whole, read this one open of
  // the file; one that cannot be opened is said by the reader as before.
  std::optional<OpenInput> opened;
  if (!isStandardStream(input) && !inputFileProblem(input)) {
    opened.emplace(input);
  }
  refuseWhatTheOutputCannotHold(module, input, output, format, options);
  std::string wholeBecause;
  if (std::optional<std::string> account = convertStreamed(
          module, input, output, format, options, progress, &wholeBecause)) {
    return *account;
  }
  if (options.details) {
    options.details(isStandardStream(input) ? kStandardInputName : input,
                    "whole picture: " + wholeBecause);
  }
  Picture picture = readPicture(module, input, options, progress);
  const NoteSink notes = notesOf(options);
  applyColourSteps(picture,
                   isStandardStream(input) ? kStandardInputName : input,
                   options.colour, carriesProfile(format), notes,
                   options.details);
  return writePicture(module, picture, output, options);
}

}  // namespace sct
