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

// FLT_REALIGN goes beside FLT_CALL on every function that a caller on the
// other side of the boundary reaches: the module's exports, the kernel's and
// the colour library's calls, and a host's row callback, prepareSave and
// finishSave.
//
// On 32-bit x86 such a caller may keep the stack only 4-byte aligned, as the
// original i386 ABI promised and as older compilers, other languages'
// foreign-function interfaces and hand-written glue still do, while GCC on
// Linux assumes 16 bytes on entry and spills SSE registers to the stack on
// that assumption. A function so marked realigns its own frame on entry
// when it needs more than 4 bytes, and whatever it calls inside its library
// then finds the 16 bytes the compiler assumes. The cost is a few
// instructions per call, paid only where a call crosses the boundary.
// Function pointer types carry FLT_CALL alone: the alignment a function
// assumes is its own matter, and GCC drops the attribute from template
// arguments. MSVC assumes no more than 4 bytes on 32-bit x86.
#if (defined(__i386__) && defined(__GNUC__))
#define FLT_REALIGN __attribute__((force_align_arg_pointer))
#else
#define FLT_REALIGN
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
