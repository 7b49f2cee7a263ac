// The host kernel: file access by handle, tracked memory, bitmap set-up and
// row copies. Filters do all their I/O and allocation through these calls.
#ifndef HOST_KERNEL_H
#define HOST_KERNEL_H

#include <stdint.h>

#include "boundary.h"
#include "filter.h"

#if defined(BUILDING_HOST_KERNEL)
#define HOST_KERNEL_API FLT_DLL_EXPORT
#else
#define HOST_KERNEL_API FLT_DLL_IMPORT
#endif

// hostOpen flags. Reading is always possible; the low bits choose whether
// writing is too.
enum {
  HOST_OPEN_READ = 0x0,
  HOST_OPEN_READ_WRITE = 0x2,
  HOST_OPEN_CREATE = 0x100,   // create the file when it is absent
  HOST_OPEN_TRUNCATE = 0x200  // empty an existing file
};

// hostOpen permission for a file it creates. Reading is implied, so either
// bit gives a new file the platform's usual read-write mode.
enum { HOST_PERMISSION_WRITE = 0x80, HOST_PERMISSION_READ = 0x100 };

// hostSeek origins.
enum { HOST_SEEK_SET = 0, HOST_SEEK_CURRENT = 1, HOST_SEEK_END = 2 };

FLT_BEGIN_DECLS

// Opens a file by its UTF-16 name. Returns a handle, or FLT_INVALID_HANDLE.
HOST_KERNEL_API FltHandle FLT_CALL FLT_REALIGN
hostOpen(const char16_t* fileName, int32_t openFlags, int32_t permission);
// Returns 0, or -1 when the handle is unknown or buffered data could not be
// written (the handle is released either way).
HOST_KERNEL_API int32_t FLT_CALL FLT_REALIGN hostClose(FltHandle file);
// Returns the number of bytes read (0 at the end of the file), or -1.
HOST_KERNEL_API int32_t FLT_CALL FLT_REALIGN hostRead(FltHandle file,
                                                      void* buffer,
                                                      int32_t byteCount);
// Returns the number of bytes accepted, or -1. The first write error of a
// handle is kept: every later write, and the close, report -1.
HOST_KERNEL_API int32_t FLT_CALL FLT_REALIGN hostWrite(FltHandle file,
                                                       const void* buffer,
                                                       int32_t byteCount);
// Returns the new position from the start of the file, or -1.
HOST_KERNEL_API int64_t FLT_CALL FLT_REALIGN hostSeek(FltHandle file,
                                                      int64_t offset,
                                                      int32_t origin);

// Tracked memory. `flags` is 1 for every filter allocation; `sourceLine` and
// `sourceFile` name the caller. Returns null when the block cannot be had.
HOST_KERNEL_API void* FLT_CALL FLT_REALIGN
hostAlloc(uint32_t byteCount, int32_t flags, int32_t sourceLine,
          const char16_t* sourceFile);
// Returns 0, or -1 for a block the tracker does not know (a double free).
HOST_KERNEL_API int32_t FLT_CALL FLT_REALIGN
hostFree(void* block, int32_t sourceLine, const char16_t* sourceFile);

// Sets a bitmap up for the given size and depth with its own pixel memory,
// lines padded to 4 bytes. Returns 1, or 0 when it cannot (the bitmap is then
// left without pixels).
HOST_KERNEL_API int32_t FLT_CALL FLT_REALIGN
hostInitBitmap(FltBitmap* bitmap, uint32_t structSize, int32_t width,
               int32_t height, int32_t bitsPerPixel);
// Copies `byteCount` bytes of row `row` (counted in memory order) into
// `buffer`. Returns 1, or 0 for a row or count outside the bitmap.
HOST_KERNEL_API int32_t FLT_CALL FLT_REALIGN hostGetBitmapRow(
    FltBitmap* bitmap, void* buffer, int32_t row, int32_t byteCount);
// Gives an 8-bit bitmap its 256-entry gray palette. Returns 1, or 0 for a
// bitmap of another depth.
HOST_KERNEL_API int32_t FLT_CALL FLT_REALIGN
hostPrepareGrayBitmap(FltBitmap* bitmap);
// Records an address inside a module the host has loaded. Returns 1.
HOST_KERNEL_API int32_t FLT_CALL FLT_REALIGN
hostRegisterModule(FltLoadHook codeAddress);

FLT_END_DECLS

#endif
