// Conversions that hold a band of rows, never the picture: the reader hands
// each row on, through the colour steps, to the output's writer
// (row_sink.h), which writes it or gathers the band its format needs.
//
// Whether a conversion can go so is decided before anything is read or
// made. A conversion whose reader or writer needs the whole picture, or
// whose steps do, holds the whole picture as convertFile always has; -v says
// which way each one went.
#ifndef LIBSCT_ROW_STREAM_H
#define LIBSCT_ROW_STREAM_H

#include <optional>
#include <string>

#include "convert.h"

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

}  // namespace sct

#endif
