// The public calls for images by rows: sct_read_rows over the conversions'
// row readers (and the SCT loader's row callback), sct_write_rows over the
// same row writers and SCT save a streamed conversion uses.
#include "sct/sct.h"

#include <string.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_shared.h"
#include "convert.h"
#include "errors.h"
#include "host/color/color_settings.h"
#include "host/kernel.h"
#include "pixel_rows.h"
#include "row_source.h"
#include "row_stream.h"

namespace {

// Thrown through the library's own calls when the caller's row callback
// asks to stop.
struct StoppedByCaller {};

// The precise value wins when it is known, and an unknown or negative one ends as 0: 299.72 with
// 299 gives 299.72, 0 with 72 gives 72, 0 with -1 gives 0.
double resolutionOf(double precise, int32_t whole) {
  return precise > 0 ? precise : (whole > 0 ? whole : 0);
}

// The caller's image, rows given by its callback, as a reader of rows:
// gray as it is, RGB as blue, green, red, CMYK as inks or, for an output
// that holds none, as blue, green, red, 255 through `settings`.
class CallerRows : public sct::RowSource {
 public:
  // given_ holds one row as the caller lays it out. Its size is width times the model's number, so
  // the enum's values must equal the bytes a pixel takes: 640 RGB pixels need 1920.
  CallerRows(int32_t width, sct_colour_model model, bool inksToRgb,
             const clr::Settings* settings, sct_row_writer rows, void* context)
      : width_(static_cast<size_t>(width)),
        model_(model),
        inksToRgb_(inksToRgb),
        settings_(settings),
        rows_(rows),
        context_(context),
        given_(width_ * static_cast<size_t>(model)) {}

  void readRow(uint8_t* into) override {
    // Rows are asked for strictly in order from 0, into the same buffer each time. The exception
    // passes through the writer that wanted the row, up to the catch in sct_write_rows.
    if (rows_(context_, next_++, given_.data()) != 0) throw StoppedByCaller();
    if (model_ == SCT_RGB) {
      sct::swapOuterBytes3(given_.data(), into, width_);
    } else if (model_ == SCT_CMYK && inksToRgb_) {
      clr::convertCmykToBgra(settings_, given_.data(), into, width_);
    } else {
      memcpy(into, given_.data(), given_.size());
    }
  }

  // Nothing follows the last row, and the callback is not told of the end.
  void finish() override {}

 private:
  const size_t width_;
  const sct_colour_model model_;
  const bool inksToRgb_;
  // Borrowed: in sct_write_rows the conversion options own it and are declared before this object,
  // so they outlive it.
  const clr::Settings* settings_;
  const sct_row_writer rows_;
  void* const context_;
  std::vector<uint8_t> given_;
  int32_t next_ = 0;
};

}  // namespace

extern "C" {

// Clears `info`, then has sct::readRows push each row through the lambda, which fills `info` at
// the first row and hands the row on tightly packed. The description is therefore complete before
// the caller's callback first runs.
sct_status sct_read_rows(const char* path, const sct_options* options,
                         sct_info* info, sct_row_reader rows, void* context,
                         sct_error** error) {
  // The caller states its struct's size because a smaller one would be overrun by the memset
  // below.
  if (path == nullptr || info == nullptr || info->size < sizeof(sct_info) ||
      rows == nullptr) {
    return sct_api::failed(
        error, SCT_ERROR_ARGUMENT,
        "sct_read_rows: a path, an sct_info of its own size and a row reader "
        "are needed");
  }
  return sct_api::guard(error, "", [&] {
    const uint32_t size = info->size;
    // A failure before the first row leaves zeros rather than old values; the size is the caller's
    // own and is put back, as it may be larger than this struct.
    memset(info, 0, sizeof *info);
    info->size = size;
    const sct::ConversionOptions reading = sct_api::conversionForRead(options);
    // The row callback receives a picture without its format, so that is found here; remarks made
    // while finding it are dropped.
    const sct::FileFormat format =
        sct::inputFormatOf(sct_api::modules(options), path,
                           [](const std::string&, const std::string&) {});
    std::vector<uint8_t> row;
    bool described = false;
    try {
      sct::readRows(
          sct_api::modules(options), path, reading,
          [&](const sct::Picture& picture, int32_t index,
              const uint8_t* pixels) {
            const FltBitmap& shape = *picture.bitmap;
            // Eight bits alone do not mean gray: a bitmap that isGrayBitmap turns down goes out as
            // RGB, three bytes a pixel.
            const bool gray =
                shape.bitsPerPixel == 8 && sct::isGrayBitmap(shape);
            const bool inks = picture.inks && shape.bitsPerPixel == 32;
            if (!described) {
              described = true;
              info->format = sct_api::publicFormatOf(format);
              info->width = shape.width;
              info->height = shape.height;
              info->colour_model = gray ? SCT_GRAY : inks ? SCT_CMYK : SCT_RGB;
              info->separations = static_cast<int32_t>(info->colour_model);
              info->x_resolution = resolutionOf(picture.preciseXResolution,
                                                picture.xResolution);
              info->y_resolution = resolutionOf(picture.preciseYResolution,
                                                picture.yResolution);
              // Sized once, for the first row; every later row must have the same width and model.
              row.resize(static_cast<size_t>(shape.width) *
                         static_cast<size_t>(info->colour_model));
            }
            if (gray || inks) {
              memcpy(row.data(), pixels, row.size());
            } else {
              sct::rowToRgb(shape, pixels, row.data());
            }
            // A stop is no error when reading: the exception unwinds sct::readRows and is
            // swallowed below, so guard sees a normal return.
            if (rows(context, index, row.data()) != 0) throw StoppedByCaller();
          });
    } catch (const StoppedByCaller&) {
    }
  });
}

// Describes the image in a header without pixels, wraps the callback in CallerRows, puts
// ConvertedRows around that when gray is wanted, and lets writeFromRows pull the rows through to
// the file.
sct_status sct_write_rows(const char* path, int32_t width, int32_t height,
                          sct_colour_model model, double x_ppi, double y_ppi,
                          const sct_options* options, sct_row_writer rows,
                          void* context, sct_error** error) {
  // The resolutions are tested as !(x >= 0) because NaN fails every comparison and so is refused
  // too.
  if (path == nullptr || rows == nullptr || width < 1 || height < 1 ||
      (model != SCT_GRAY && model != SCT_RGB && model != SCT_CMYK) ||
      !(x_ppi >= 0) || !(y_ppi >= 0)) {
    return sct_api::failed(
        error, SCT_ERROR_ARGUMENT,
        "sct_write_rows: a path, a size of 1 x 1 or more, gray, RGB or CMYK, "
        "a resolution of 0 or more and a row writer are needed");
  }
  if (!sct_api::coloursAgreeIn(options)) {
    return sct_api::failed(error, SCT_ERROR_ARGUMENT,
                           std::string("sct_write_rows: ") +
                               sct_api::coloursDisagree());
  }
  // Carries the caller's stop out of the lambda: -1 means none, 0 that it happened. The stop can
  // then be reported as an argument error in place of guard's own status.
  int32_t stoppedAt = -1;
  const sct_status status = sct_api::guard(error, path, [&] {
    const std::optional<sct::FileFormat> named =
        sct_api::outputFormatFor(options, path);
    // A format named in the options goes before the one the path implies.
    const sct::FileFormat format =
        named ? *named : sct::requireOutputFormat(path);
    const sct::ConversionOptions conversion =
        sct_api::conversionFor(options, format, false);
    sct::Picture header;
    // Ink amounts survive only when the conversion keeps CMYK. Otherwise CallerRows turns each row
    // into blue, green, red, 255, so the depth stays 32 and the header's inks and fromCmyk tell
    // the two cases apart.
    const bool inksToRgb = model == SCT_CMYK && !conversion.keepCmyk;
    const int32_t depth = model == SCT_GRAY ? 8 : model == SCT_RGB ? 24 : 32;
    header.bitmap = sct::bitmapShape(width, height, depth);
    if (model == SCT_GRAY) hostPrepareGrayBitmap(header.bitmap.get());
    header.inks = model == SCT_CMYK && !inksToRgb;
    header.fromCmyk = inksToRgb;
    // Rounded to the nearest whole number, as 299.72 + 0.5 is cut to 300; the exact value is kept
    // beside it.
    header.xResolution = static_cast<int32_t>(x_ppi + 0.5);
    header.yResolution = static_cast<int32_t>(y_ppi + 0.5);
    header.preciseXResolution = x_ppi;
    header.preciseYResolution = y_ppi;
    // Calling an empty std::function would throw, so the sink is tested first.
    if (inksToRgb && conversion.notes) {
      conversion.notes(path, "CMYK converted to RGB by the plain formula");
    }
    CallerRows source(width, model, inksToRgb, conversion.rgbSettings.get(),
                      rows, context);
    // Gray is made a row at a time by the step sct_write takes, saying
    // only its notes.
    std::unique_ptr<sct::ColourRows> colour;
    if (sct_api::makesGray(options)) {
      const sct::NoteSink quiet = [](const std::string&, const std::string&) {};
      colour = sct::decideColourSteps(header, path, conversion.colour,
                                      sct::carriesProfile(format),
                                      conversion.notes ? conversion.notes
                                                       : quiet,
                                      quiet);
    }
    std::optional<sct::ConvertedRows> converted;
    // Built after `source` and `colour`, which it works on, and so destroyed before them. When
    // decideColourSteps returns nothing, the writer reads `source` directly.
    if (colour) converted.emplace(source, *colour, path);
    try {
      sct::writeFromRows(sct_api::modules(options), header,
                         converted ? static_cast<sct::RowSource&>(*converted)
                                   : source,
                         path, path, format, conversion, {}, {});
    } catch (const StoppedByCaller&) {
      stoppedAt = 0;
    }
  });
  if (stoppedAt >= 0) {
    return sct_api::failed(error, SCT_ERROR_ARGUMENT,
                           std::string(path) +
                               ": the row writer stopped before the last row; "
                               "nothing was written");
  }
  return status;
}

}  // extern "C"
