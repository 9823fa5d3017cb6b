// Byte classes shared by the JSON reader and writer. Strings are skipped a
// block at a time because the payloads that matter are megabytes of base64.
// Internal to base.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__) && !defined(VELMORA_NO_SIMD)
#define VELMORA_SSE2 1
#include <emmintrin.h>
#endif

namespace base::json_scan {

// True for bytes that may stand in a JSON string as they are: not '"', not
// '\\', not a control character and ASCII (other bytes need a UTF-8 check).
inline constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

inline bool isPlain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

// The first byte at or after p that is not plain, or end. Runs in blocks
// of 32 or 16 bytes where the processor allows.
const char* skipPlain(const char* p, const char* end);
// The same, copying the bytes it passes to dst (dst stands for p). It may
// copy a few bytes more, up to end, each to its own place.
const char* skipPlainCopy(const char* p, const char* end, char* dst);

// Every implementation this processor can run, scalar first, so tests can
// hold each one to the same results.
struct SkipImpl {
  const char* name;
  const char* (*skip)(const char* p, const char* end, char* dst);
  bool copies;  // needs dst; otherwise dst must be null
};
std::vector<SkipImpl> skipImplementations();

// Keys and short values end within 16 bytes: those are settled inline
// before the block loops are called.
inline const char* skipPlainShort(const char* p, const char* end, char* dst) {
#if VELMORA_SSE2
  if (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (dst) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  return dst ? skipPlainCopy(p, end, dst) : skipPlain(p, end);
}

// Length of the valid UTF-8 sequence starting at p (whose first byte is
// >= 0x80), or 0 when it is not valid: no overlong forms, no surrogates,
// nothing above U+10FFFF.
inline int utf8SequenceLength(const char* p, const char* end) {
  auto b = [&](int i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&](int i) { return p + i < end && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace base::json_scan
