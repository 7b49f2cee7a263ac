// Import slots for the test host on Windows.
//
// The filter's object code calls the kernel and the colour library the way a
// DLL's client does: through the import slot "__imp__<name>@<argument
// bytes>" that an import library provides. The unit tests link that same
// object code with the test host in place of the DLLs, so the slots are
// defined here and hold the test host's own functions.
#include "host/color.h"
#include "host/kernel.h"

#define SCT_IMPORT_SLOT(function, argumentBytes)              \
  extern "C" {                                                \
  extern decltype(&function)                                  \
      const function##ImportSlot __asm__("__imp__" #function  \
                                         "@" #argumentBytes); \
  decltype(&function) const function##ImportSlot = &function; \
  }

SCT_IMPORT_SLOT(hostOpen, 12)
SCT_IMPORT_SLOT(hostClose, 4)
SCT_IMPORT_SLOT(hostRead, 12)
SCT_IMPORT_SLOT(hostWrite, 12)
SCT_IMPORT_SLOT(hostSeek, 16)
SCT_IMPORT_SLOT(hostAlloc, 16)
SCT_IMPORT_SLOT(hostFree, 12)
SCT_IMPORT_SLOT(hostInitBitmap, 20)
SCT_IMPORT_SLOT(hostGetBitmapRow, 16)
SCT_IMPORT_SLOT(hostPrepareGrayBitmap, 4)
SCT_IMPORT_SLOT(hostRegisterModule, 4)
SCT_IMPORT_SLOT(clrCreate, 16)
SCT_IMPORT_SLOT(clrConvert, 28)
SCT_IMPORT_SLOT(clrRelease, 4)
