#include "pixel_rows.h"

#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <tmmintrin.h>
#define SCT_PIXEL_ROWS_SSSE3 1
#endif

namespace sct {

namespace {

// The plain loops. The three-byte exchange reads both outer bytes before
// writing either, so that it works in place.
void swapOuterBytes3Plain(const uint8_t* from, uint8_t* to, size_t pixels) {
  for (size_t x = 0; x < pixels; ++x) {
    const uint8_t first = from[3 * x];
    const uint8_t third = from[3 * x + 2];
    to[3 * x] = third;
    to[3 * x + 1] = from[3 * x + 1];
    to[3 * x + 2] = first;
  }
}

template <bool kSwap>
void fourToThreePlain(const uint8_t* from, uint8_t* to, size_t pixels) {
  for (size_t x = 0; x < pixels; ++x) {
    to[3 * x] = from[4 * x + (kSwap ? 2 : 0)];
    to[3 * x + 1] = from[4 * x + 1];
    to[3 * x + 2] = from[4 * x + (kSwap ? 0 : 2)];
  }
}

#if defined(SCT_PIXEL_ROWS_SSSE3)

// Asked of the processor once, on first use: __builtin_cpu_supports would
// bring a start-up routine that asks it everything at every start, which
// under a hypervisor costs more than a small conversion's rows.
bool haveSsse3() {
  static const bool available = [] {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 &&
           (ecx & bit_SSSE3) != 0;
  }();
  return available;
}

// Rows shorter than this are left to the plain loops without asking: a
// wide step needs 16 bytes of each row, and a small picture's rows would
// pay for the question more than they could gain.
constexpr size_t kWideRowPixels = 16;

bool wideRows(size_t pixels) {
  return pixels >= kWideRowPixels && haveSsse3();
}

// Five pixels per 16-byte step; the 16th byte goes back unchanged and is
// the first of the next step. Each step's bytes are loaded before the step
// before it is stored, which makes the exchange safe in place and keeps a
// load from waiting on the store it overlaps. Stops while 16 bytes remain
// readable and writable in both rows.
__attribute__((target("ssse3"))) size_t swapOuterBytes3Wide(const uint8_t* from,
                                                            uint8_t* to,
                                                            size_t pixels) {
  if (pixels < 6) return 0;
  const __m128i order =
      _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  size_t x = 0;
  __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  for (; x + 11 <= pixels; x += 5) {
    const __m128i next =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * x + 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * x),
                     _mm_shuffle_epi8(block, order));
    block = next;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * x),
                   _mm_shuffle_epi8(block, order));
  return x + 5;
}

// Four pixels in, twelve bytes out per step; the four bytes written past
// them are overwritten by the next step or by the plain loop's tail.
template <bool kSwap>
__attribute__((target("ssse3"))) size_t fourToThreeWide(const uint8_t* from,
                                                        uint8_t* to,
                                                        size_t pixels) {
  const __m128i order = kSwap ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14,
                                              13, 12, -1, -1, -1, -1)
                              : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12,
                                              13, 14, -1, -1, -1, -1);
  size_t x = 0;
  for (; x + 6 <= pixels; x += 4) {
    const __m128i block =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * x),
                     _mm_shuffle_epi8(block, order));
  }
  return x;
}

__attribute__((target("ssse3"))) size_t grayToTriplesWide(const uint8_t* from,
                                                          uint8_t* to,
                                                          size_t pixels) {
  const __m128i first =
      _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
  const __m128i second =
      _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
  const __m128i third = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13,
                                      14, 14, 14, 15, 15, 15);
  size_t x = 0;
  for (; x + 16 <= pixels; x += 16) {
    const __m128i levels =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
    auto* out = reinterpret_cast<__m128i*>(to + 3 * x);
    _mm_storeu_si128(out, _mm_shuffle_epi8(levels, first));
    _mm_storeu_si128(out + 1, _mm_shuffle_epi8(levels, second));
    _mm_storeu_si128(out + 2, _mm_shuffle_epi8(levels, third));
  }
  return x;
}

#endif

template <bool kSwap>
void fourToThree(const uint8_t* from, uint8_t* to, size_t pixels) {
  size_t done = 0;
#if defined(SCT_PIXEL_ROWS_SSSE3)
  if (wideRows(pixels)) done = fourToThreeWide<kSwap>(from, to, pixels);
#endif
  fourToThreePlain<kSwap>(from + 4 * done, to + 3 * done, pixels - done);
}

}  // namespace

void swapOuterBytes3(const uint8_t* from, uint8_t* to, size_t pixels) {
  size_t done = 0;
#if defined(SCT_PIXEL_ROWS_SSSE3)
  if (wideRows(pixels)) done = swapOuterBytes3Wide(from, to, pixels);
#endif
  swapOuterBytes3Plain(from + 3 * done, to + 3 * done, pixels - done);
}

void bgrxToRgb(const uint8_t* from, uint8_t* to, size_t pixels) {
  fourToThree<true>(from, to, pixels);
}

void bgrxToBgr(const uint8_t* from, uint8_t* to, size_t pixels) {
  fourToThree<false>(from, to, pixels);
}

void grayToTriples(const uint8_t* from, uint8_t* to, size_t pixels) {
  size_t done = 0;
#if defined(SCT_PIXEL_ROWS_SSSE3)
  if (wideRows(pixels)) done = grayToTriplesWide(from, to, pixels);
#endif
  for (size_t x = done; x < pixels; ++x) {
    memset(to + 3 * x, from[x], 3);
  }
}

}  // namespace sct
