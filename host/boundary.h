// The calling convention and linkage of everything that crosses the line
// between the host and a filter module, in either direction.
//
// The host is a 32-bit x86 program at heart: there every boundary function
// is stdcall (the callee pops its arguments). Everywhere else the platform's
// own convention is used and FLT_CALL is empty.
#ifndef HOST_BOUNDARY_H
#define HOST_BOUNDARY_H

#if defined(__i386__) || defined(_M_IX86)
#if defined(_MSC_VER)
#define FLT_CALL __stdcall
#else
#define FLT_CALL __attribute__((stdcall))
#endif
#define FLT_ABI_I386 1
#else
#define FLT_CALL
#define FLT_ABI_I386 0
#endif

// FLT_EXPORT marks a symbol that a shared library hands out; everything else
// is built hidden. Each library defines its own BUILDING_* macro so that the
// same header imports on Windows when it is included by a client.
#if defined(_WIN32)
#define FLT_DLL_EXPORT __declspec(dllexport)
#define FLT_DLL_IMPORT __declspec(dllimport)
#else
#define FLT_DLL_EXPORT __attribute__((visibility("default")))
#define FLT_DLL_IMPORT
#endif

#ifdef __cplusplus
#define FLT_EXTERN_C extern "C"
#define FLT_BEGIN_DECLS extern "C" {
#define FLT_END_DECLS }
#else
#define FLT_EXTERN_C
#define FLT_BEGIN_DECLS
#define FLT_END_DECLS
#endif

// Compile-time layout check: the 32-bit offsets are the contract, so they are
// asserted wherever the 32-bit ABI is being built.
#if FLT_ABI_I386
#define FLT_CHECK_OFFSET_I386(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), \
                #type "." #field " must sit at byte " #offset)
#else
#define FLT_CHECK_OFFSET_I386(type, field, offset) static_assert(true, "")
#endif

#endif
