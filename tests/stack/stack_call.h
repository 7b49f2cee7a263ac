// Calls a stdcall function with the stack pointer at a chosen distance from
// 16-byte alignment, as a 32-bit caller that keeps only the 4-byte alignment
// of the original i386 ABI does, and reports what the call left behind.
#ifndef TESTS_STACK_STACK_CALL_H
#define TESTS_STACK_STACK_CALL_H

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace stack {

// The distances from 16-byte alignment that the stack pointer may have at a
// call instruction when a caller keeps only 4-byte alignment. 0 is what
// GCC's i386 ABI promises.
inline constexpr uint32_t kStackOffsets[] = {0, 4, 8, 12};

struct StackCall {
  uint64_t result = 0;         // edx:eax; the low word is the int32 result
  int32_t stackChange = 0;     // esp after the return less esp before the
                               // arguments were pushed: 0 for stdcall
  bool registersKept = false;  // ebx, esi, edi and ebp came back unchanged

  int32_t status() const { return static_cast<int32_t>(result); }
  int64_t wide() const { return static_cast<int64_t>(result); }
};

// Pushes `arguments` (last first) so that the stack pointer at the call
// instruction is `offset` bytes past a multiple of 16, then calls.
StackCall callAtStackOffset(const void* function, const uint32_t* arguments,
                            uint32_t argumentCount, uint32_t offset);

// One stack word for each argument: pointers and 32-bit values as they are,
// 64-bit values as two words, low word first.
inline uint32_t word(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
inline uint32_t word(int32_t value) { return static_cast<uint32_t>(value); }
inline uint32_t word(uint32_t value) { return value; }

template <typename Function>
const void* codeAddress(Function* function) {
  const void* address;
  static_assert(sizeof address == sizeof function, "code addresses");
  std::memcpy(&address, &function, sizeof address);
  return address;
}

template <typename Function>
StackCall callAtStackOffset(Function* function, uint32_t offset,
                            std::initializer_list<uint32_t> arguments) {
  return callAtStackOffset(codeAddress(function), arguments.begin(),
                           static_cast<uint32_t>(arguments.size()), offset);
}

}  // namespace stack

#endif
