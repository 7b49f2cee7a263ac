// The module's answer to the system's attach and detach notifications, and
// the DLL's entry point itself: the module is linked without a C runtime's
// start-up code, so the loader calls this function directly.
//
// The module has no start-up or shut-down work: no initialisers, no
// thread-local storage, no exit handlers. Every notification, for the
// process and for each thread, is answered with success and nothing else.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
