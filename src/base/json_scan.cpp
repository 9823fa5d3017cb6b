/*
 * Finds the first byte in [p, end) that cannot stand unescaped in a JSON string, optionally
 * copying the bytes it passes over into a second buffer. On x86-64 builds a byte loop, a 16-byte
 * SSE2 loop and a 32-byte AVX2 loop share one signature, and each vector version hands its short
 * tail to the next smaller one, ending in the byte loop. skipPlain and skipPlainCopy pick AVX2 or
 * SSE2 on their first call and keep that choice in a function-local static. skipImplementations
 * lists every version this processor can run so tests can compare them.
 */
#include "base/json_scan.hpp"

#include <cstring>

#if !defined(VELMORA_NO_SIMD) && defined(__x86_64__)
#include <immintrin.h>
#define VELMORA_X86 1
#endif

namespace base::json_scan {

namespace {

// Byte-at-a-time fallback and tail of the vector loops; with dst set it copies exactly the run it
// passed, so p == end copies nothing.
const char* skipScalar(const char* p, const char* end, char* dst) {
  const char* start = p;
  while (p < end && isPlain(*p)) ++p;
  if (dst) std::memcpy(dst, start, static_cast<std::size_t>(p - start));
  return p;
}

#if VELMORA_X86

// Sets the byte of every quote, backslash, control character or byte
// >= 0x80: the signed compare puts the last two below 0x20 together.
inline __m128i special16(__m128i v) {
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
}

template <bool Copy>
const char* skipSse2(const char* p, const char* end, char* dst) {
  char* d = dst;
  const char* start = p;
  // out maps an input position to its place in dst: the byte at start + k goes to dst + k.
  auto out = [&](const char* at) { return d + (at - start); };
  // Four blocks are tested with one movemask. A hit breaks out without moving p, so the 16-byte
  // loop below rescans those 64 bytes to find the exact byte, storing copied blocks a second time
  // in the same places.
  while (end - p >= 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    if constexpr (Copy) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out(p)), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out(p + 16)), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out(p + 32)), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out(p + 48)), e);
    }
    __m128i m = _mm_or_si128(_mm_or_si128(special16(a), special16(b)),
                             _mm_or_si128(special16(c), special16(e)));
    if (_mm_movemask_epi8(m) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (Copy) _mm_storeu_si128(reinterpret_cast<__m128i*>(out(p)), v);
    int mask = _mm_movemask_epi8(special16(v));
    // The lowest set mask bit marks the first special byte: a mask of 0b1000 returns p + 3.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  // Fewer than 16 bytes remain and none of the bytes checked so far was special; the byte loop
  // continues with dst shifted to match p.
  return skipScalar(p, end, Copy ? out(p) : nullptr);
}

// Quote and backslash through one table lookup on the low nibble: the
// entry equals the byte only for those two (bytes >= 0x80 look up zero and
// are caught by the signed compare instead).
#define VELMORA_NIBBLE_TABLE                                                                   \
  _mm256_setr_epi8(1, 0, '"', 0, 0, 0, 0, 0, 0, 0, 0, 0, '\\', 0, 0, 0, 1, 0, '"', 0, 0, 0, 0, 0, \
                   0, 0, 0, 0, '\\', 0, 0, 0)

__attribute__((target("avx2"))) inline __m256i special32(__m256i v, __m256i table) {
  return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v),
                         _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
}

template <bool Copy>
__attribute__((target("avx2"))) const char* skipAvx2(const char* p, const char* end, char* dst) {
  char* d = dst;
  const char* start = p;
  auto out = [&](const char* at) { return d + (at - start); };
  const __m256i table = VELMORA_NIBBLE_TABLE;
  const __m256i space = _mm256_set1_epi8(0x20);
  while (end - p >= 128) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
    __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
    if constexpr (Copy) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out(p)), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out(p + 32)), b);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out(p + 64)), c);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out(p + 96)), e);
    }
    // One signed minimum stands for the four blocks' control and high bytes.
    __m256i low = _mm256_min_epi8(_mm256_min_epi8(a, b), _mm256_min_epi8(c, e));
    __m256i qa = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, a), a);
    __m256i qb = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, b), b);
    __m256i qc = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, c), c);
    __m256i qe = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, e), e);
    __m256i m = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(qa, qb), _mm256_or_si256(qc, qe)),
                                _mm256_cmpgt_epi8(space, low));
    // testz is nonzero only when m is all zero, so any special byte breaks to the 32-byte loop,
    // which rescans from the same p.
    if (!_mm256_testz_si256(m, m)) break;
    p += 128;
  }
  while (end - p >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if constexpr (Copy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out(p)), v);
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(special32(v, table)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  // Under 32 bytes are left: SSE2 and then the byte loop finish, with dst advanced so each byte
  // still lands at its own offset.
  return skipSse2<Copy>(p, end, Copy ? out(p) : nullptr);
}

using SkipFn = const char* (*)(const char*, const char*, char*);

template <bool Copy>
SkipFn choose() {
  // cpu_init readies the feature flags, so the test also works when it is first reached during
  // static initialization.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &skipAvx2<Copy> : &skipSse2<Copy>;
}

#endif

}  // namespace

std::vector<SkipImpl> skipImplementations() {
  // The scalar entries come first on every build. The SSE2 pair needs only an x86-64 build, since
  // SSE2 is part of that architecture, while the AVX2 pair also needs the running processor to
  // report AVX2.
  std::vector<SkipImpl> impls{{"scalar", &skipScalar, false}, {"scalar-copy", &skipScalar, true}};
#if VELMORA_X86
  impls.push_back({"sse2", &skipSse2<false>, false});
  impls.push_back({"sse2-copy", &skipSse2<true>, true});
  if (__builtin_cpu_supports("avx2")) {
    impls.push_back({"avx2", &skipAvx2<false>, false});
    impls.push_back({"avx2-copy", &skipAvx2<true>, true});
  }
#endif
  return impls;
}

const char* skipPlain(const char* p, const char* end) {
#if VELMORA_X86
  // The function is chosen on the first call only, and later calls go straight through the
  // pointer; the static's initialization is thread-safe under C++11.
  static const SkipFn skip = choose<false>();
  return skip(p, end, nullptr);
#else
  return skipScalar(p, end, nullptr);
#endif
}

const char* skipPlainCopy(const char* p, const char* end, char* dst) {
#if VELMORA_X86
  static const SkipFn skip = choose<true>();
  return skip(p, end, dst);
#else
  return skipScalar(p, end, dst);
#endif
}

}  // namespace base::json_scan
