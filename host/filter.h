// The records, codes and host functions that pass between the host and a
// filter module.
//
// The host lays its records out for 32-bit x86: little-endian, 4-byte
// integers and pointers, offsets from the start of the record. Those offsets
// are the contract and are checked below whenever the 32-bit ABI is built.
// On a 64-bit platform the same fields appear in the same order with natural
// pointer sizes, so offsets after the first pointer move. Byte ranges the
// filter never touches are left as `hostReserved*` arrays sized as on
// 32-bit x86; a filter neither reads nor writes them and never depends on a
// record's total size.
//
// Values that the filter only passes along for the host (callback context
// and user data, the save values and the save state words) are 32 bits on
// 32-bit x86 and pointer-sized elsewhere, so that a 64-bit host can hand
// itself an address through them.
#ifndef HOST_FILTER_H
#define HOST_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include "boundary.h"

// ---------------------------------------------------------------------------
// Return codes of the entry points. Besides these, fltLoad passes through a
// failure status of the colour library and fltSave one of prepareSave.

enum {
  FLT_SUCCESS = 1,
  FLT_ERR_NO_MEMORY = -1,
  FLT_ERR_FILE_READ = -7,
  FLT_ERR_FILE_WRITE = -8,
  FLT_ERR_INVALID_FORMAT = -9,
  FLT_ERR_FILE_OPEN = -10,
  FLT_ERR_FILE_CREATE = -14,
  FLT_ERR_BITS_PER_PIXEL = -16
};

// Row-callback flags (the callback's fourth argument).
enum {
  FLT_ROWFLAGS_ALWAYS = 0x3,  // set on every row
  FLT_ROWFLAG_FIRST = 0x4,    // the row with index 0
  FLT_ROWFLAG_LAST = 0x8      // the row with index height - 1
};

// Format identifier stored in FltFileInfo.format.
enum { FLT_FORMAT_SCT = 250 };

// FltBitmap.flags bit 0: the host has already set the bitmap up for this load.
enum { FLT_BITMAP_READY = 0x1 };

// The host kernel's file handle: 32 bits on every platform, -1 when an open
// fails.
typedef int32_t FltHandle;
enum { FLT_INVALID_HANDLE = -1 };

// A value the filter carries for the host without looking at it.
typedef uintptr_t FltHostValue;

// A 64-bit unsigned number stored as two 32-bit words, low word first. The
// host's records place such numbers at offsets that are a multiple of 4 but
// not of 8, which a plain uint64_t member would not keep on every compiler.
typedef struct FltUInt64 {
  uint32_t low;
  uint32_t high;
} FltUInt64;

static inline uint64_t fltUInt64Get(FltUInt64 value) {
  return ((uint64_t)value.high << 32) | value.low;
}
static inline FltUInt64 fltUInt64Make(uint64_t value) {
  FltUInt64 result;
  result.low = (uint32_t)value;
  result.high = (uint32_t)(value >> 32);
  return result;
}

// ---------------------------------------------------------------------------
// The host's bitmap descriptor. The filter reads structSize, width, height,
// bitsPerPixel, bytesPerLine, flags and rowOrder, and writes rowOrder and
// colorOrder. Everything from `pixels` on belongs to our host alone.

typedef struct FltBitmap {
  uint32_t structSize;       // 0: size of the descriptor as the host set it
  uint8_t hostReserved0[8];  // 4
  int32_t width;             // 12: pixels per row
  int32_t height;            // 16: number of rows
  int32_t bitsPerPixel;      // 20
  int32_t bytesPerLine;      // 24: bytes of one stored row
  uint8_t hostReserved1[8];  // 28
  uint32_t flags;            // 36: FLT_BITMAP_READY
  uint8_t hostReserved2[8];  // 40
  int32_t rowOrder;          // 48: 1 = row 0 is the file's first line
  int32_t colorOrder;        // 52: a host setting; loads store 1
  // Our host's part: the pixel memory that hostInitBitmap provides, lines of
  // bytesPerLine bytes, and the palette of an 8-bit bitmap (0x00RRGGBB).
  uint8_t* pixels;
  uint64_t pixelBytes;
  uint32_t paletteSize;
  uint32_t palette[256];
} FltBitmap;

FLT_CHECK_OFFSET_I386(FltBitmap, width, 12);
FLT_CHECK_OFFSET_I386(FltBitmap, height, 16);
FLT_CHECK_OFFSET_I386(FltBitmap, bitsPerPixel, 20);
FLT_CHECK_OFFSET_I386(FltBitmap, bytesPerLine, 24);
FLT_CHECK_OFFSET_I386(FltBitmap, flags, 36);
FLT_CHECK_OFFSET_I386(FltBitmap, rowOrder, 48);
FLT_CHECK_OFFSET_I386(FltBitmap, colorOrder, 52);

// ---------------------------------------------------------------------------
// Host functions reached through the requests.

// Called once per decoded row. Its result is ignored: it cannot stop a load.
typedef int32_t(FLT_CALL* FltRowCallback)(
    FltHostValue context, FltBitmap* bitmap, const uint8_t* rowBuffer,
    uint32_t rowFlags, int32_t row, int32_t rowCount, FltHostValue userData);

// Called first by fltSave. On a result of 1 or more *saveRowBuffer holds the
// host row buffer (at least max(bytesPerLine, 3 x width) bytes) and the
// request's bitmap names the bitmap to save.
typedef int32_t(FLT_CALL* FltPrepareSave)(
    FltBitmap* bitmap, FltHostValue* saveState1, FltHostValue saveValueA,
    FltHostValue* saveState2, uint8_t** saveRowBuffer, int32_t one,
    FltHostValue saveValueC, FltHostValue saveValueD, FltHostValue* saveState3);

// Called exactly once on every way out of fltSave; its result is ignored.
typedef int32_t(FLT_CALL* FltFinishSave)(FltBitmap* bitmap,
                                         FltHostValue* saveState1,
                                         FltHostValue* saveState2,
                                         uint8_t** saveRowBuffer,
                                         FltHostValue* saveState3);

// The load hook, exported by the module and handed to hostRegisterModule.
typedef int32_t(FLT_CALL* FltLoadHook)(void);

// ---------------------------------------------------------------------------
// Requests and the file-information record.

typedef struct FltFileInfo {
  uint8_t hostReserved0[4];
  int32_t format;               // 4: FLT_FORMAT_SCT
  uint8_t hostReserved1[1024];  // 8
  int32_t width;                // 1032
  int32_t height;               // 1036
  int32_t bitsPerPixel;         // 1040
  uint8_t hostReserved2[8];     // 1044
  FltUInt64 imageBytes;         // 1052: lines taken up to 4-byte multiples
  uint8_t hostReserved3[56];    // 1060
  int32_t xResolution;          // 1116: pixels per inch
  int32_t yResolution;          // 1120
} FltFileInfo;

// FltFileInfo holds no pointer, so its layout is the same everywhere.
static_assert(offsetof(FltFileInfo, format) == 4, "FltFileInfo.format");
static_assert(offsetof(FltFileInfo, width) == 1032, "FltFileInfo.width");
static_assert(offsetof(FltFileInfo, height) == 1036, "FltFileInfo.height");
static_assert(offsetof(FltFileInfo, bitsPerPixel) == 1040,
              "FltFileInfo.bitsPerPixel");
static_assert(offsetof(FltFileInfo, imageBytes) == 1052,
              "FltFileInfo.imageBytes");
static_assert(offsetof(FltFileInfo, xResolution) == 1116,
              "FltFileInfo.xResolution");
static_assert(offsetof(FltFileInfo, yResolution) == 1120,
              "FltFileInfo.yResolution");

typedef struct FltInfoRequest {
  uint8_t hostReserved0[8];
  FltHandle file;         // 8: open host handle; the probe seeks and reads
  FltFileInfo* fileInfo;  // 12
} FltInfoRequest;

FLT_CHECK_OFFSET_I386(FltInfoRequest, file, 8);
FLT_CHECK_OFFSET_I386(FltInfoRequest, fileInfo, 12);

typedef struct FltLoadRequest {
  const char16_t* fileName;       // 0
  FltBitmap* bitmap;              // 4
  uint8_t hostReserved0[4];       // 8
  FltRowCallback rowCallback;     // 12
  FltHostValue callbackUserData;  // 16: the callback's seventh argument
  uint8_t hostReserved1[36];      // 20
  FltHostValue callbackContext;   // 56: the callback's first argument
} FltLoadRequest;

FLT_CHECK_OFFSET_I386(FltLoadRequest, fileName, 0);
FLT_CHECK_OFFSET_I386(FltLoadRequest, bitmap, 4);
FLT_CHECK_OFFSET_I386(FltLoadRequest, rowCallback, 12);
FLT_CHECK_OFFSET_I386(FltLoadRequest, callbackUserData, 16);
FLT_CHECK_OFFSET_I386(FltLoadRequest, callbackContext, 56);

typedef struct FltSaveRequest {
  const char16_t* fileName;    // 0
  FltBitmap* bitmap;           // 4: read again after prepareSave
  FltHostValue saveValueA;     // 8: third argument of prepareSave
  uint8_t hostReserved0[4];    // 12
  FltHostValue saveValueB;     // 16: initial value of saveState2
  FltHostValue saveValueC;     // 20: seventh argument of prepareSave
  FltHostValue saveValueD;     // 24: eighth argument of prepareSave
  uint8_t hostReserved1[832];  // 28
  FltPrepareSave prepareSave;  // 860
  FltFinishSave finishSave;    // 864
} FltSaveRequest;

FLT_CHECK_OFFSET_I386(FltSaveRequest, fileName, 0);
FLT_CHECK_OFFSET_I386(FltSaveRequest, bitmap, 4);
FLT_CHECK_OFFSET_I386(FltSaveRequest, saveValueA, 8);
FLT_CHECK_OFFSET_I386(FltSaveRequest, saveValueB, 16);
FLT_CHECK_OFFSET_I386(FltSaveRequest, saveValueC, 20);
FLT_CHECK_OFFSET_I386(FltSaveRequest, saveValueD, 24);
FLT_CHECK_OFFSET_I386(FltSaveRequest, prepareSave, 860);
FLT_CHECK_OFFSET_I386(FltSaveRequest, finishSave, 864);

// ---------------------------------------------------------------------------
// The module's exports. A host looks them up by these names.

#define FLT_EXPORT_INFO "fltInfo"
#define FLT_EXPORT_LOAD "fltLoad"
#define FLT_EXPORT_SAVE "fltSave"
// The load hook is named `_QUIM_Load@0` on Windows, where "@0" is the stdcall
// decoration of a function without arguments. An ELF dynamic symbol cannot
// carry the "@" (the linker reads it as a symbol version), so on other
// platforms the hook is the undecorated name the decoration belongs to.
#if defined(_WIN32)
#define FLT_EXPORT_LOAD_HOOK "_QUIM_Load@0"
#else
#define FLT_EXPORT_LOAD_HOOK "_QUIM_Load"
#endif

typedef int32_t(FLT_CALL* FltInfoEntry)(FltInfoRequest* request);
typedef int32_t(FLT_CALL* FltLoadEntry)(FltLoadRequest* request);
typedef int32_t(FLT_CALL* FltSaveEntry)(FltSaveRequest* request);

#endif
