#include "row_stream.h"

#include "bitmap.h"
#include "colour_steps.h"
#include "errors.h"
#include "file_kind.h"
#include "host/kernel.h"
#include "input_file.h"
#include "jpeg_file.h"
#include "png_file.h"
#include "pnm_file.h"
#include "row_source.h"
#include "sct_files.h"
#include "sct_to_sct.h"
#include "standard_streams.h"

namespace sct {

namespace {

// The picture an SCT load will deliver, without its pixels: the descriptor
// the writers take their shape from, and what the conversion's notes and
// steps need to know of it.
Picture sctHeader(const FltFileInfo& info, const ConversionOptions& options) {
  Picture header;
  const int32_t depth = sctBitmapDepth(info.extension.separations);
  header.bitmap = bitmapShape(info.width, info.height, depth);
  // As the loader gives a gray file's bitmap.
  if (depth == 8) hostPrepareGrayBitmap(header.bitmap.get());
  // Only a four-separation load makes 32-bit pixels, and with the inks
  // passed through those pixels are C, M, Y, K.
  header.inks = options.keepCmyk && depth == 32;
  header.fromCmyk = !header.inks && depth == 32;
  setSctResolution(header, info);
  return header;
}

// The SCT file at `path` as the streamed load reads it, or why it cannot be.
std::optional<ProbeResult> streamableSct(const ModuleSource& module,
                                         const std::string& path,
                                         const ConversionOptions& options,
                                         std::string* wholeBecause) {
  ProbeResult probe = probeSct(module(), path, options.sctReading);
  if (!probe.accepted()) {
    *wholeBecause = "the probe refuses the file";
    return std::nullopt;
  }
  const FltInfoExtension& extension = probe.info.extension;
  if (!probe.extended()) {
    *wholeBecause = "the file's data area cannot be measured";
    return std::nullopt;
  }
  // A file cut short is refused whole or, with --allow-truncated, read
  // whole with its missing rows black.
  if (extension.layout == FLT_DATA_SHORT) {
    *wholeBecause = "the file is cut short";
    return std::nullopt;
  }
  if (probe.info.width < 1 || probe.info.height < 1 ||
      (extension.separations != 1 && extension.separations != 3 &&
       extension.separations != 4)) {
    *wholeBecause = "the header gives no picture to stream";
    return std::nullopt;
  }
  return probe;
}

// Opens `path`, read as `format`, for its rows; the notes the reader makes
// go to `notes`.
OpenedPicture openRows(FileFormat format, const std::string& path,
                       const ConversionOptions& options,
                       const NoteSink& notes) {
  switch (format) {
    case FileFormat::kPng:
      return openPngRows(path, notes,
                         options.background ? &*options.background : nullptr);
    case FileFormat::kTiff:
      return openTiffRows(path, cmykReadOptions(options, path, notes, {}));
    case FileFormat::kJpeg:
      // The conversion tells the rows' progress itself.
      return openJpegRows(path, cmykReadOptions(options, path, notes, {}));
    case FileFormat::kPpm:
    case FileFormat::kPgm:
    case FileFormat::kPnm:
      return openPnmRows(path, notes);
    default:
      break;
  }
  OpenedPicture whole;
  whole.wholeBecause = std::string("the ") + formatName(format) +
                       " reader reads the whole picture";
  return whole;
}

// The rows of `source`, of `shape`, at the depth an SCT save of
// `separations` takes: as they are, or widened to blue, green, red; the
// reader is finished with the last.
SctRowSource sctRowsFrom(RowSource& source, const FltBitmap& shape,
                         int32_t separations, const RowProgress& progress) {
  const int32_t depth = sctBitmapDepth(separations);
  auto row = std::make_shared<std::vector<uint8_t>>(
      shape.bitsPerPixel == depth
          ? 0
          : static_cast<size_t>(shape.width) *
                static_cast<size_t>(shape.bitsPerPixel / 8));
  return [&source, &shape, &progress, row](int32_t index, uint8_t* into) {
    if (row->empty()) {
      source.readRow(into);
    } else {
      source.readRow(row->data());
      rowToBgr(shape, row->data(), into);
    }
    if (progress) progress(index + 1, shape.height);
    // What the reader finds after the last row fails the save before its
    // file is put in place.
    if (index + 1 == shape.height) source.finish();
  };
}

// An SCT input streamed into a PNG, TIFF, JPEG or Netpbm output, the
// loader's row callback handing each row to the writer; or into an SCT
// output, whose save pulls the rows the load pushes (sct_to_sct.h).
std::optional<std::string> streamFromSct(const ModuleSource& module,
                                         const std::string& input,
                                         const std::string& output,
                                         FileFormat format,
                                         const ConversionOptions& options,
                                         const RowProgress& progress,
                                         std::string* wholeBecause) {
  const std::optional<ProbeResult> probe =
      streamableSct(module, input, options, wholeBecause);
  if (!probe) return std::nullopt;
  Picture header = sctHeader(probe->info, options);

  // From here on the conversion streams: what readPicture and
  // applyColourSteps would say of the file is said from its header.
  const NoteSink notes = notesOf(options);
  inputFormatOf(module, input, notes);
  std::string decidedLayout;
  if (options.details && options.sctReading.lineLayout != FLT_LINES_DECIDE) {
    SctReading decide = options.sctReading;
    decide.lineLayout = FLT_LINES_DECIDE;
    const ProbeResult decided = probeSct(module(), input, decide);
    if (decided.extended()) {
      decidedLayout = layoutEvidenceText(decided.info.extension);
    }
  }
  noteSctLoad(probe->info, false, decidedLayout, input, options, notes);
  settleReadColours(header, FileFormat::kSct, input, options, notes);
  // The loader delivers its rows at the depth it reads; the writer takes
  // them at the one the colour steps make.
  const int32_t readDepth = header.bitmap->bitsPerPixel;
  const std::unique_ptr<ColourRows> colour =
      decideColourSteps(header, input, options.colour, carriesProfile(format),
                        notes, options.details);
  // One converted row, on whichever thread the load runs.
  if (colour) countColourRows(*colour, colour->rowBytes(), input);

  if (format == FileFormat::kSct) {
    return saveSctAsLoaded(module(), header, readDepth, colour.get(),
                           probe->info, input, output, options, progress);
  }
  std::vector<uint8_t> converted(colour ? colour->rowBytes() : 0);
  PictureOutput written = openPictureOutput(header, output, format, options);
  sayStreamed(input, written.rows->bandRows(), options);
  RowSink& rows = *written.rows;
  const size_t stride = static_cast<size_t>(header.bitmap->bytesPerLine);
  const int32_t height = probe->info.height;
  {
    // The module keeps no settings: the colour library takes them from the
    // thread that creates the converter during the load.
    clr::ScopedSettings settings(options.loadSettings);
    streamSct(
        module(), input, probe->info, readDepth, options.sctReading,
        [&](int32_t row, const uint8_t* read) {
          const uint8_t* pixels = read;
          if (colour) {
            colour->convertRow(read, converted.data());
            pixels = converted.data();
          }
          try {
            rows.writeRows(row, 1, pixels, stride);
          } catch (const RowsError&) {
            throw;
          } catch (const FileError& error) {
            throw atRow(error, row, height);
          }
        },
        progress);
  }
  return finishPictureOutput(written, output, options);
}

// Any other input whose reader gives its rows in order, into any output:
// an SCT save pulls them through the kernel's row source, the other writers
// are handed them.
std::optional<std::string> streamFromReader(const ModuleSource& module,
                                            const std::string& input,
                                            FileFormat inputFormat,
                                            const std::string& output,
                                            FileFormat format,
                                            const ConversionOptions& options,
                                            const RowProgress& progress,
                                            std::string* wholeBecause) {
  // What the reader says is held until the conversion is known to stream:
  // otherwise the whole picture's reader says it.
  std::vector<std::string> said;
  OpenedPicture opened =
      openRows(inputFormat, input, options,
               [&said](const std::string&, const std::string& note) {
                 said.push_back(note);
               });
  if (!opened.rows) {
    *wholeBecause = opened.wholeBecause;
    return std::nullopt;
  }
  Picture& header = opened.header;
  const NoteSink notes = notesOf(options);
  inputFormatOf(module, input, notes);
  // The reader's notes so far, and after its last row those it makes then.
  size_t told = 0;
  const auto tellReaderNotes = [&] {
    for (; told < said.size(); ++told) notes(input, said[told]);
  };
  tellReaderNotes();
  settleReadColours(header, inputFormat, input, options, notes);
  const std::unique_ptr<ColourRows> colour =
      decideColourSteps(header, input, options.colour, carriesProfile(format),
                        notes, options.details);
  if (!colour) {
    return writeFromRows(module, header, *opened.rows, input, output, format,
                         options, progress, tellReaderNotes);
  }
  // The writer's shape is the one the steps make; the reader's rows come
  // in its own and are converted one at a time.
  ConvertedRows converted(*opened.rows, *colour, input);
  return writeFromRows(module, header, converted, input, output, format,
                       options, progress, tellReaderNotes);
}

}  // namespace

ConvertedRows::ConvertedRows(RowSource& source, ColourRows& colour,
                             const std::string& path)
    : source_(source), colour_(colour), row_(colour.readRowBytes()) {
  countColourRows(colour, row_.size(), path);
}

void ConvertedRows::readRow(uint8_t* into) {
  source_.readRow(row_.data());
  colour_.convertRow(row_.data(), into);
}

void ConvertedRows::finish() { source_.finish(); }

void countColourRows(const ColourRows& colour, uint64_t rowBytes,
                     const std::string& path) {
  const FltBitmap& read = colour.read();
  reserveRowMemory(colour.heldBytes() + rowBytes,
                   static_cast<uint64_t>(read.width),
                   static_cast<uint64_t>(read.height), path);
}

FileError atRow(const FileError& error, int32_t row, int32_t height) {
  return FileError(error.path(),
                   error.problem() + " (at row " + std::to_string(row) +
                       " of " + std::to_string(height) + ")",
                   error.filterStatus());
}

void sayStreamed(const std::string& input, int32_t band,
                 const ConversionOptions& options) {
  if (!options.details) return;
  options.details(input, "streamed in bands of " + std::to_string(band) +
                             (band == 1 ? " row" : " rows"));
}

std::optional<std::string> convertStreamed(const ModuleSource& module,
                                           const std::string& input,
                                           const std::string& output,
                                           FileFormat format,
                                           const ConversionOptions& options,
                                           const RowProgress& progress,
                                           std::string* wholeBecause) {
  if (isStandardStream(input)) {
    *wholeBecause = "standard input is read whole";
    return std::nullopt;
  }
  if (isStandardStream(output)) {
    *wholeBecause = "standard output is written whole";
    return std::nullopt;
  }
  requireInputFile(input);
  const NoteSink silent = [](const std::string&, const std::string&) {};
  const FileFormat inputFormat = inputFormatOf(module, input, silent);
  if (inputFormat == FileFormat::kSct) {
    return streamFromSct(module, input, output, format, options, progress,
                         wholeBecause);
  }
  return streamFromReader(module, input, inputFormat, output, format, options,
                          progress, wholeBecause);
}

std::string writeFromRows(const ModuleSource& module, Picture& header,
                          RowSource& source, const std::string& input,
                          const std::string& output, FileFormat format,
                          const ConversionOptions& options,
                          const RowProgress& progress,
                          const std::function<void()>& afterLastRow) {
  const FltBitmap& shape = *header.bitmap;
  const int32_t height = shape.height;
  if (format == FileFormat::kSct) {
    sayStreamed(input, 1, options);
    return writeSct(header, output, options, [&](const SctSaveLayout& layout) {
      saveSctRows(module(), shape.width, height,
                  sctRowsFrom(source, shape, layout.separations, progress),
                  output, layout, options.replaceOutput);
      if (afterLastRow) afterLastRow();
    });
  }
  PictureOutput written = openPictureOutput(header, output, format, options);
  sayStreamed(input, written.rows->bandRows(), options);
  std::vector<uint8_t> row(static_cast<size_t>(shape.width) *
                           static_cast<size_t>(shape.bitsPerPixel / 8));
  for (int32_t index = 0; index < height; ++index) {
    source.readRow(row.data());
    try {
      written.rows->writeRows(index, 1, row.data(), row.size());
    } catch (const RowsError&) {
      throw;
    } catch (const FileError& error) {
      throw atRow(error, index, height);
    }
    if (progress) progress(index + 1, height);
  }
  source.finish();
  if (afterLastRow) afterLastRow();
  return finishPictureOutput(written, output, options);
}

void readRows(const ModuleSource& module, const std::string& path,
              const ConversionOptions& options, const PictureRows& rows) {
  requireInputFile(path);
  const NoteSink notes = notesOf(options);
  const FileFormat format = inputFormatOf(module, path, notes);
  std::string unused;
  if (format == FileFormat::kSct) {
    if (const std::optional<ProbeResult> probe =
            streamableSct(module, path, options, &unused)) {
      Picture header = sctHeader(probe->info, options);
      noteSctLoad(probe->info, false, "", path, options, notes);
      settleReadColours(header, FileFormat::kSct, path, options, notes);
      clr::ScopedSettings settings(options.loadSettings);
      streamSct(module(), path, probe->info, header.bitmap->bitsPerPixel,
                options.sctReading,
                [&](int32_t row, const uint8_t* pixels) {
                  rows(header, row, pixels);
                });
      return;
    }
  } else {
    OpenedPicture opened = openRows(format, path, options, notes);
    if (opened.rows) {
      settleReadColours(opened.header, format, path, options, notes);
      std::vector<uint8_t> row(
          static_cast<size_t>(opened.header.bitmap->width) *
          static_cast<size_t>(opened.header.bitmap->bitsPerPixel / 8));
      for (int32_t index = 0; index < opened.header.bitmap->height; ++index) {
        opened.rows->readRow(row.data());
        rows(opened.header, index, row.data());
      }
      opened.rows->finish();
      return;
    }
  }
  // Read whole, it is handed on row by row all the same.
  const Picture picture = readPicture(module, path, options);
  for (int32_t row = 0; row < picture.bitmap->height; ++row) {
    rows(picture, row, imageRow(*picture.bitmap, row));
  }
}

}  // namespace sct
