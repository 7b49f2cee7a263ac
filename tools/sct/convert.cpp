/*
 * Converts a picture from one file format to another in two steps: a reader chosen from the
 * input's content and extension fills a Picture, and a writer chosen from the requested format or
 * the output's extension stores it. A single table of extensions serves both choices and the error
 * messages. Standard input and output go through a temporary file, on which the same read or write
 * function calls itself again. The filter module is fetched only when a file is probed, read or
 * written as SCT, so other conversions can run without it. Problems leave as exceptions, remarks
 * through the notes callback.
 */
#include "convert.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "errors.h"
#include "file_kind.h"
#include "input_file.h"
#include "png_file.h"
#include "pnm_file.h"
#include "sct_files.h"
#include "standard_streams.h"
#include "tiff_file.h"

namespace sct {

namespace {

// One row of the table below. The extension is lower case and includes its dot, because
// extensionOf returns it in that form and the two are compared exactly.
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

// Gives the extension in lower case with its dot, or an empty string. A dot before the last slash
// belongs to a folder: "scan.v1/page" has no extension, while "a/b.TIF" gives ".tif". A name that
// is nothing but an extension, such as ".png", counts as having it, and formatNamed depends on
// that.
std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "";
  }
  std::string extension = path.substr(dot);
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // of a non-ASCII name can be where char is signed.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return extension;
}

// The throwing form of formatOfPath. The role is only a word for the message, as in "unknown
// output format '.bmp'".
FileFormat requireFormat(const std::string& path, const char* role) {
  const std::optional<FileFormat> format = formatOfPath(path);
  if (!format) {
    const std::string extension = extensionOf(path);
    throw FileError(path, std::string("unknown ") + role + " format " +
                              (extension.empty() ? "(no extension)"
                                                 : "'" + extension + "'") +
                              "; known: " + knownExtensions());
  }
  return *format;
}

// Runs `work` with the errors and notes it makes about `actual`, a
// temporary stand-in, told about `shown` instead.
template <typename Work>
auto underName(const std::string& actual, const std::string& shown,
               const ConversionOptions& options, Work work) {
  // The replaced callback holds references to this function's parameters, so the renamed options
  // must not be kept after the work returns. Without a callback the field stays empty, and
  // readPicture's own test for that still works.
  ConversionOptions renamed = options;
  if (options.notes) {
    renamed.notes = [&](const std::string& path, const std::string& note) {
      options.notes(path == actual ? shown : path, note);
    };
  }
  try {
    return work(renamed);
  } catch (const FileError& error) {
    // An error about some other file passes through untouched. Only one about the temporary file
    // is rebuilt, with its problem text and filter status kept.
    if (error.path() != actual) throw;
    throw FileError(shown, error.problem(), error.filterStatus());
  }
}

bool probeAccepts(const ModuleSource& module, const std::string& path) {
  try {
    // The module is fetched inside the try block, so failing to get it also counts as "not SCT"
    // here. Errors of other types still reach the caller.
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
  // An SCT extension wins outright if no other signature is found, without a probe, so a missing
  // module is reported later by the load itself. If the content looks like another format, the
  // module must accept the file first; otherwise the content decides.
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
  // Only a mismatch that leads to a different reader is worth a note. A file without a known
  // extension made no claim, so it gets none.
  if (named && !sameReader(*named, chosen)) {
    notes(path, std::string("the content is ") + formatName(chosen) +
                    ", not what the extension " + extensionOf(path) +
                    " says; read as " + formatName(chosen));
  }
  return chosen;
}

}  // namespace

std::optional<FileFormat> formatOfPath(const std::string& path) {
  const std::string extension = extensionOf(path);
  for (const FormatName& entry : kFormats) {
    if (extension == entry.extension) return entry.format;
  }
  return std::nullopt;
}

FileFormat requireOutputFormat(const std::string& path) {
  return requireFormat(path, "output");
}

std::optional<FileFormat> formatNamed(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // Accepts "png" as well as ".png": a bare name becomes "x.png" so that the path lookup can be
  // reused.
  return formatOfPath(name[0] == '.' ? name : "x." + name);
}

// Returns the first match, so the order of the table matters: TIFF gives ".tif", not ".tiff".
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

// The new extension must bring its own dot. "a/b.tif" with ".sct" becomes "a/b.sct", while
// "a/.hidden" and "scan.v1/page" have nothing to replace and get it appended.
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
    // This object must outlive the nested read, which opens the file by its path.
    const SpooledInput input;
    return underName(input.path(), kStandardInputName, options,
                     [&](const ConversionOptions& renamed) {
                       return readPicture(module, input.path(), renamed,
                                          progress);
                     });
  }
  requireInputFile(path);
  // Gives the readers a callback that can always be called, since calling an empty std::function
  // throws.
  const NoteSink notes = options.notes
                             ? options.notes
                             : [](const std::string&, const std::string&) {};
  const FileFormat format = inputFormat(module, path, notes);
  switch (format) {
    case FileFormat::kSct: {
      const FilterModule& filter = module();
      // The module keeps no settings: the colour library takes them from
      // the thread that creates the converter during the load.
      clr::ScopedSettings settings(options.loadSettings);
      LoadedSct loaded = loadSct(filter, path, progress);
      if (loaded.endedEarly) {
        notes(path,
              "the file ends before its last row; the missing samples "
              "are black");
      }
      Picture picture;
      // Only a four-separation load makes 32-bit pixels, and with the inks
      // passed through those pixels are C, M, Y, K.
      picture.inks = options.keepCmyk && loaded.bitmap->bitsPerPixel == 32;
      // The pixels move out here, so the bit depth has to be read before this line.
      picture.bitmap = std::move(loaded.bitmap);
      picture.xResolution = loaded.info.xResolution;
      picture.yResolution = loaded.info.yResolution;
      return picture;
    }
    case FileFormat::kTiff: {
      TiffReadOptions tiff;
      tiff.keepCmyk = options.keepCmyk;
      tiff.rgbSettings = options.rgbSettings;
      tiff.notes = notes;
      tiff.progress = progress;
      return readTiff(path, tiff);
    }
    case FileFormat::kPng:
      return readPng(path, notes);
    case FileFormat::kPpm:
    case FileFormat::kPgm:
    case FileFormat::kPnm:
      return readPnm(path);
    case FileFormat::kJpeg: {
      JpegReadOptions jpeg;
      jpeg.keepCmyk = options.keepCmyk;
      jpeg.rgbSettings = options.rgbSettings;
      jpeg.notes = notes;
      jpeg.progress = progress;
      return readJpeg(path, jpeg);
    }
  }
  // Each case above returns, so this is reached only by a format value that has no case.
  throw FileError(path, std::string("cannot read ") + formatName(format));
}

void writePicture(const ModuleSource& module, Picture& picture,
                  const std::string& path, const ConversionOptions& options) {
  const FileFormat format = options.outputFormat
                                ? *options.outputFormat
                                : requireFormat(path, "output");
  if (isStandardStream(path)) {
    StandardOutput output(extensionFor(format));
    underName(output.path(), kStandardOutputName, options,
              [&](const ConversionOptions& renamed) {
                writePicture(module, picture, output.path(), renamed);
                // Copied only once the picture is completely written: a writer that throws leaves
                // standard output without a partial file from here.
                output.copyOut();
              });
    return;
  }
  // Tested after the standard output branch, so the nested call makes the same test and its error
  // is shown under the stream's name.
  if (picture.inks && format != FileFormat::kTiff) {
    throw FileError(path, "CMYK kept as inks can only be written as TIFF");
  }
  const bool replace = options.replaceOutput;
  switch (format) {
    case FileFormat::kSct: {
      // The writer creates the file itself, under its final name (which it
      // also records in the header), so the check cannot wait for a rename.
      struct stat existing;
      // Unlike stat, lstat does not follow links, so even a link to a missing file counts as
      // existing.
      if (!replace && lstat(path.c_str(), &existing) == 0) {
        throw OutputExistsError(path);
      }
      saveSct(module(), picture.bitmap.get(), path);
      return;
    }
    case FileFormat::kTiff:
      writeTiff(picture, path, options.compression, replace);
      return;
    case FileFormat::kPng:
      writePng(*picture.bitmap, picture.xResolution, picture.yResolution, path,
               replace);
      return;
    case FileFormat::kPpm:
      writePnm(*picture.bitmap, path, PnmKind::kPixmap, replace);
      return;
    case FileFormat::kPgm:
      writePnm(*picture.bitmap, path, PnmKind::kGraymap, replace);
      return;
    case FileFormat::kPnm:
      writePnm(*picture.bitmap, path, PnmKind::kNatural, replace);
      return;
    case FileFormat::kJpeg:
      writeJpeg(picture, path, options.jpegQuality, replace);
      return;
  }
  throw FileError(path, std::string("cannot write ") + formatName(format));
}

// Checks the output before reading, so that a bad name or an existing file is reported before a
// long decode. The existence rule is applied again during writing, as writePicture can also be
// called on its own.
void convertFile(const ModuleSource& module, const std::string& input,
                 const std::string& output, const ConversionOptions& options,
                 const RowProgress& progress) {
  // Called only for its exception; writePicture works out the format again.
  if (!options.outputFormat) requireFormat(output, "output");
  struct stat status;
  if (!isStandardStream(output)) {
    // Here stat follows links, so a link to a folder is refused too, even when replacing is
    // allowed.
    if (stat(output.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      throw FileError(output, "is a directory");
    }
    if (!options.replaceOutput && lstat(output.c_str(), &status) == 0) {
      throw OutputExistsError(output);
    }
  }
  Picture picture = readPicture(module, input, options, progress);
  writePicture(module, picture, output, options);
}

}  // namespace sct
