// Chain on the x86 SHA extensions. Compiled with -msha -msse4.1 for this file
// only; entered only after the run-time CPU check in sha256.cpp.
//
// The digest stays in the ABEF/CDGH register layout the instructions use for
// the whole chain; the hex text of each digest is formed in registers and is
// directly the next message, so no step touches memory but the constants.
#include <immintrin.h>

#include "sha256_internal.h"

namespace vorn::sha256_detail {
namespace {

#define VORN_RNDS(state0, state1, wk)                                            \
  do {                                                                           \
    state1 = _mm_sha256rnds2_epu32(state1, state0, wk);                          \
    state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(wk, 0x0E)); \
  } while (0)

inline __m128i k4(int i) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants.data() + 4 * i));
}

// Hex text of two digest words, as four message words. `spread` puts each
// source byte twice in the order the characters need; the nibbles are then
// split and mapped to ASCII with one table lookup.
inline __m128i hex_message(__m128i words, __m128i spread) {
  const __m128i digits =
      _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  __m128i s = _mm_shuffle_epi8(words, spread);
  __m128i nibbles = _mm_or_si128(_mm_and_si128(s, _mm_set1_epi16(0x000F)),
                                 _mm_and_si128(_mm_srli_epi16(s, 4), _mm_set1_epi16(0x0F00)));
  return _mm_shuffle_epi8(digits, nibbles);
}

}  // namespace

void chain_sha_ni(uint32_t h[8], uint64_t steps) {
  // Byte picks for the words in lanes 3 and 2 (A,B or C,D) and lanes 1 and 0
  // (E,F or G,H). Message word 2k is the hex of the word's high half: its
  // characters come from bytes 3 and 2, little-endian lane order low first.
  const __m128i spread_hi =
      _mm_setr_epi8(14, 14, 15, 15, 12, 12, 13, 13, 10, 10, 11, 11, 8, 8, 9, 9);
  const __m128i spread_lo = _mm_setr_epi8(6, 6, 7, 7, 4, 4, 5, 5, 2, 2, 3, 3, 0, 0, 1, 1);

  // h[0..7] = A..H into ABEF / CDGH.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                 // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);           // EFGH
  __m128i abef = _mm_alignr_epi8(tmp, state1, 8);     // ABEF
  __m128i cdgh = _mm_blend_epi16(state1, tmp, 0xF0);  // CDGH

  const __m128i iv_abef =
      _mm_set_epi32(static_cast<int>(kInitialState[0]), static_cast<int>(kInitialState[1]),
                    static_cast<int>(kInitialState[4]), static_cast<int>(kInitialState[5]));
  const __m128i iv_cdgh =
      _mm_set_epi32(static_cast<int>(kInitialState[2]), static_cast<int>(kInitialState[3]),
                    static_cast<int>(kInitialState[6]), static_cast<int>(kInitialState[7]));
  const __m128i* pad = reinterpret_cast<const __m128i*>(kPaddingScheduleK.data());

  for (uint64_t step = 0; step < steps; ++step) {
    __m128i m0 = hex_message(abef, spread_hi);  // A, B
    __m128i m1 = hex_message(cdgh, spread_hi);  // C, D
    __m128i m2 = hex_message(abef, spread_lo);  // E, F
    __m128i m3 = hex_message(cdgh, spread_lo);  // G, H

    // First block: the 64 hex characters, from the initial state.
    __m128i s0 = iv_abef, s1 = iv_cdgh;
    VORN_RNDS(s0, s1, _mm_add_epi32(m0, k4(0)));
    VORN_RNDS(s0, s1, _mm_add_epi32(m1, k4(1)));
    VORN_RNDS(s0, s1, _mm_add_epi32(m2, k4(2)));
    VORN_RNDS(s0, s1, _mm_add_epi32(m3, k4(3)));
    for (int i = 4; i < 16; i += 4) {
      m0 = _mm_sha256msg2_epu32(
          _mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3);
      VORN_RNDS(s0, s1, _mm_add_epi32(m0, k4(i)));
      m1 = _mm_sha256msg2_epu32(
          _mm_add_epi32(_mm_sha256msg1_epu32(m1, m2), _mm_alignr_epi8(m0, m3, 4)), m0);
      VORN_RNDS(s0, s1, _mm_add_epi32(m1, k4(i + 1)));
      m2 = _mm_sha256msg2_epu32(
          _mm_add_epi32(_mm_sha256msg1_epu32(m2, m3), _mm_alignr_epi8(m1, m0, 4)), m1);
      VORN_RNDS(s0, s1, _mm_add_epi32(m2, k4(i + 2)));
      m3 = _mm_sha256msg2_epu32(
          _mm_add_epi32(_mm_sha256msg1_epu32(m3, m0), _mm_alignr_epi8(m2, m1, 4)), m2);
      VORN_RNDS(s0, s1, _mm_add_epi32(m3, k4(i + 3)));
    }
    s0 = _mm_add_epi32(s0, iv_abef);
    s1 = _mm_add_epi32(s1, iv_cdgh);

    // Second block: the constant padding block, schedule precomputed.
    __m128i mid0 = s0, mid1 = s1;
    for (int i = 0; i < 16; ++i) VORN_RNDS(s0, s1, _mm_loadu_si128(pad + i));
    abef = _mm_add_epi32(s0, mid0);
    cdgh = _mm_add_epi32(s1, mid1);
  }

  // ABEF / CDGH back to A..H.
  tmp = _mm_shuffle_epi32(abef, 0x1B);      // FEBA
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);     // DCHG
  abef = _mm_blend_epi16(tmp, cdgh, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(cdgh, tmp, 8);   // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

#undef VORN_RNDS

}  // namespace vorn::sha256_detail
