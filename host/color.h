// The host colour library: turns rows of ink amounts into host pixels.
//
// A four-separation load hands the library a ClrParams block that lives in
// the loader's own frame. Its layout is fixed for 32-bit x86 (1628 bytes,
// 4-byte addresses at 8 and 1604). On a 64-bit platform the block keeps its
// size and every word keeps its offset; the two addresses then take 8 bytes
// at 8 and 1604 (nothing else lives in the bytes they cover) and, since 1604
// is not a multiple of 8, they are stored and read with memcpy only: use the
// accessors below.
#ifndef HOST_COLOR_H
#define HOST_COLOR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "boundary.h"
#include "filter.h"

#if defined(BUILDING_HOST_COLOR)
#define HOST_COLOR_API FLT_DLL_EXPORT
#else
#define HOST_COLOR_API FLT_DLL_IMPORT
#endif

// Values a loader puts into the records, and the constant arguments of
// clrCreate and clrConvert.
enum {
  CLR_PARAMS_SIZE = 1628,
  CLR_PARAMS_VERSION = 2,          // ClrParams word at 4
  CLR_PARAMS_SOURCE_KIND = 2,      // ClrParams word at 1616
  CLR_PARAMS_BITS_PER_SAMPLE = 8,  // ClrParams word at 1620
  CLR_AUX_BLOCK_SIZE = 20,
  CLR_AUX_BLOCK_LEVEL = 50,  // first word of the ClrAuxBlock
  CLR_SOURCE_FORMAT_SIZE = 12,
  CLR_SOURCE_FORMAT_PLANAR = 1,  // ClrSourceFormat word at 8
  CLR_CREATE_TARGET = 2,         // second argument of clrCreate
  CLR_CREATE_OPTIONS = 0,        // third argument of clrCreate
  CLR_CONVERT_ROWS = 1           // fifth argument of clrConvert
};

// Referenced from ClrParams.auxBlock; 20 bytes from hostAlloc. A loader sets
// only the first word.
typedef struct ClrAuxBlock {
  uint32_t level;
  uint8_t unset[16];
} ClrAuxBlock;

// Referenced from ClrParams.sourceFormat; 12 bytes from hostAlloc.
typedef struct ClrSourceFormat {
  uint32_t structSize;  // CLR_SOURCE_FORMAT_SIZE
  uint32_t format;      // FLT_FORMAT_SCT
  uint32_t planar;      // CLR_SOURCE_FORMAT_PLANAR
} ClrSourceFormat;

static_assert(sizeof(ClrAuxBlock) == CLR_AUX_BLOCK_SIZE, "ClrAuxBlock size");
static_assert(sizeof(ClrSourceFormat) == CLR_SOURCE_FORMAT_SIZE,
              "ClrSourceFormat size");

#define CLR_ADDRESS_BYTES (sizeof(void*))

typedef struct ClrParams {
  uint32_t structSize;                  // 0: CLR_PARAMS_SIZE
  uint32_t version;                     // 4
  uint8_t auxBlock[CLR_ADDRESS_BYTES];  // 8: ClrAuxBlock*
  uint8_t unset0[1604 - 8 - CLR_ADDRESS_BYTES];
  uint8_t sourceFormat[CLR_ADDRESS_BYTES];  // 1604: ClrSourceFormat*
  uint8_t unset1[1616 - 1604 - CLR_ADDRESS_BYTES];
  uint32_t sourceKind;     // 1616
  uint32_t bitsPerSample;  // 1620
  uint8_t unset2[4];
} ClrParams;

static_assert(sizeof(ClrAuxBlock*) == CLR_ADDRESS_BYTES &&
                  sizeof(ClrSourceFormat*) == CLR_ADDRESS_BYTES,
              "the two addresses fill their slots");
static_assert(sizeof(ClrParams) == CLR_PARAMS_SIZE, "ClrParams is 1628 bytes");
static_assert(offsetof(ClrParams, version) == 4, "ClrParams word at 4");
static_assert(offsetof(ClrParams, auxBlock) == 8, "ClrParams.auxBlock");
static_assert(offsetof(ClrParams, sourceFormat) == 1604,
              "ClrParams.sourceFormat");
static_assert(offsetof(ClrParams, sourceKind) == 1616, "ClrParams word 1616");
static_assert(offsetof(ClrParams, bitsPerSample) == 1620,
              "ClrParams word 1620");

static inline void clrParamsSetAuxBlock(ClrParams* params, ClrAuxBlock* block) {
  memcpy(params->auxBlock, &block, CLR_ADDRESS_BYTES);
}
static inline ClrAuxBlock* clrParamsAuxBlock(const ClrParams* params) {
  ClrAuxBlock* block;
  memcpy(&block, params->auxBlock, CLR_ADDRESS_BYTES);
  return block;
}
static inline void clrParamsSetSourceFormat(ClrParams* params,
                                            ClrSourceFormat* format) {
  memcpy(params->sourceFormat, &format, CLR_ADDRESS_BYTES);
}
static inline ClrSourceFormat* clrParamsSourceFormat(const ClrParams* params) {
  ClrSourceFormat* format;
  memcpy(&format, params->sourceFormat, CLR_ADDRESS_BYTES);
  return format;
}

// An opaque converter, created and released once per load.
typedef struct ClrConverterObject* ClrConverter;

enum {
  CLR_SUCCESS = 1,
  CLR_ERR_PARAMS =
      -101,  // the ClrParams block or its records are not as expected
  CLR_ERR_NO_MEMORY = -102,
  CLR_ERR_ARGUMENT = -103  // a null or unknown converter, a bad pixel count
};

FLT_BEGIN_DECLS

// Creates a converter and writes it through `converter`. Returns CLR_SUCCESS
// or a failure status.
HOST_COLOR_API int32_t FLT_CALL FLT_REALIGN clrCreate(ClrConverter* converter,
                                                      int32_t target,
                                                      int32_t options,
                                                      ClrParams* params);
// Converts `pixelCount` source pixels of 4 bytes each (yellow, magenta,
// cyan, black ink amounts; 255 is full ink) into `destination`. Returns
// CLR_SUCCESS or a failure status.
HOST_COLOR_API int32_t FLT_CALL FLT_REALIGN clrConvert(
    ClrConverter converter, const uint8_t* source, uint8_t* destination,
    int32_t pixelCount, int32_t rows, int32_t reserved1, int32_t reserved2);
HOST_COLOR_API int32_t FLT_CALL FLT_REALIGN clrRelease(ClrConverter converter);

FLT_END_DECLS

#endif
