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
#include <string.h>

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

// A double-precision number kept as its IEEE 754 bits in two 32-bit words,
// low word first, for the same reason: the records align nothing beyond 4.
typedef struct FltDouble {
  uint32_t low;
  uint32_t high;
} FltDouble;

static inline double fltDoubleGet(FltDouble value) {
  const uint64_t bits = ((uint64_t)value.high << 32) | value.low;
  double result;
  memcpy(&result, &bits, sizeof result);
  return result;
}
static inline FltDouble fltDoubleMake(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  FltDouble result;
  result.low = (uint32_t)bits;
  result.high = (uint32_t)(bits >> 32);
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
// The record extension: more for a host that asks for it.
//
// A host that wants more than the records above carry writes
// FLT_EXTENSION_TAG and then FLT_EXTENSION_VERSION into the first eight
// bytes of a byte range that the module otherwise never touches, inside the
// record's own extent: FltFileInfo from offset 8, FltSaveRequest from
// offset 28. Without the tag the module behaves exactly as it always has,
// and it never reads past the end of a record, so a host that knows nothing
// of the extension may allocate exactly the records above. A module fills or
// honours the fields of the version it knows, up to the version the host
// wrote; it never writes beyond the block of that version.

enum { FLT_EXTENSION_TAG = 0x58544353u };  // the bytes "SCTX"
// Version 2 adds to the probe's block the line layout's evidence, a lenient
// reading and the reason for a refusal, brings the load request a block of
// its own, and lets a save name the text of the name field. A host that
// writes version 1 gets exactly what version 1 gave.
enum { FLT_EXTENSION_VERSION = 2 };
enum { FLT_EXTENSION_VERSION_1 = 1, FLT_EXTENSION_VERSION_2 = 2 };

// What a data area holds measured against the header (FltInfoExtension
// .layout), as the loader will read it. A data area of exactly separations x
// lines x pixelsPerLine bytes holds unpadded lines, one of exactly
// separations x lines x (pixelsPerLine + 1) bytes padded lines. Any other
// size is either kind of line with stray bytes behind it or cut short, and
// the loader tells which from the data itself (FLT_LINES_* below): TRAILING
// and SHORT are measured against the lines it reads, which version 2 names
// in lineLayout.
enum {
  FLT_DATA_UNMEASURED = 0,  // no usable length: the seek to the end
                            // answered 0, or 0x7FFFFFFF that stepping back
                            // one byte did not confirm; the loader refuses
                            // such a file, and dataBytes is 0
  FLT_DATA_UNPADDED = 1,    // exactly separations x lines x pixelsPerLine
  FLT_DATA_PADDED = 2,      // exactly separations x lines x (pixelsPerLine+1)
  FLT_DATA_TRAILING = 3,    // the lines the loader reads, then
                            // trailingBytes more
  FLT_DATA_SHORT = 4        // the lines the loader reads lack missingBytes
};

// The kind of plane line the loader reads (FltInfoExtension.lineLayout), or
// a host's choice of it (lineLayoutChoice, FltLoadExtension.lineLayout).
enum {
  FLT_LINES_DECIDE = 0,    // a choice: let the module decide
  FLT_LINES_UNPADDED = 1,  // pixelsPerLine bytes a plane line
  FLT_LINES_PADDED = 2     // pixelsPerLine + 1 bytes, the pad byte last
};

// What decided the line layout (FltInfoExtension.layoutReason).
//
// A data area of neither exact size is read both ways at a few places
// spread over it: pairs of consecutive lines of one plane, a window of at
// most 2048 samples from the middle of each, at most 256 KiB in all. First
// the pad places of the padded reading: one value in all of them that the
// samples around them make unlikely to be chance means padded lines; values
// that vary are image samples, since a padding writer puts one value in
// every pad place, and mean unpadded lines. Otherwise the lines' agreement:
// read the wrong way, every plane line starts one byte further off than the
// one before it, so two lines of one plane are compared shifted against
// each other; the reading whose lines differ by less than 7/8 of the
// other's wins. Where neither tells (a flat image reads alike both ways), a
// data area larger than the unpadded size is taken as unpadded lines with
// stray bytes behind them, as a save over a longer old file leaves, and a
// smaller one as padded lines cut short.
enum {
  FLT_LAYOUT_UNMEASURED = 0,  // the length could not be measured
  FLT_LAYOUT_EXACT_SIZE = 1,  // the data area has exactly one layout's size
  FLT_LAYOUT_CONTENT = 2,     // consecutive lines agree better one way
  FLT_LAYOUT_PAD_BYTES = 3,   // the pad places hold one value, or vary
  FLT_LAYOUT_SIZE = 4,        // no evidence: larger is unpadded, smaller
                              // padded
  FLT_LAYOUT_HOST = 5         // the host chose (lineLayoutChoice)
};

// The pad places of the padded reading (FltInfoExtension.padEvidence).
enum {
  FLT_PADS_NOT_SEEN = 0,  // not examined: an exact size, a host's choice,
                          // or fewer than two whole lines to compare
  FLT_PADS_CONSTANT = 1,  // all hold padValue, which the data around
                          // them does not hold throughout
  FLT_PADS_VARY = 2,      // they hold different values
  FLT_PADS_FLAT = 3       // they and the data around them hold padValue
                          // alone: no evidence either way
};

// Deviations a lenient probe or load accepts (FltInfoExtension.deviations):
// each leaves the pixels unambiguous. A strict probe refuses all of them.
enum {
  FLT_DEVIATION_UNITS = 0x1,  // units neither 0 nor 1: read as millimetres
  FLT_DEVIATION_MASK = 0x2,   // mask bytes not 0 then non-zero: the
                              // separation count alone decides
  FLT_DEVIATION_LINES_SIGN = 0x4,   // no "+" before lines
  FLT_DEVIATION_PIXELS_SIGN = 0x8,  // no "+" before pixelsPerLine
  FLT_DEVIATION_HEIGHT_SIGN = 0x10,  // no "+" before heightInUnits
  FLT_DEVIATION_WIDTH_SIGN = 0x20    // no "+" before widthInUnits
};
// A number field's sign byte that a lenient reading takes as missing: a
// blank, or a digit or point that begins the number itself. Any other byte
// (a "-" included) is refused as in a strict reading.

// The probe's request flags (FltInfoExtension.probeFlags).
enum { FLT_PROBE_LENIENT = 0x1 };

// The header field whose check refused a file (FltInfoExtension
// .refusedField), with the reason (refusedReason).
enum {
  FLT_FIELD_NONE = 0,
  FLT_FIELD_SIGNATURE = 1,         // bytes 80-81
  FLT_FIELD_UNITS = 2,             // byte 1024
  FLT_FIELD_SEPARATION_COUNT = 3,  // byte 1025
  FLT_FIELD_SEPARATION_MASK = 4,   // bytes 1026-1027
  FLT_FIELD_LINES = 5,             // bytes 1056-1067
  FLT_FIELD_PIXELS_PER_LINE = 6,   // bytes 1068-1079
  FLT_FIELD_HEIGHT = 7,            // bytes 1028-1041
  FLT_FIELD_WIDTH = 8              // bytes 1042-1055
};
enum {
  FLT_REFUSED_FILE_ENDS = 1,  // the file ends before the field does
  FLT_REFUSED_VALUE = 2,      // a byte value the format does not allow
  FLT_REFUSED_SIGN = 3,       // a number field without its "+"
  FLT_REFUSED_NO_NUMBER = 4,  // a number field that holds no number
  FLT_REFUSED_ZERO_SIZE = 5   // a size field that reads as zero inches
};

// In FltFileInfo at offset 8. The host writes tag and version (and, for
// version 2, probeFlags and lineLayoutChoice); fltInfo, on success, fills
// everything else of the block of that version and sets filledVersion last.
// Version 1 covers the first 188 bytes, version 2 all of them. A probe that
// fails writes nothing of a version-1 block, so filledVersion keeps whatever
// the host put there (a host sets it to 0 before the call); for version 2
// it writes the refused* fields and filledVersion, and nothing else.
//
// Sizes in units are the size fields as converted; in inches after the
// division by 25.4 where units is 0 (millimetres).
//
// The data sizes take a count below 0 as 0: the loader delivers no row for
// lines of 0 or less. With that every product fits 64 bits (at most
// 4 x (2^31 - 1) x 2^31). dataBytes is the file's length less 2048 as the
// loader measures it, in two's complement when the file is shorter than its
// header; the rows begin at byte 2048 whatever the file holds, so the
// missing bytes of such a file count the absent header bytes too (and a file
// cut inside its header is SHORT even with no rows; firstBlackRow is then
// 0). missingBytes stops at 2^64 - 1. The loader refuses some files these
// fields describe (a width below 1 with lines to deliver, or one whose
// buffers do not fit 32 bits): the layout says how the data area would be
// read, not that a load succeeds.
//
// The name is SctHeader.name up to its first 0x00, at most 80 bytes; the
// bytes of `name` after nameLength are 0x00, so a name shorter than 80
// bytes is terminated. The probe reads it through the same handle and puts
// the file position back where its header reads left it (1056).
typedef struct FltInfoExtension {
  uint32_t tag;                 // +0: FLT_EXTENSION_TAG, from the host
  uint32_t version;             // +4: at least FLT_EXTENSION_VERSION
  uint32_t filledVersion;       // +8: the version the module filled; else as
                                //     the host left it
  int32_t separations;          // +12: 1 gray, 3 RGB, 4 CMYK
  int32_t units;                // +16: 0 millimetres, 1 inches
  int32_t separationMask;       // +20: the mask's two bytes, first one high
  FltDouble widthInUnits;       // +24
  FltDouble heightInUnits;      // +32
  FltDouble widthInches;        // +40
  FltDouble heightInches;       // +48
  FltUInt64 unpaddedDataBytes;  // +56: separations x lines x pixelsPerLine
  FltUInt64 paddedDataBytes;    // +64: separations x lines x (pixelsPerLine+1)
  FltUInt64 dataBytes;          // +72: the file's length less 2048, two's
                                //      complement when the file is shorter
  int32_t layout;               // +80: FLT_DATA_*
  int32_t firstBlackRow;        // +84: FLT_DATA_SHORT: the first row the
                                //      data area does not hold whole (rows
                                //      from it on come out black, in part
                                //      or whole); else -1
  FltUInt64 trailingBytes;      // +88: FLT_DATA_TRAILING: bytes past the
                                //      padded lines; else 0
  FltUInt64 missingBytes;       // +96: FLT_DATA_SHORT: bytes the padded
                                //      lines lack; else 0
  uint32_t nameLength;          // +104: bytes of name, 0 to 80
  uint8_t name[80];             // +108
  // Version 2. The host writes probeFlags and lineLayoutChoice before the
  // call; the module reads them only when version is 2 or more.
  uint32_t probeFlags;          // +188: FLT_PROBE_LENIENT
  int32_t lineLayoutChoice;     // +192: FLT_LINES_*: the layout the host
                                //       will ask the loader for
  int32_t lineLayout;           // +196: FLT_LINES_* the loader reads; 0
                                //       when the length is unmeasured
  int32_t layoutReason;         // +200: FLT_LAYOUT_*
  int32_t padEvidence;          // +204: FLT_PADS_*
  int32_t padValue;             // +208: CONSTANT and FLAT: the value; -1
  uint32_t comparedSamples;     // +212: samples compared each way; 0 when
                                //       nothing was compared
  FltUInt64 unpaddedDifference; // +216: sum of the absolute differences of
                                //       the compared lines, read unpadded
  FltUInt64 paddedDifference;   // +224: the same, read padded
  uint32_t deviations;          // +232: FLT_DEVIATION_* a lenient probe
                                //       accepted; 0 for a strict one
  uint8_t unitsByte;            // +236: byte 1024 as found
  uint8_t maskBytes[2];         // +237: bytes 1026 and 1027 as found
  uint8_t signBytes[4];         // +239: the sign bytes of lines,
                                //       pixelsPerLine, heightInUnits and
                                //       widthInUnits as found
  uint8_t reserved2;            // +243: 0
  // Filled instead of the rest when the probe refuses the file: the first
  // check that failed, in the probe's order.
  int32_t refusedField;         // +244: FLT_FIELD_*; FLT_FIELD_NONE (0) on
                                //       success
  int32_t refusedReason;        // +248: FLT_REFUSED_*; 0 on success
  int32_t refusedOffset;        // +252: the field's first byte
  uint32_t refusedLength;       // +256: bytes of refusedBytes that the file
                                //       delivered, 0 to 14
  uint8_t refusedBytes[16];     // +260: the field as read, zeros behind
} FltInfoExtension;             // 276 bytes; version 1 ends at 188

// In FltSaveRequest at offset 28, read after prepareSave has returned. The
// host fills it all.
//
// separations 1 writes an 8-bit bitmap as one gray separation (each sample
// the pixel byte, mask 0 and 8); 3 a 24-bit bitmap as red, green and blue,
// exactly as without the extension (mask 0 and 7); 4 a 32-bit bitmap of
// cyan, magenta, yellow and black ink bytes, in that order in each pixel
// (the colour library's pass-through layout), as four separations stored
// complemented, 255 - ink (mask 0 and 15). A bitmap whose depth is not the
// one its separation count needs, any other count, and a 32-bit bitmap whose
// bytesPerLine is below 4 x width are refused with FLT_ERR_BITS_PER_PIXEL.
// Odd widths get one pad byte behind every plane line, as without the
// extension.
//
// When both resolutions are above 0 the size fields hold the physical size
// in inches (units 1), in the form the format's files use (".26666666E+01":
// eight digits), each text chosen so that fltInfo reads back exactly that
// resolution: trunc(pixels / size) is the resolution for every resolution
// from 1 to 10^7 and every count from 1 to 2^31 - 1. The size is pixels /
// resolution cut to eight digits, a step less where the double it reads as
// would divide to just under the resolution: the size on paper is the
// image's own to within 10^-7 and never larger. Above about 10^7 pixels per
// inch eight digits no longer tell neighbouring resolutions apart, and the
// text is the one nearest pixels / (resolution + 1/2). A count of 0 or less is sized as one
// pixel, since a size of 0 is refused by readers. When either resolution is
// 0 or below the writer keeps its fixed texts in millimetres.
//
// Version 2 gives the text of the name field: the first nameLength bytes of
// `name` (at most 79, up to a 0x00 among them), then one 0x00 and spaces to
// byte 79, instead of the file name the module would convert. A host that
// saves to a temporary or long path so keeps that path out of the file.
typedef struct FltSaveExtension {
  uint32_t tag;         // +0: FLT_EXTENSION_TAG
  uint32_t version;     // +4: at least FLT_EXTENSION_VERSION_1
  int32_t separations;  // +8: 1, 3 or 4
  int32_t xResolution;  // +12: pixels per inch, or 0
  int32_t yResolution;  // +16: pixels per inch, or 0
  uint32_t nameLength;  // +20: version 2: bytes of name to store, 0 to 79
  uint8_t name[80];     // +24: version 2
} FltSaveExtension;     // 104 bytes; version 1 ends at 20

// In FltLoadRequest at offset 20, read once at the start of fltLoad. The
// host fills it all. Without it, or with a version below 2, the loader
// decides the line layout itself and refuses what a strict probe refuses of
// the fields it reads.
typedef struct FltLoadExtension {
  uint32_t tag;         // +0: FLT_EXTENSION_TAG
  uint32_t version;     // +4: at least FLT_EXTENSION_VERSION_2
  uint32_t loadFlags;   // +8: FLT_LOAD_LENIENT
  int32_t lineLayout;   // +12: FLT_LINES_*: DECIDE, or the lines to read
} FltLoadExtension;     // 16 bytes

// A lenient load takes the separation mask as it comes (the count decides)
// and a count field whose sign byte is a digit as a number of 12 digits.
enum { FLT_LOAD_LENIENT = 0x1 };

// Size of the info block of each version.
enum {
  FLT_INFO_EXTENSION_V1_BYTES = 188,
  FLT_INFO_EXTENSION_V2_BYTES = 276
};

// None of the blocks holds a pointer, so their layouts are the same
// everywhere.
static_assert(sizeof(FltInfoExtension) == FLT_INFO_EXTENSION_V2_BYTES,
              "FltInfoExtension size");
static_assert(offsetof(FltInfoExtension, probeFlags) ==
                  FLT_INFO_EXTENSION_V1_BYTES,
              "FltInfoExtension: version 2 begins where version 1 ends");
static_assert(offsetof(FltInfoExtension, unpaddedDifference) == 216,
              "FltInfoExtension.unpaddedDifference");
static_assert(offsetof(FltInfoExtension, deviations) == 232,
              "FltInfoExtension.deviations");
static_assert(offsetof(FltInfoExtension, refusedField) == 244,
              "FltInfoExtension.refusedField");
static_assert(offsetof(FltInfoExtension, refusedBytes) == 260,
              "FltInfoExtension.refusedBytes");
static_assert(sizeof(FltLoadExtension) == 16, "FltLoadExtension size");
static_assert(sizeof(FltSaveExtension) == 104, "FltSaveExtension size");
static_assert(offsetof(FltSaveExtension, nameLength) == 20,
              "FltSaveExtension: version 2 begins where version 1 ends");
static_assert(offsetof(FltInfoExtension, filledVersion) == 8,
              "FltInfoExtension.filledVersion");
static_assert(offsetof(FltInfoExtension, separations) == 12,
              "FltInfoExtension.separations");
static_assert(offsetof(FltInfoExtension, widthInUnits) == 24,
              "FltInfoExtension.widthInUnits");
static_assert(offsetof(FltInfoExtension, heightInches) == 48,
              "FltInfoExtension.heightInches");
static_assert(offsetof(FltInfoExtension, unpaddedDataBytes) == 56,
              "FltInfoExtension.unpaddedDataBytes");
static_assert(offsetof(FltInfoExtension, dataBytes) == 72,
              "FltInfoExtension.dataBytes");
static_assert(offsetof(FltInfoExtension, layout) == 80,
              "FltInfoExtension.layout");
static_assert(offsetof(FltInfoExtension, firstBlackRow) == 84,
              "FltInfoExtension.firstBlackRow");
static_assert(offsetof(FltInfoExtension, trailingBytes) == 88,
              "FltInfoExtension.trailingBytes");
static_assert(offsetof(FltInfoExtension, missingBytes) == 96,
              "FltInfoExtension.missingBytes");
static_assert(offsetof(FltInfoExtension, nameLength) == 104,
              "FltInfoExtension.nameLength");
static_assert(offsetof(FltInfoExtension, name) == 108, "FltInfoExtension");
static_assert(offsetof(FltSaveExtension, separations) == 8,
              "FltSaveExtension.separations");
static_assert(offsetof(FltSaveExtension, xResolution) == 12,
              "FltSaveExtension.xResolution");
static_assert(offsetof(FltSaveExtension, yResolution) == 16,
              "FltSaveExtension.yResolution");

// ---------------------------------------------------------------------------
// Requests and the file-information record.

typedef struct FltFileInfo {
  uint8_t hostReserved0[4];
  int32_t format;              // 4: FLT_FORMAT_SCT
  FltInfoExtension extension;  // 8: read only behind FLT_EXTENSION_TAG
  uint8_t hostReserved1[1024 - sizeof(FltInfoExtension)];
  int32_t width;              // 1032
  int32_t height;             // 1036
  int32_t bitsPerPixel;       // 1040
  uint8_t hostReserved2[8];   // 1044
  FltUInt64 imageBytes;       // 1052: lines taken up to 4-byte multiples
  uint8_t hostReserved3[56];  // 1060
  int32_t xResolution;        // 1116: pixels per inch
  int32_t yResolution;        // 1120
} FltFileInfo;

// FltFileInfo holds no pointer, so its layout is the same everywhere.
static_assert(offsetof(FltFileInfo, format) == 4, "FltFileInfo.format");
static_assert(offsetof(FltFileInfo, extension) == 8, "FltFileInfo.extension");
static_assert(offsetof(FltFileInfo, hostReserved1) ==
                  8 + FLT_INFO_EXTENSION_V2_BYTES,
              "FltFileInfo: the extension's bytes, then the rest");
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
  FltLoadExtension extension;     // 20: read only behind FLT_EXTENSION_TAG
  uint8_t hostReserved1[36 - sizeof(FltLoadExtension)];
  FltHostValue callbackContext;   // 56: the callback's first argument
} FltLoadRequest;

FLT_CHECK_OFFSET_I386(FltLoadRequest, fileName, 0);
FLT_CHECK_OFFSET_I386(FltLoadRequest, bitmap, 4);
FLT_CHECK_OFFSET_I386(FltLoadRequest, rowCallback, 12);
FLT_CHECK_OFFSET_I386(FltLoadRequest, callbackUserData, 16);
FLT_CHECK_OFFSET_I386(FltLoadRequest, extension, 20);
FLT_CHECK_OFFSET_I386(FltLoadRequest, callbackContext, 56);

typedef struct FltSaveRequest {
  const char16_t* fileName;    // 0
  FltBitmap* bitmap;           // 4: read again after prepareSave
  FltHostValue saveValueA;     // 8: third argument of prepareSave
  uint8_t hostReserved0[4];    // 12
  FltHostValue saveValueB;     // 16: initial value of saveState2
  FltHostValue saveValueC;     // 20: seventh argument of prepareSave
  FltHostValue saveValueD;     // 24: eighth argument of prepareSave
  FltSaveExtension extension;  // 28: read only behind FLT_EXTENSION_TAG
  uint8_t hostReserved1[832 - sizeof(FltSaveExtension)];
  FltPrepareSave prepareSave;  // 860
  FltFinishSave finishSave;    // 864
} FltSaveRequest;

FLT_CHECK_OFFSET_I386(FltSaveRequest, fileName, 0);
FLT_CHECK_OFFSET_I386(FltSaveRequest, bitmap, 4);
FLT_CHECK_OFFSET_I386(FltSaveRequest, saveValueA, 8);
FLT_CHECK_OFFSET_I386(FltSaveRequest, saveValueB, 16);
FLT_CHECK_OFFSET_I386(FltSaveRequest, saveValueC, 20);
FLT_CHECK_OFFSET_I386(FltSaveRequest, saveValueD, 24);
FLT_CHECK_OFFSET_I386(FltSaveRequest, extension, 28);
// The extension's 104 bytes end where the untouched rest of the range
// begins.
FLT_CHECK_OFFSET_I386(FltSaveRequest, hostReserved1, 132);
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
