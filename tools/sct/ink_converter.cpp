/*
 * Wraps one converter of the colour library: the constructor fills and links the parameter records
 * and creates it, convert passes rows of ink through it, and a refusal at either step becomes a
 * FileError naming the path given at construction.
 */
#include "ink_converter.h"

#include "errors.h"
#include "host/status.h"

namespace sct {

InkConverter::InkConverter(const std::string& path) : path_(path) {
  auxBlock_.level = CLR_AUX_BLOCK_LEVEL;
  sourceFormat_.structSize = CLR_SOURCE_FORMAT_SIZE;
  sourceFormat_.format = FLT_FORMAT_SCT;
  sourceFormat_.planar = CLR_SOURCE_FORMAT_PLANAR;
  params_.structSize = CLR_PARAMS_SIZE;
  params_.version = CLR_PARAMS_VERSION;
  clrParamsSetAuxBlock(&params_, &auxBlock_);
  clrParamsSetSourceFormat(&params_, &sourceFormat_);
  params_.sourceKind = CLR_PARAMS_SOURCE_KIND;
  params_.bitsPerSample = CLR_PARAMS_BITS_PER_SAMPLE;
  const int32_t status =
      clrCreate(&converter_, CLR_CREATE_TARGET, CLR_CREATE_OPTIONS, &params_);
  // A constructor that throws leaves no object and its destructor does not run, so clrRelease is
  // called only for a converter that was created.
  if (status != CLR_SUCCESS) {
    converter_ = nullptr;
    throw FileError(path_, "the colour library cannot convert CMYK: " +
                               fltStatusText(status));
  }
}

InkConverter::~InkConverter() {
  if (converter_ != nullptr) clrRelease(converter_);
}

void InkConverter::convert(const uint8_t* inks, uint8_t* pixels,
                           int32_t pixelCount) {
  const int32_t status =
      clrConvert(converter_, inks, pixels, pixelCount, CLR_CONVERT_ROWS, 0, 0);
  if (status != CLR_SUCCESS) {
    throw FileError(path_, "the colour library cannot convert CMYK: " +
                               fltStatusText(status));
  }
}

}  // namespace sct
