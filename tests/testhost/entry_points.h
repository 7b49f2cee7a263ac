// The module's exports, declared for tests that link its object code.
#ifndef TESTHOST_ENTRY_POINTS_H
#define TESTHOST_ENTRY_POINTS_H

#include "host/filter.h"

FLT_BEGIN_DECLS

int32_t FLT_CALL fltInfo(FltInfoRequest* request);
int32_t FLT_CALL fltLoad(FltLoadRequest* request);
int32_t FLT_CALL fltSave(FltSaveRequest* request);

// The load hook carries a name that is not a C identifier on ELF platforms.
#if defined(_WIN32)
int32_t FLT_CALL QUIM_Load(void);
#else
int32_t FLT_CALL QUIM_Load(void) __asm__(FLT_EXPORT_LOAD_HOOK);
#endif

FLT_END_DECLS

#endif
