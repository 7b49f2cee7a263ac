// Conversions that hold a band of rows, never the picture: the reader hands
// each row on, through the colour steps, to the output's writer
// (row_sink.h), which writes it or gathers the band its format needs.
//
// Whether a conversion can go so is decided before anything is read or
// made. A conversion whose reader or writer needs the whole picture holds
// the whole picture as convertFile always has; -v says which way each one
// went. The colour steps never need it: they convert a row at a time.
#ifndef LIBSCT_ROW_STREAM_H
#define LIBSCT_ROW_STREAM_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "colour_steps.h"
#include "convert.h"
#include "errors.h"
#include "row_source.h"

namespace sct {

// Converts `input` to `output`, written as `format`, with the rows passing
// from the reader to the writer as they come, and returns what convertFile
// returns. Returns nothing, having read no pixels and made no file, when the
// conversion must hold the whole picture; `wholeBecause` then says why, in
// a few words for -v ("the output is SCT").
std::optional<std::string> convertStreamed(const ModuleSource& module,
                                           const std::string& input,
                                           const std::string& output,
                                           FileFormat format,
                                           const ConversionOptions& options,
                                           const RowProgress& progress,
                                           std::string* wholeBecause);

// The end of a streamed conversion: the rows of `source`, read for `input`
// in the shape of `header`'s bitmap (the picture after its colour steps),
// written to `output` as `format`, and afterLastRow (may be empty) called
// once the reader is done. Returns the account, as convertFile does.
std::string writeFromRows(const ModuleSource& module, Picture& header,
                          RowSource& source, const std::string& input,
                          const std::string& output, FileFormat format,
                          const ConversionOptions& options,
                          const RowProgress& progress,
                          const std::function<void()>& afterLastRow);

// The rows of `source` through the colour steps' converter: read in the
// reader's shape (the converter's read()), handed on in the one the steps
// make. The rows it holds are counted by the conversion's memory budget
// when it is made; throws FileError naming `path` when they cannot be.
class ConvertedRows : public RowSource {
 public:
  ConvertedRows(RowSource& source, ColourRows& colour,
                const std::string& path);

  void readRow(uint8_t* into) override;
  void finish() override;

 private:
  RowSource& source_;
  ColourRows& colour_;
  std::vector<uint8_t> row_;
};

// Counts what the colour steps of a streamed picture hold, a few rows'
// worth, in the conversion's memory budget: the converter's scratch and
// `rowBytes` of rows between it and the reader or writer. Throws FileError
// naming `path` when the budget cannot hold them.
void countColourRows(const ColourRows& colour, uint64_t rowBytes,
                     const std::string& path);

// What an output's writer says of a row it could not write, naming it:
// "... (at row 812 of 4000)".
FileError atRow(const FileError& error, int32_t row, int32_t height);

// Says with -v that the conversion of `input` streams, holding `band` rows.
void sayStreamed(const std::string& input, int32_t band,
                 const ConversionOptions& options);

// Hears each row of a picture read by rows: the picture (whose bitmap may
// be only its shape), the row's index from the top, and its pixels in the
// bitmap's layout. May throw, which ends the read (an SCT load then runs to
// its end unheard).
using PictureRows = std::function<void(const Picture& picture, int32_t row,
                                       const uint8_t* pixels)>;

// Reads `path` as readPicture does, but hands each row to `rows` as it is
// decoded and keeps none, where the file can be read in row order; any
// other file is read whole and then handed on row by row.
void readRows(const ModuleSource& module, const std::string& path,
              const ConversionOptions& options, const PictureRows& rows);

}  // namespace sct

#endif
