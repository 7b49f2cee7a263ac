// What the calls by rows (rows_api.cpp) share of the other calls' workings
// (api.cpp, which defines them): the options as a conversion takes them,
// the module, and the way failures become a status and a message.
#ifndef LIBSCT_API_SHARED_H
#define LIBSCT_API_SHARED_H

#include <functional>
#include <optional>
#include <string>

#include "convert.h"
#include "sct/sct.h"

namespace sct_api {
sct::ConversionOptions conversionFor(const sct_options* options,
                                     std::optional<sct::FileFormat> output,
                                     bool keepCmyk);
sct::ConversionOptions conversionForRead(const sct_options* options);
sct::ModuleSource modules(const sct_options* options);
std::optional<sct::FileFormat> outputFormatFor(const sct_options* options,
                                               const std::string& path);
sct_format publicFormatOf(sct::FileFormat format);
bool makesGray(const sct_options* options);
bool coloursAgreeIn(const sct_options* options);
const char* coloursDisagree();
sct_status failed(sct_error** error, sct_status status, std::string message);
sct_status guard(sct_error** error, const std::string& output,
                 const std::function<void()>& work);
}  // namespace sct_api

#endif
