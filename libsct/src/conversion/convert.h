// Conversions between files: an input read by its content (the PNG, TIFF,
// JPEG and Netpbm signatures, else the filter module's probe), an output
// written by its extension or a format asked for; SCT through the filter
// module, the others through the readers and writers in formats/.
#ifndef LIBSCT_CONVERT_H
#define LIBSCT_CONVERT_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "colour_steps.h"
#include "host/color/color_settings.h"
#include "jpeg_file.h"
#include "module.h"
#include "picture.h"
#include "row_sink.h"
#include "sct_files.h"
#include "tiff_file.h"

namespace sct {

enum class FileFormat { kSct, kPng, kPpm, kPgm, kPnm, kTiff, kJpeg };

// SCT, TIFF and JPEG files hold CMYK inks.
bool holdsCmyk(FileFormat format);

// TIFF, PNG and JPEG files carry an ICC profile.
bool carriesProfile(FileFormat format);

// The format an extension names (".sct", ".ct", ".png", ".ppm", ".pgm",
// ".pnm", ".tif", ".tiff", ".jpg", ".jpeg", in any letter case), or
// nothing.
std::optional<FileFormat> formatOfPath(const std::string& path);

// The format of an output file; throws FileError naming the path for an
// unknown extension.
FileFormat requireOutputFormat(const std::string& path);

// ".sct, .ct, .png, ...", for messages and help.
std::string knownExtensions();

// The format a --format or --to word names ("tif", ".TIF", "sct"), or
// nothing.
std::optional<FileFormat> formatNamed(const std::string& name);

// The extension a format is written with (".tif").
std::string extensionFor(FileFormat format);

// `path` with its extension (if any) replaced by `extension` (".tif").
std::string replaceExtension(const std::string& path,
                             const std::string& extension);

// Hands out the filter module, loading it on first use, so that
// conversions that do not touch SCT need no module. Must be safe to call
// from several threads at once.
using ModuleSource = std::function<const FilterModule&()>;

// What a conversion does beyond reading one file and writing another.
// Shared, unchanged, by conversions running at the same time.
struct ConversionOptions {
  // Installed on the converting thread around every SCT load: how the
  // colour library turns a CMYK file's inks into pixels (the formula, ICC
  // profiles, or the inks themselves for --keep-cmyk). Null: the formula.
  std::shared_ptr<const clr::Settings> loadSettings;
  // The engine for CMYK pixels that become RGB outside a load (a CMYK
  // TIFF): the same profiles as loadSettings, never the pass-through.
  std::shared_ptr<const clr::Settings> rgbSettings;
  // What rgbSettings were made from: a CMYK TIFF or JPEG with a profile of
  // its own goes through that profile instead, into the same RGB space,
  // unless the request names a CMYK profile or embedded profiles are
  // ignored (then they are neither used nor carried over).
  clr::SettingsRequest colourRequest;
  // The CMYK profile of rgbSettings, for notes: --cmyk-profile, or a CMYK
  // --input-profile; empty for the formula.
  std::string defaultCmykProfile;
  bool ignoreEmbeddedProfiles = false;
  // The bytes of the request's RGB profile, carried by the RGB it makes,
  // and of its CMYK profile, carried by inks kept as inks.
  std::vector<uint8_t> rgbProfile;
  std::vector<uint8_t> cmykProfile;
  // CMYK images stay CMYK: loadSettings pass the inks through, and CMYK
  // TIFF and JPEG input is kept as read. SCT, TIFF and JPEG outputs take
  // them.
  bool keepCmyk = false;
  // What becomes of every picture's colours once it is read: separated,
  // made gray, put into --rgb-profile's space (colour_steps.h).
  ColourChoices colour;
  // An alpha channel is laid over this colour instead of dropped.
  std::optional<Background> background;
  // An SCT, TIFF or JPEG output gets three channels whatever the picture
  // is.
  bool rgb = false;
  // Pixels per inch for every output that carries a resolution, instead of
  // the input's; 0 keeps the input's.
  int32_t xResolution = 0;
  int32_t yResolution = 0;
  // An SCT input whose data area ends early is converted, the missing rows
  // black, instead of refused.
  bool allowTruncated = false;
  // How SCT inputs are read: leniently, and with the lines the user chose.
  SctReading sctReading;
  // The name field of SCT outputs (--name); without it each output's base
  // name, and nothing for standard output.
  std::optional<std::string> sctName;
  TiffCompression compression = TiffCompression::kDeflate;
  // PNG and deflate TIFF: the level, and the threads one image may use
  // (a batch shares its threads among the images it converts at once).
  CompressionSettings packing;
  int jpegQuality = kDefaultJpegQuality;  // 1 to 100
  JpegSampling jpegSampling = JpegSampling::kByQuality;
  // When false an existing output is left alone and the conversion throws
  // OutputExistsError.
  bool replaceOutput = true;
  // The output's format whatever its name says (--format, or "png:-").
  std::optional<FileFormat> outputFormat;
  NoteSink notes;  // may be empty
  // Told only with -v: which profiles a CMYK file went through. May be
  // empty.
  NoteSink details;
};

// The conversion's note sink, or one that drops them where it has none.
NoteSink notesOf(const ConversionOptions& options);

// A resolution in pixels per inch as an output that holds fractions takes
// it: the whole number within 0.01 of it (writers round a size field's last
// digit either way: 1000 pixels on 84.666667 mm are 299.999999 ppi), else
// the figure itself.
double nearWholeResolution(double stated);

// Reads `path` by its content: the signature of PNG, TIFF, JPEG or Netpbm,
// or else the filter module's probe; the extension decides only between an
// SCT file the probe accepts and a signature (an SCT header is free text
// and may begin like one), and picks the reader that explains why a file
// of neither kind is refused. A known extension that disagrees with the
// content gets a note. SCT files go through fltInfo and fltLoad.
// `progress` (may be empty) hears how many rows are done.
Picture readPicture(const ModuleSource& module, const std::string& path,
                    const ConversionOptions& options,
                    const RowProgress& progress = {});

// What readPicture says of an SCT load from `info`, its fltInfo record:
// the deviations --lenient accepted, the data area, and with -v how the
// lines were told apart (`decidedLayout`: what the data says when the user
// chose them).
void noteSctLoad(const FltFileInfo& info, bool endedEarly,
                 const std::string& decidedLayout, const std::string& path,
                 const ConversionOptions& options, const NoteSink& notes);

// An SCT file's resolution into `picture`: the probe's whole numbers, and
// the figure its size fields give.
void setSctResolution(Picture& picture, const FltFileInfo& info);

// What readPicture does once the pixels are read: the note for CMYK made
// RGB, and the profile the pixels are now in.
void settleReadColours(Picture& read, FileFormat format,
                       const std::string& path,
                       const ConversionOptions& options, const NoteSink& notes);

// How the TIFF and JPEG readers deliver CMYK for `options`, their notes
// going to `notes`.
CmykReadOptions cmykReadOptions(const ConversionOptions& options,
                                const std::string& path, const NoteSink& notes,
                                const RowProgress& progress);

// The format `path` is read as, as readPicture chooses it; a known
// extension that disagrees with the content is a note.
FileFormat inputFormatOf(const ModuleSource& module, const std::string& path,
                         const NoteSink& notes);

// Writes `picture` to `path` by its extension. SCT files go through fltSave
// as what the picture is (gray one separation, CMYK inks four, everything
// else three) at its resolution (72 pixels per inch when it has none); the
// others appear only once complete. Returns what became of the picture's
// colour model and resolution, in words: "gray kept (1 separation), 300 x
// 300 ppi kept".
std::string writePicture(const ModuleSource& module, Picture& picture,
                         const std::string& path,
                         const ConversionOptions& options);

// An output opened for rows that are still to come (row_sink.h): its
// writer, and what writePicture would say of it.
struct PictureOutput {
  std::unique_ptr<RowSink> rows;
  std::string account;
  std::string resolutionNote;  // said once the file is written; may be empty
};

// What writePicture does before the first row, for a PNG, TIFF, JPEG or
// Netpbm file at `path` (not "-"): the checks and notes, the resolution
// chosen (set in `picture`), the writer opened. `picture.bitmap` gives only
// the shape; its pixels are not read.
PictureOutput openPictureOutput(Picture& picture, const std::string& path,
                                FileFormat format,
                                const ConversionOptions& options);

// Finishes the writer, puts the file in place and says what was lost of
// the resolution; returns the account.
std::string finishPictureOutput(PictureOutput& output, const std::string& path,
                                const ConversionOptions& options);

// What writePicture does for an SCT output at `path` (not "-"), with the
// save itself left to `save`, given the layout chosen: saveSct of the
// picture's bitmap, or saveSctRows from a reader. `picture.bitmap` gives
// only the shape.
std::string writeSct(Picture& picture, const std::string& path,
                     const ConversionOptions& options,
                     const std::function<void(const SctSaveLayout&)>& save);

// Throws FileError naming `output` when `input` states a size, in a header
// read without decoding it, that `format` cannot hold.
void refuseWhatTheOutputCannotHold(const ModuleSource& module,
                                   const std::string& input,
                                   const std::string& output,
                                   FileFormat format,
                                   const ConversionOptions& options);

// Reads `input` and writes it to `output`; either may be "-", standard
// input or output (whose format then comes from options.outputFormat). The
// output's format is checked before the input is read, and the input is
// decoded completely before anything is written. Throws FileError naming
// the file at fault. Returns writePicture's account of what was kept and
// what changed.
std::string convertFile(const ModuleSource& module, const std::string& input,
                        const std::string& output,
                        const ConversionOptions& options,
                        const RowProgress& progress = {});

}  // namespace sct

#endif
