// SCT to SCT by rows: the filter's load pushes each row through its row
// callback and the filter's save pulls each row through the kernel's
// hostGetBitmapRow, each from deep inside its own call, so neither can
// serve the other on one stack. The load runs on a thread of its own and a
// band of rows passes between the two (row_band.h); the save stays on the
// conversion's thread, with the output's replacement and its commit, the
// memory ticket and the signals where every other conversion has them.
#ifndef LIBSCT_SCT_TO_SCT_H
#define LIBSCT_SCT_TO_SCT_H

#include <string>

#include "colour_steps.h"
#include "convert.h"
#include "module.h"
#include "picture.h"

namespace sct {

// Saves the SCT file `input`, whose probe gave `info` (a complete data
// area) and whose picture `header` describes without pixels (after its
// colour steps), as the SCT file `output`, holding a band of rows. The
// load delivers rows of `readDepth` bits a pixel; `colour`, where the
// steps make new pixels, turns each into the header's layout on the
// load's thread (and only there). Returns the account, as convertFile does. A
// failure on either side ends both and leaves no output: a failed load
// fails the save before its file is put in place, and names its row; a
// failed save names the row it was writing, and the rows the loader still
// delivers are dropped.
std::string saveSctAsLoaded(const FilterModule& filter, Picture& header,
                            int32_t readDepth, ColourRows* colour,
                            const FltFileInfo& info, const std::string& input,
                            const std::string& output,
                            const ConversionOptions& options,
                            const RowProgress& progress);

}  // namespace sct

#endif
