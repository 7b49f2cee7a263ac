// The host colour library: converters that turn rows of ink amounts, as a
// four-separation load builds them, into pixels of the host's bitmap.
//
// A loader creates one converter per load, converts each row with it and
// releases it. Several loads may run at once on different threads, each with
// its own converter; a single converter is used by one thread at a time.
//
// What a converter writes is chosen by the host before the load, through the
// settings it installed on the loading thread (color_settings.h): clrCreate
// copies them into the converter, which keeps them alive until it is
// released, however the thread's settings change meanwhile. Settings are
// immutable, and the ICC transform they may hold is only read, so
// converters on many threads share them freely. The one piece of mutable
// state shared between converters is the set of live ones, which lets
// clrConvert and clrRelease refuse a handle this library never gave out (or
// has already released) instead of following it; that set is locked.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "host/color.h"
#include "host/color/ink.h"
#include "host/color/settings_internal.h"

namespace {

// How a converter turns its source pixels into destination pixels, settled
// once when it is created.
enum class Engine {
  // B, G, R, 255 by the formula in ink.h: no settings, or settings without
  // a CMYK profile.
  kFormula,
  // B, G, R, 255 through the settings' ICC transform.
  kIcc,
  // C, M, Y, K ink amounts, unconverted.
  kPassThrough,
};

Engine engineFor(const clr::Settings* settings) {
  if (settings == nullptr) return Engine::kFormula;
  if (settings->output == clr::OutputMode::CmykPassThrough) {
    return Engine::kPassThrough;
  }
  if (settings->transform != nullptr) return Engine::kIcc;
  return Engine::kFormula;
}

}  // namespace

struct ClrConverterObject {
  std::shared_ptr<const clr::Settings> settings;
  Engine engine = Engine::kFormula;
};

namespace {

class LiveConverters {
 public:
  // Throws std::bad_alloc when the set cannot grow.
  void add(const ClrConverterObject* converter) {
    std::lock_guard<std::mutex> lock(mutex_);
    converters_.insert(converter);
  }
  bool contains(const ClrConverterObject* converter) {
    std::lock_guard<std::mutex> lock(mutex_);
    return converters_.count(converter) != 0;
  }
  // Returns false when the converter was not live.
  bool remove(const ClrConverterObject* converter) {
    std::lock_guard<std::mutex> lock(mutex_);
    return converters_.erase(converter) != 0;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<const ClrConverterObject*> converters_;
};

// Built on first use and never destroyed, so that a converter released by
// another library's exit handler still finds the set.
LiveConverters& liveConverters() {
  static LiveConverters* const converters = new LiveConverters;
  return *converters;
}

// The block and its two records must hold exactly the words a
// four-separation load puts there; anything else means the caller is not the
// loader this library was made for, and guessing at its meaning would give
// wrong colours. Bytes the loader leaves unset are never read: they hold
// whatever the loader's frame or heap held.
int32_t checkParams(const ClrParams* params) {
  if (params == nullptr) return CLR_ERR_PARAMS;
  if (params->structSize != CLR_PARAMS_SIZE) return CLR_ERR_PARAMS;
  if (params->version != CLR_PARAMS_VERSION) return CLR_ERR_PARAMS;
  if (params->sourceKind != CLR_PARAMS_SOURCE_KIND) return CLR_ERR_PARAMS;
  if (params->bitsPerSample != CLR_PARAMS_BITS_PER_SAMPLE) {
    return CLR_ERR_PARAMS;
  }

  const ClrAuxBlock* auxBlock = clrParamsAuxBlock(params);
  if (auxBlock == nullptr) return CLR_ERR_PARAMS;
  if (auxBlock->level != CLR_AUX_BLOCK_LEVEL) return CLR_ERR_PARAMS;

  const ClrSourceFormat* sourceFormat = clrParamsSourceFormat(params);
  if (sourceFormat == nullptr) return CLR_ERR_PARAMS;
  if (sourceFormat->structSize != CLR_SOURCE_FORMAT_SIZE) {
    return CLR_ERR_PARAMS;
  }
  if (sourceFormat->format != FLT_FORMAT_SCT) return CLR_ERR_PARAMS;
  if (sourceFormat->planar != CLR_SOURCE_FORMAT_PLANAR) return CLR_ERR_PARAMS;
  return CLR_SUCCESS;
}

// Source pixels are Y, M, C, K ink amounts; destination pixels B, G, R, 255.
// Blue is what the yellow ink leaves, green what the magenta leaves, red what
// the cyan leaves, so byte j of a destination pixel comes from byte j of its
// source pixel and the black ink.
void convertToBlueGreenRedOneByOne(const uint8_t* __restrict source,
                                   uint8_t* __restrict destination,
                                   size_t pixelCount) {
  for (size_t pixel = 0; pixel < pixelCount; ++pixel) {
    const uint8_t* ink = source + 4 * pixel;
    uint8_t* light = destination + 4 * pixel;
    const uint8_t black = ink[3];
    light[0] = host_color::lightFromInk(ink[0], black);
    light[1] = host_color::lightFromInk(ink[1], black);
    light[2] = host_color::lightFromInk(ink[2], black);
    light[3] = 255;
  }
}

// Pass-through: the loader's Y, M, C, K becomes the C, M, Y, K order in
// which separated images store their inks.
void swapCyanAndYellowOneByOne(const uint8_t* __restrict source,
                               uint8_t* __restrict destination,
                               size_t pixelCount) {
  for (size_t pixel = 0; pixel < pixelCount; ++pixel) {
    const uint8_t* from = source + 4 * pixel;
    uint8_t* to = destination + 4 * pixel;
    to[0] = from[2];
    to[1] = from[1];
    to[2] = from[0];
    to[3] = from[3];
  }
}

}  // namespace

#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector) && \
    __has_builtin(__builtin_convertvector)
#define HOST_COLOR_VECTOR_CODE 1
#endif
#endif

namespace host_color {

#if defined(HOST_COLOR_VECTOR_CODE)

typedef uint8_t SixteenBytes __attribute__((vector_size(16)));
typedef uint16_t SixteenWords __attribute__((vector_size(32)));

// Compilers vectorise the loop above, but the black ink that a pixel's three
// channels share makes them gather and shuffle bytes at several times the
// cost of the arithmetic. Written in the compiler's own vector notation, four
// pixels go through at once: every byte is complemented and widened to 16
// bits, each pixel's black lane is spread over its four lanes, and all
// sixteen lanes are multiplied and divided alike; the black lane's own result
// is then replaced by the opaque alpha. It is lightFromInk lane by lane, and
// compiles to SIMD code on any target that has it (to scalar code where
// there is none).
void inksToBlueGreenRed(const uint8_t* __restrict source,
                        uint8_t* __restrict destination, size_t pixelCount) {
  const SixteenBytes opaque = {0, 0, 0, 255, 0, 0, 0, 255,
                               0, 0, 0, 255, 0, 0, 0, 255};
  size_t pixel = 0;
  for (; pixel + 4 <= pixelCount; pixel += 4) {
    SixteenBytes inks;
    memcpy(&inks, source + 4 * pixel, sizeof inks);
    // What each ink lets through, 255 - ink, and what the black lets
    // through for the whole pixel.
    const SixteenWords passed = __builtin_convertvector(~inks, SixteenWords);
    const SixteenWords passedByBlack = __builtin_shufflevector(
        passed, passed, 3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
    // divideBy255Rounded, in every lane.
    SixteenWords product = passed * passedByBlack + 128;
    product = (product + (product >> 8)) >> 8;
    const SixteenBytes light =
        __builtin_convertvector(product, SixteenBytes) | opaque;
    memcpy(destination + 4 * pixel, &light, sizeof light);
  }
  convertToBlueGreenRedOneByOne(source + 4 * pixel, destination + 4 * pixel,
                                pixelCount - pixel);
}

// Four pixels at a time as one byte shuffle.
void swapCyanAndYellow(const uint8_t* __restrict source,
                       uint8_t* __restrict destination, size_t pixelCount) {
  size_t pixel = 0;
  for (; pixel + 4 <= pixelCount; pixel += 4) {
    SixteenBytes from;
    memcpy(&from, source + 4 * pixel, sizeof from);
    const SixteenBytes to = __builtin_shufflevector(
        from, from, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    memcpy(destination + 4 * pixel, &to, sizeof to);
  }
  swapCyanAndYellowOneByOne(source + 4 * pixel, destination + 4 * pixel,
                            pixelCount - pixel);
}

#else

void inksToBlueGreenRed(const uint8_t* __restrict source,
                        uint8_t* __restrict destination, size_t pixelCount) {
  convertToBlueGreenRedOneByOne(source, destination, pixelCount);
}

void swapCyanAndYellow(const uint8_t* __restrict source,
                       uint8_t* __restrict destination, size_t pixelCount) {
  swapCyanAndYellowOneByOne(source, destination, pixelCount);
}

#endif

}  // namespace host_color

namespace {

bool rangesOverlap(const uint8_t* first, const uint8_t* second,
                   size_t byteCount) {
  // Compared as numbers: the two buffers need not belong to one array.
  const uintptr_t firstStart = reinterpret_cast<uintptr_t>(first);
  const uintptr_t secondStart = reinterpret_cast<uintptr_t>(second);
  return firstStart < secondStart + byteCount &&
         secondStart < firstStart + byteCount;
}

}  // namespace

extern "C" {

HOST_COLOR_API int32_t FLT_CALL clrCreate(ClrConverter* converter,
                                          int32_t target, int32_t options,
                                          ClrParams* params) {
  try {
    if (converter == nullptr) return CLR_ERR_ARGUMENT;
    if (target != CLR_CREATE_TARGET) return CLR_ERR_ARGUMENT;
    if (options != CLR_CREATE_OPTIONS) return CLR_ERR_ARGUMENT;
    const int32_t paramsStatus = checkParams(params);
    if (paramsStatus != CLR_SUCCESS) return paramsStatus;

    ClrConverterObject* created = new (std::nothrow) ClrConverterObject;
    if (created == nullptr) return CLR_ERR_NO_MEMORY;
    created->settings = host_color::settingsOfThisThread();
    created->engine = engineFor(created->settings.get());
    try {
      liveConverters().add(created);
    } catch (...) {
      delete created;
      return CLR_ERR_NO_MEMORY;
    }
    *converter = created;
    return CLR_SUCCESS;
  } catch (...) {
    return CLR_ERR_NO_MEMORY;
  }
}

HOST_COLOR_API int32_t FLT_CALL clrConvert(
    ClrConverter converter, const uint8_t* source, uint8_t* destination,
    int32_t pixelCount, int32_t rows, int32_t reserved1, int32_t reserved2) {
  try {
    if (converter == nullptr) return CLR_ERR_ARGUMENT;
    if (source == nullptr || destination == nullptr) return CLR_ERR_ARGUMENT;
    if (pixelCount < 0) return CLR_ERR_ARGUMENT;
    // Four bytes a pixel on either side: a count whose byte size does not
    // fit the address space cannot describe a real buffer.
    if (static_cast<uint64_t>(pixelCount) > PTRDIFF_MAX / 4) {
      return CLR_ERR_ARGUMENT;
    }
    if (rows != CLR_CONVERT_ROWS) return CLR_ERR_ARGUMENT;
    if (reserved1 != 0 || reserved2 != 0) return CLR_ERR_ARGUMENT;
    const size_t count = static_cast<size_t>(pixelCount);
    if (rangesOverlap(source, destination, 4 * count)) return CLR_ERR_ARGUMENT;
    if (!liveConverters().contains(converter)) return CLR_ERR_ARGUMENT;

    switch (converter->engine) {
      case Engine::kFormula:
        host_color::inksToBlueGreenRed(source, destination, count);
        return CLR_SUCCESS;
      case Engine::kIcc:
        host_color::convertWithIcc(*converter->settings->transform, source,
                                   destination, count);
        return CLR_SUCCESS;
      case Engine::kPassThrough:
        host_color::swapCyanAndYellow(source, destination, count);
        return CLR_SUCCESS;
    }
    return CLR_ERR_ARGUMENT;
  } catch (...) {
    return CLR_ERR_NO_MEMORY;
  }
}

HOST_COLOR_API int32_t FLT_CALL clrRelease(ClrConverter converter) {
  try {
    if (converter == nullptr) return CLR_ERR_ARGUMENT;
    if (!liveConverters().remove(converter)) return CLR_ERR_ARGUMENT;
    delete converter;
    return CLR_SUCCESS;
  } catch (...) {
    return CLR_ERR_NO_MEMORY;
  }
}

}  // extern "C"
