#include "describe.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "convert.h"
#include "file_kind.h"
#include "host/status.h"
#include "unicode.h"

namespace sct {

namespace {

// JSON text is UTF-8. A byte that is not part of UTF-8 (a file name is the
// system's bytes) is written as the lone surrogate that stands for it on the
// way to the kernel, "\udce9", which a reader that keeps such names
// (Python's surrogateescape) turns back into the byte.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    const size_t sequence =
        utf8SequenceLength(std::string_view(text).substr(at));
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || sequence == 0) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x",
               sequence == 0 ? 0xDC00u + byte : byte);
      quoted += escape;
    } else {
      quoted.append(text, at, sequence);
      at += sequence - 1;
    }
  }
  return quoted + "\"";
}

// "54.2 x 40.6 mm (2.13 x 1.60 in)" from the pixel counts and the
// resolution, or "size on paper unknown" without a resolution.
std::string physicalSize(const FltFileInfo& info) {
  if (info.xResolution <= 0 || info.yResolution <= 0) {
    return "size on paper unknown";
  }
  const double widthInches =
      static_cast<double>(info.width) / static_cast<double>(info.xResolution);
  const double heightInches =
      static_cast<double>(info.height) / static_cast<double>(info.yResolution);
  char text[128];
  snprintf(text, sizeof text, "%.1f x %.1f mm (%.2f x %.2f in)",
           widthInches * 25.4, heightInches * 25.4, widthInches, heightInches);
  return text;
}

// "54.2 x 40.6 mm (2.13 x 1.60 in)" from the header's own size fields.
// One size for the text: to `decimals` places, or what it is when no
// printable size (a size field may hold NaN, an infinity or 1E+300).
std::string sizeNumber(double value, int decimals) {
  if (std::isnan(value)) return "not a number";
  if (!(std::fabs(value) < 1e9)) return "out of range";
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string storedSize(const FltInfoExtension& extension) {
  const double widthInches = fltDoubleGet(extension.widthInches);
  const double heightInches = fltDoubleGet(extension.heightInches);
  // Millimetres as stored when the file keeps them, not converted twice.
  const bool millimetres = extension.units == 0;
  const double widthMillimetres =
      millimetres ? fltDoubleGet(extension.widthInUnits) : widthInches * 25.4;
  const double heightMillimetres =
      millimetres ? fltDoubleGet(extension.heightInUnits) : heightInches * 25.4;
  return sizeNumber(widthMillimetres, 1) + " x " +
         sizeNumber(heightMillimetres, 1) + " mm (" +
         sizeNumber(widthInches, 2) + " x " + sizeNumber(heightInches, 2) +
         " in)";
}

// A resolution the probe gives: INT32_MIN is its word for one that no
// 32-bit number holds (a size of NaN, or of next to nothing).
std::string resolutionNumber(int32_t resolution) {
  return resolution == INT32_MIN ? "out of range" : std::to_string(resolution);
}

// "CMYK (4 separations)".
std::string colourModelText(const FltInfoExtension& extension) {
  return std::string(colourModelName(extension.separations)) + " (" +
         std::to_string(extension.separations) +
         (extension.separations == 1 ? " separation)" : " separations)");
}

// Where the probe's truncation reads one less than the size fields mean
// (1000 pixels on 84.666667 mm are 299.999999 ppi, read as 299), what
// conversions take: ", 300 x 300 ppi by its size fields". Empty otherwise.
std::string settledResolutionText(const FltFileInfo& info) {
  const FltInfoExtension& extension = info.extension;
  const double x = nearWholeResolution(
      info.width / fltDoubleGet(extension.widthInches));
  const double y = nearWholeResolution(
      info.height / fltDoubleGet(extension.heightInches));
  const auto whole = [](double value, int32_t probed) {
    return std::isfinite(value) && value > 0 && value < 2147483647.0 &&
           value == std::floor(value) && value != probed;
  };
  if (!whole(x, info.xResolution) && !whole(y, info.yResolution)) return "";
  const auto text = [](double value, int32_t probed) {
    return std::isfinite(value) && value == std::floor(value) &&
                   value < 2147483647.0
               ? std::to_string(static_cast<int64_t>(value))
               : std::to_string(probed);
  };
  return ", " + text(x, info.xResolution) + " x " +
         text(y, info.yResolution) + " ppi by its size fields";
}

std::string infoText(const std::string& path, const ProbeResult& probe) {
  const FltFileInfo& info = probe.info;
  // Scripts read the part up to the image bytes; what follows was added
  // after it and stays after it.
  const std::string line =
      path + ": " + std::to_string(info.width) + " x " +
      std::to_string(info.height) + ", " + std::to_string(info.bitsPerPixel) +
      " bits per pixel, " + resolutionNumber(info.xResolution) + " x " +
      resolutionNumber(info.yResolution) + " pixels per inch, " +
      std::to_string(fltUInt64Get(info.imageBytes)) + " image bytes, ";
  if (!probe.extended()) {
    return line + physicalSize(info) + ", " +
           (info.bitsPerPixel == 8 ? "gray" : "colour");
  }
  const FltInfoExtension& extension = info.extension;
  return line + colourModelText(extension) + ", " + storedSize(extension) +
         ", data area " + dataAreaText(extension) +
         settledResolutionText(info);
}

// A JSON number that reads back as the same double; null for what JSON
// cannot hold (a size field may convert to NaN or an infinity).
std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  for (int precision = 6; precision <= 17; ++precision) {
    snprintf(text, sizeof text, "%.*g", precision, value);
    if (strtod(text, nullptr) == value) break;
  }
  return text;
}

// The header's name field: bytes in the writer's code page, which need not
// be UTF-8. A byte that does not start valid UTF-8 is taken as Latin-1, so
// that the JSON text stays valid.
std::string nameAsUtf8(const FltInfoExtension& extension) {
  const size_t length = std::min<size_t>(extension.nameLength, 80);
  const std::string bytes(reinterpret_cast<const char*>(extension.name),
                          length);
  std::string text;
  size_t at = 0;
  while (at < length) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    const size_t take =
        utf8SequenceLength(std::string_view(bytes).substr(at));
    if (take > 0) {
      text += bytes.substr(at, take);
      at += take;
      continue;
    }
    text += static_cast<char>(0xC0 | (byte >> 6));
    text += static_cast<char>(0x80 | (byte & 0x3F));
    ++at;
  }
  return text;
}

std::string jsonArray(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (const std::string& text : texts) {
    if (json.size() > 1) json += ",";
    json += jsonString(text);
  }
  return json + "]";
}

const char* layoutName(int32_t layout) {
  switch (layout) {
    case FLT_DATA_UNPADDED:
      return "unpadded";
    case FLT_DATA_PADDED:
      return "padded";
    case FLT_DATA_TRAILING:
      return "trailing";
    case FLT_DATA_SHORT:
      return "short";
    default:
      return "unmeasured";
  }
}

// What the extension adds to the JSON object.
std::string extensionJson(const FltInfoExtension& extension) {
  // The size the loader reads the data area against: that of the lines it
  // reads.
  const uint64_t expected = extension.lineLayout == FLT_LINES_UNPADDED
                                ? fltUInt64Get(extension.unpaddedDataBytes)
                                : fltUInt64Get(extension.paddedDataBytes);
  // The data size is negative for a file shorter than its header.
  const auto dataBytes =
      static_cast<int64_t>(fltUInt64Get(extension.dataBytes));
  return ",\"separations\":" + std::to_string(extension.separations) +
         ",\"colorModel\":" +
         jsonString(colourModelName(extension.separations)) +
         ",\"units\":" + jsonString(extension.units == 0 ? "mm" : "in") +
         ",\"widthInches\":" + jsonNumber(fltDoubleGet(extension.widthInches)) +
         ",\"heightInches\":" +
         jsonNumber(fltDoubleGet(extension.heightInches)) +
         ",\"name\":" + jsonString(nameAsUtf8(extension)) +
         ",\"dataBytes\":" + std::to_string(dataBytes) +
         ",\"expectedDataBytes\":" + std::to_string(expected) +
         ",\"layout\":" + jsonString(layoutName(extension.layout)) +
         ",\"missingBytes\":" +
         std::to_string(fltUInt64Get(extension.missingBytes)) +
         ",\"trailingBytes\":" +
         std::to_string(fltUInt64Get(extension.trailingBytes)) +
         ",\"lines\":" +
         jsonString(extension.lineLayout == FLT_LINES_UNPADDED ? "unpadded"
                    : extension.lineLayout == FLT_LINES_PADDED ? "padded"
                                                               : "unmeasured") +
         ",\"lineEvidence\":" +
         jsonString(layoutEvidenceText(extension)) +
         ",\"deviations\":" + jsonArray(deviationTexts(extension));
}

// What info says of a picture the tool reads but that is not SCT.
std::string otherFormatText(FileFormat format) {
  return std::string("a ") + formatName(format) +
         " image, not SCT; `sct convert` reads it";
}

// `otherFormat`: the format of a refused file's content, when it has one.
std::string infoJson(const std::string& path, const ProbeResult& probe,
                     std::optional<FileFormat> otherFormat) {
  std::string json = "{\"file\":" + jsonString(path) +
                     ",\"status\":" + std::to_string(probe.status);
  if (probe.accepted()) {
    const FltFileInfo& info = probe.info;
    json += ",\"format\":" + std::to_string(info.format) +
            ",\"width\":" + std::to_string(info.width) +
            ",\"height\":" + std::to_string(info.height) +
            ",\"bitsPerPixel\":" + std::to_string(info.bitsPerPixel) +
            ",\"imageBytes\":" + std::to_string(fltUInt64Get(info.imageBytes)) +
            ",\"xResolution\":" + std::to_string(info.xResolution) +
            ",\"yResolution\":" + std::to_string(info.yResolution);
    if (probe.extended()) json += extensionJson(info.extension);
  } else {
    // The module's codes have their text in the table; a file the host
    // could not open carries the system's reason.
    const std::string message =
        probe.moduleAsked && !otherFormat && probe.refusedOffset < 0
            ? fltStatusText(probe.status)
            : probe.problem;
    json += ",\"error\":" + jsonString(fltStatusName(probe.status)) +
            ",\"message\":" + jsonString(message);
    if (otherFormat) {
      json +=
          ",\"detectedFormat\":" + jsonString(formatName(*otherFormat));
    } else if (probe.refusedOffset >= 0) {
      json += ",\"refusedOffset\":" + std::to_string(probe.refusedOffset);
    }
  }
  return json + "}";
}

}  // namespace

Description describeFile(const FilterModule& module, const std::string& probed,
                         const std::string& shown, const std::string& given,
                         const SctReading& reading, bool json) {
  ProbeResult probe = probeSct(module, probed, reading);
  // A picture of another format is refused by the probe like any file that
  // is not SCT; it is said what it is instead. The probe goes first: an SCT
  // header opens with free text, which may look like a signature.
  std::optional<FileFormat> otherFormat;
  if (!probe.accepted() && probe.moduleAsked) {
    otherFormat = formatOfContent(probed);
    if (otherFormat) probe.problem = otherFormatText(*otherFormat);
  }
  Description description;
  description.accepted = probe.accepted();
  description.unopened = !probe.moduleAsked;
  description.problem = probe.problem;
  if (json) {
    description.text = infoJson(given, probe, otherFormat);
  } else if (probe.accepted()) {
    description.text = infoText(printableName(shown), probe);
  }
  if (probe.accepted()) {
    description.deviations = deviationTexts(probe.info.extension);
  }
  return description;
}

}  // namespace sct
