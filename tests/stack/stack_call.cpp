// The call itself has to be written in assembly: a compiler keeps the stack
// at the alignment it assumes, which is exactly what must not be assumed.
#include "stack/stack_call.h"

#if !(defined(__i386__) && defined(__GNUC__))
#error "the stack tests are for 32-bit x86 with GCC or clang"
#endif

namespace {

// What the assembly stores; laid out for it word by word.
struct CallRecord {
  uint32_t resultLow;
  uint32_t resultHigh;
  int32_t stackChange;
  uint32_t registersKept;
};

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void sctCallAtStackOffset(
    const void* function, const uint32_t* arguments, uint32_t argumentCount,
    uint32_t offset, CallRecord* record);

// cdecl: the arguments above are at 8, 12, 16, 20 and 24 from ebp. ebx and
// esi carry values the callee must keep (ebx a fixed pattern, esi the
// complement of edi, which holds the stack pointer the call must return to);
// ebp is kept or this function cannot return at all.
#if defined(_WIN32)
#define SCT_THUNK_NAME "_sctCallAtStackOffset"
#define SCT_THUNK_TYPE ""
#else
#define SCT_THUNK_NAME "sctCallAtStackOffset"
#define SCT_THUNK_TYPE \
  ".hidden " SCT_THUNK_NAME "\n.type " SCT_THUNK_NAME ", @function\n"
#endif

__asm__(
    ".text\n"
    ".globl " SCT_THUNK_NAME "\n" SCT_THUNK_TYPE ".p2align 4\n" SCT_THUNK_NAME
    ":\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    // eax: the stack pointer at the call, well below this frame, `offset`
    // bytes past a multiple of 16; edi: that plus the argument bytes.
    "  movl 16(%ebp), %ecx\n"
    "  leal 0(,%ecx,4), %edx\n"
    "  movl %esp, %eax\n"
    "  subl %edx, %eax\n"
    "  subl $32, %eax\n"
    "  andl $-16, %eax\n"
    "  subl $16, %eax\n"
    "  addl 20(%ebp), %eax\n"
    "  leal (%eax,%edx), %edi\n"
    "  movl %edi, %esp\n"
    "  movl 12(%ebp), %esi\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  subl $1, %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl $0x5ca1ab1e, %ebx\n"
    "  movl %edi, %esi\n"
    "  notl %esi\n"
    "  call *8(%ebp)\n"
    "  movl 24(%ebp), %ecx\n"
    "  movl %eax, 0(%ecx)\n"
    "  movl %edx, 4(%ecx)\n"
    "  movl %esp, %eax\n"
    "  subl %edi, %eax\n"
    "  movl %eax, 8(%ecx)\n"
    "  xorl %eax, %eax\n"
    "  cmpl $0x5ca1ab1e, %ebx\n"
    "  jne 3f\n"
    "  notl %esi\n"
    "  cmpl %edi, %esi\n"
    "  jne 3f\n"
    "  movl $1, %eax\n"
    "3:\n"
    "  movl %eax, 12(%ecx)\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

namespace stack {

StackCall callAtStackOffset(const void* function, const uint32_t* arguments,
                            uint32_t argumentCount, uint32_t offset) {
  CallRecord record{};
  sctCallAtStackOffset(function, arguments, argumentCount, offset, &record);
  StackCall call;
  call.result =
      (static_cast<uint64_t>(record.resultHigh) << 32) | record.resultLow;
  call.stackChange = record.stackChange;
  call.registersKept = record.registersKept != 0;
  return call;
}

}  // namespace stack
