/*
 * Turns a 16-byte key into 52 subkeys and encrypts 64-bit blocks with them, singly or in batches.
 * The schedule must be expanded first; after that the block routines only read it. The batch entry
 * hands the bulk of its input to the widest routine that the selected path permits, then gives
 * what is left to narrower ones, down to the single-block routine. That path is the one piece of
 * shared state: it is set during static initialisation and changed only through the selection
 * call, and it affects speed, not results.
 */
#include "crypto/idea.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VEK_IDEA_X86 1
#endif

#include "platform/wipe.h"

namespace vek {

namespace {

// Multiplication modulo 2^16 + 1, where the operand 0 stands for 2^16. With
// p = a * b = hi * 2^16 + lo and 2^16 = -1 (mod 2^16 + 1), p = lo - hi. When
// lo < hi the 32-bit difference wraps, its high half is all ones, and
// subtracting that half adds the missing 1 modulo 2^16. A zero operand gives
// 2^16 * b = -b, so the result is 1 - a - b taken modulo 2^16.
inline std::uint32_t mul(std::uint32_t a, std::uint32_t b) {
    // Both operands must be below 2^16. The largest product, 0xffff * 0xffff = 0xfffe0001, then
    // still fits in 32 bits, and p is 0 only when an operand is 0.
    std::uint32_t p = a * b;
    if (p != 0) {
        std::uint32_t lo = p & 0xffffu, hi = p >> 16;
        // With a = 2 and b = 0x8000, p is 0x10000, so lo = 0 and hi = 1, and 0 - 1 + 1 gives 0,
        // the word that stands for 2^16 = 65536.
        return (lo - hi + (lo < hi)) & 0xffffu;
    }
    // Two zero operands give 1, since 2^16 * 2^16 = (-1) * (-1); operands 0 and 1 give 0, which is
    // 2^16 again.
    return (1 - a - b) & 0xffffu;
}

}  // namespace

void idea_expand_key(idea_schedule& schedule, const std::uint8_t key[IDEA_KEY_SIZE]) {
    // The key as one 128-bit number in two halves, rotated 25 bits left after
    // each group of eight subkeys.
    std::uint64_t hi = 0, lo = 0;
    // The first key byte ends up most significant, so subkey 0 is made of key bytes 0 and 1.
    for (int i = 0; i < 8; ++i) hi = hi << 8 | key[i];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | key[i];
    int n = 0;
    while (true) {
        // Six full groups give 48 subkeys; the bound on n cuts the seventh group to the four that
        // the output transformation uses.
        for (int i = 0; i < 8 && n < IDEA_SUBKEYS; ++i, ++n) {
            std::uint64_t half = i < 4 ? hi : lo;
            // The shift runs through 48, 32, 16 and 0 in each half, and the cast drops the bits
            // above the wanted word.
            schedule.subkey[n] = static_cast<std::uint16_t>(half >> (48 - 16 * (i & 3)));
        }
        if (n == IDEA_SUBKEYS) break;
        // The top 25 bits of each half move into the bottom of the other, and 64 - 25 = 39. Both
        // new halves have to be computed before either old one is replaced, or the second would
        // mix in bits already rotated.
        std::uint64_t new_hi = hi << 25 | lo >> 39;
        std::uint64_t new_lo = lo << 25 | hi >> 39;
        hi = new_hi;
        lo = new_lo;
    }
    // Rotation loses nothing, so after six turns these halves still hold the whole key, and they
    // are cleared before returning.
    wipe(&hi, sizeof hi);
    wipe(&lo, sizeof lo);
}

std::uint64_t idea_block64(std::uint64_t block, const idea_schedule& schedule) {
    const std::uint16_t* k = schedule.subkey;
    std::uint32_t x1 = static_cast<std::uint32_t>(block >> 48) & 0xffffu;
    std::uint32_t x2 = static_cast<std::uint32_t>(block >> 32) & 0xffffu;
    std::uint32_t x3 = static_cast<std::uint32_t>(block >> 16) & 0xffffu;
    std::uint32_t x4 = static_cast<std::uint32_t>(block) & 0xffffu;

    // Words are kept in 32-bit registers; only their low 16 bits matter.
    // mul() takes and gives 16-bit values: x1 is always a product or the
    // exclusive or of two, while the other words are masked where the
    // additions may have carried past bit 15.
#pragma GCC unroll 8
    for (int round = 0; round < IDEA_ROUNDS; ++round, k += 6) {
        x1 = mul(x1, k[0]);
        // A carry past bit 15 may stay here: additions and exclusive ors never pass high bits
        // down, so the low 16 bits remain right until a later mask removes the rest.
        x2 += k[1];
        x3 += k[2];
        x4 = mul(x4 & 0xffffu, k[3]);
        // The two middle words are saved before the mixing step overwrites them, because the end
        // of the round combines each with a mixed value and puts it in the other's place.
        std::uint32_t s3 = x3;
        x3 = mul((x3 ^ x1) & 0xffffu, k[4]);
        std::uint32_t s2 = x2;
        x2 = mul(((x2 ^ x4) + x3) & 0xffffu, k[5]);
        // x2 now holds the second product and x3 its sum with the first. The first goes into x1
        // and the old x3, the sum into x4 and the old x2.
        x3 += x2;
        x1 ^= x2;
        x4 ^= x3;
        x2 ^= s3;
        x3 ^= s2;
    }
    // k has moved on by 8 * 6 = 48, so k[0] to k[3] are the last four subkeys.
    x1 = mul(x1, k[0]);
    // x3 takes k[1] and becomes the second output word, which undoes the exchange of middle words
    // made by the last round. The masks here keep carries out of the neighbouring fields when the
    // block is put together.
    x3 = (x3 + k[1]) & 0xffffu;
    x2 = (x2 + k[2]) & 0xffffu;
    x4 = mul(x4 & 0xffffu, k[3]);
    return static_cast<std::uint64_t>(x1) << 48 | static_cast<std::uint64_t>(x3) << 32 |
           static_cast<std::uint64_t>(x2) << 16 | x4;
}

void idea_block(const std::uint8_t in[IDEA_BLOCK_SIZE], std::uint8_t out[IDEA_BLOCK_SIZE],
                const idea_schedule& schedule) {
    std::uint64_t b = 0;
    // The whole input is gathered before the first output byte is stored, which is what lets `in`
    // and `out` be the same buffer.
    for (std::size_t i = 0; i < IDEA_BLOCK_SIZE; ++i) b = b << 8 | in[i];
    b = idea_block64(b, schedule);
    for (std::size_t i = 0; i < IDEA_BLOCK_SIZE; ++i) out[i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
}

// ---- Many blocks at once ----

namespace {

// Blocks in a group: the words of each position side by side, so that one
// operation works on every block of the group.
constexpr int PORTABLE_LANES = 8;

// mul() without its branch, for lanes of words.
inline std::uint32_t mul_lane(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t p = a * b;
    const std::uint32_t lo = p & 0xffffu, hi = p >> 16;
    // Both candidate results are computed whatever the operands and one is selected at the end, so
    // every lane goes through the same operations. The operands must be below 2^16, as for mul().
    const std::uint32_t nonzero = (lo - hi + (lo < hi)) & 0xffffu;
    const std::uint32_t zero = (1 - a - b) & 0xffffu;
    return p != 0 ? nonzero : zero;
}

// Reads and writes exactly eight blocks. All input words are copied to the local arrays before any
// output is stored, so encrypting in place works.
void blocks_portable(const std::uint64_t* in, std::uint64_t* out, const idea_schedule& schedule) {
    constexpr int L = PORTABLE_LANES;
    std::uint32_t x1[L], x2[L], x3[L], x4[L];
    for (int j = 0; j < L; ++j) {
        x1[j] = static_cast<std::uint32_t>(in[j] >> 48) & 0xffffu;
        x2[j] = static_cast<std::uint32_t>(in[j] >> 32) & 0xffffu;
        x3[j] = static_cast<std::uint32_t>(in[j] >> 16) & 0xffffu;
        x4[j] = static_cast<std::uint32_t>(in[j]) & 0xffffu;
    }
    const std::uint16_t* k = schedule.subkey;
    for (int round = 0; round < IDEA_ROUNDS; ++round, k += 6) {
        for (int j = 0; j < L; ++j) {
            const std::uint32_t a = mul_lane(x1[j], k[0]);
            const std::uint32_t b = (x2[j] + k[1]) & 0xffffu;
            const std::uint32_t c = (x3[j] + k[2]) & 0xffffu;
            const std::uint32_t d = mul_lane(x4[j], k[3]);
            // a and c are already 16-bit values, so their exclusive or needs no mask, unlike the
            // sum in the next product.
            const std::uint32_t e = mul_lane(a ^ c, k[4]);
            const std::uint32_t f = mul_lane(((b ^ d) + e) & 0xffffu, k[5]);
            const std::uint32_t g = (e + f) & 0xffffu;
            x1[j] = a ^ f;
            x4[j] = d ^ g;
            // c, made from x3, goes to x2, and b, made from x2, goes to x3: the exchange that
            // idea_block64 does with its saved words.
            x2[j] = c ^ f;
            x3[j] = b ^ g;
        }
    }
    for (int j = 0; j < L; ++j) {
        const std::uint32_t a = mul_lane(x1[j], k[0]);
        // The middle words are taken in crossed order, x3 before x2, to cancel the exchange of the
        // final round.
        const std::uint32_t b = (x3[j] + k[1]) & 0xffffu;
        const std::uint32_t c = (x2[j] + k[2]) & 0xffffu;
        const std::uint32_t d = mul_lane(x4[j], k[3]);
        out[j] = static_cast<std::uint64_t>(a) << 48 | static_cast<std::uint64_t>(b) << 32 |
                 static_cast<std::uint64_t>(c) << 16 | d;
    }
}

#ifdef VEK_IDEA_X86
// The same on W blocks in 16-bit lanes. The product modulo 2^16 + 1 is
// lo - hi of the 32-bit product, plus 1 where lo < hi, from vpmullw and
// vpmulhuw; where either operand is 0 (2^16) it is 1 - a - b instead.
#define VEK_IDEA_LANES(NAME, TARGET, VEC, W, LOAD, STORE, SET1, MULLO, MULHI, ADD, SUB, XOR, MUL)            \
    __attribute__((target(TARGET))) void NAME(const std::uint64_t* in, std::uint64_t* out,                   \
                                              const idea_schedule& schedule) {                               \
        alignas(64) std::uint16_t w[4][W];                                                                   \
        for (int j = 0; j < W; ++j) {                                                                        \
            w[0][j] = static_cast<std::uint16_t>(in[j] >> 48);                                               \
            w[1][j] = static_cast<std::uint16_t>(in[j] >> 32);                                               \
            w[2][j] = static_cast<std::uint16_t>(in[j] >> 16);                                               \
            w[3][j] = static_cast<std::uint16_t>(in[j]);                                                     \
        }                                                                                                    \
        VEC x1 = LOAD(w[0]), x2 = LOAD(w[1]), x3 = LOAD(w[2]), x4 = LOAD(w[3]);                              \
        const std::uint16_t* k = schedule.subkey;                                                            \
        for (int round = 0; round < IDEA_ROUNDS; ++round, k += 6) {                                          \
            const VEC a = MUL(x1, SET1(k[0]));                                                               \
            const VEC b = ADD(x2, SET1(k[1]));                                                               \
            const VEC c = ADD(x3, SET1(k[2]));                                                               \
            const VEC d = MUL(x4, SET1(k[3]));                                                               \
            const VEC e = MUL(XOR(a, c), SET1(k[4]));                                                        \
            const VEC f = MUL(ADD(XOR(b, d), e), SET1(k[5]));                                                \
            const VEC g = ADD(e, f);                                                                         \
            x1 = XOR(a, f);                                                                                  \
            x4 = XOR(d, g);                                                                                  \
            x2 = XOR(c, f);                                                                                  \
            x3 = XOR(b, g);                                                                                  \
        }                                                                                                    \
        STORE(w[0], MUL(x1, SET1(k[0])));                                                                    \
        STORE(w[1], ADD(x3, SET1(k[1])));                                                                    \
        STORE(w[2], ADD(x2, SET1(k[2])));                                                                    \
        STORE(w[3], MUL(x4, SET1(k[3])));                                                                    \
        for (int j = 0; j < W; ++j) {                                                                        \
            out[j] = static_cast<std::uint64_t>(w[0][j]) << 48 | static_cast<std::uint64_t>(w[1][j]) << 32 | \
                     static_cast<std::uint64_t>(w[2][j]) << 16 | w[3][j];                                    \
        }                                                                                                    \
    }

__attribute__((target("avx2"))) inline __m256i mul_avx2(__m256i a, __m256i b) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i lo = _mm256_mullo_epi16(a, b);
    // The high half must come from the unsigned multiply; a signed one would be wrong for words of
    // 0x8000 and above.
    const __m256i hi = _mm256_mulhi_epu16(a, b);
    // lo >= hi: all ones, so adding it takes the 1 back off
    const __m256i ge = _mm256_cmpeq_epi16(_mm256_max_epu16(lo, hi), lo);
    // AVX2 compares words for order only as signed numbers, so the unsigned test is made from a
    // maximum and an equality. For lo = 5 and hi = 2 the mask is -1 and 5 - 2 + 1 - 1 = 3; for lo
    // = 0 and hi = 1 it is 0 and the result is 0.
    const __m256i nonzero = _mm256_add_epi16(_mm256_add_epi16(_mm256_sub_epi16(lo, hi), one), ge);
    // The operands are tested, not the low half of the product, which can be 0 without a zero
    // operand, as in 2 * 0x8000.
    const __m256i either_zero = _mm256_or_si256(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero));
    const __m256i if_zero = _mm256_sub_epi16(_mm256_sub_epi16(one, a), b);
    // The blend picks single bytes, but each mask word is all ones or all zeros, so no word is
    // split.
    return _mm256_blendv_epi8(nonzero, if_zero, either_zero);
}

__attribute__((target("avx2"))) inline __m256i load256(const std::uint16_t* p) {
    // The aligned load needs a 32-byte boundary. The word array starts on a 64-byte one and its
    // rows are 16 * 2 = 32 bytes long, so each row meets it.
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void store256(std::uint16_t* p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}
__attribute__((target("avx2"))) inline __m256i set1_256(std::uint16_t v) {
    return _mm256_set1_epi16(static_cast<short>(v));
}

// Sixteen 16-bit lanes fill the 256 bits. Additions wrap within their lane, so the masks of the
// portable version have no counterpart here.
VEK_IDEA_LANES(blocks_avx2, "avx2", __m256i, 16, load256, store256, set1_256, _mm256_mullo_epi16, _mm256_mulhi_epu16,
               _mm256_add_epi16, _mm256_sub_epi16, _mm256_xor_si256, mul_avx2)

__attribute__((target("avx512f,avx512bw"))) inline __m512i mul_avx512(__m512i a, __m512i b) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi16(1);
    const __m512i lo = _mm512_mullo_epi16(a, b);
    const __m512i hi = _mm512_mulhi_epu16(a, b);
    const __mmask32 lt = _mm512_cmplt_epu16_mask(lo, hi);
    // The comparison gives one bit per lane, and the 1 is added only where lo < hi; the other
    // lanes keep the plain difference.
    const __m512i nonzero = _mm512_mask_add_epi16(_mm512_sub_epi16(lo, hi), lt, _mm512_sub_epi16(lo, hi), one);
    const __mmask32 either_zero = _mm512_cmpeq_epi16_mask(a, zero) | _mm512_cmpeq_epi16_mask(b, zero);
    const __m512i if_zero = _mm512_sub_epi16(_mm512_sub_epi16(one, a), b);
    return _mm512_mask_blend_epi16(either_zero, nonzero, if_zero);
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i load512(const std::uint16_t* p) {
    // Rows of 32 words are 64 bytes long, so each starts on the 64-byte boundary this load
    // requires.
    return _mm512_load_si512(p);
}
__attribute__((target("avx512f,avx512bw"))) inline void store512(std::uint16_t* p, __m512i v) {
    _mm512_store_si512(p, v);
}
__attribute__((target("avx512f,avx512bw"))) inline __m512i set1_512(std::uint16_t v) {
    return _mm512_set1_epi16(static_cast<short>(v));
}

VEK_IDEA_LANES(blocks_avx512, "avx512f,avx512bw", __m512i, 32, load512, store512, set1_512, _mm512_mullo_epi16,
               _mm512_mulhi_epu16, _mm512_add_epi16, _mm512_sub_epi16, _mm512_xor_si512, mul_avx512)

#undef VEK_IDEA_LANES
#endif

bool path_available(int path) {
    switch (path) {
        case IDEA_PATH_PORTABLE:
            return true;
#ifdef VEK_IDEA_X86
        case IDEA_PATH_AVX2:
            return __builtin_cpu_supports("avx2");
        case IDEA_PATH_AVX512:
            // Both features are required because the 512-bit routines are compiled for both: the
            // 16-bit lane operations belong to the BW extension.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
        // Unknown numbers end here, and so do the vector paths in a build without the x86 code.
        default:
            return false;
    }
}

int initial_path() {
#ifdef VEK_IDEA_X86
    // This runs during static initialisation, possibly before the data behind
    // __builtin_cpu_supports has been filled in.
    __builtin_cpu_init();
#endif
#ifdef VEK_CIPHER_FORCE_PATH
    // The build's choice is only a starting point: the search below steps down from it until a
    // path is available. It must not be negative, as the portable path at 0 is the sure stop.
    int path = VEK_CIPHER_FORCE_PATH;
#else
    int path = IDEA_PATH_AVX512;
#endif
    while (!path_available(path)) --path;
    return path;
}

// Until this initialiser has run the value is 0, the portable path, so a call from another file's
// static initialiser still works. Being a plain int, it should not be changed while another thread
// is encrypting.
int active_path = initial_path();

}  // namespace

void idea_blocks64(const std::uint64_t* in, std::uint64_t* out, std::size_t count, const idea_schedule& schedule) {
    // i carries over from loop to loop, each taking whole groups from what the one before left. On
    // the AVX-512 path 60 blocks go as 32 + 16 + 8 and then 4 single ones; a count of 0 passes
    // through untouched.
    std::size_t i = 0;
#ifdef VEK_IDEA_X86
    if (active_path == IDEA_PATH_AVX512) {
        for (; i + 32 <= count; i += 32) blocks_avx512(in + i, out + i, schedule);
    }
    // The comparison is >= so that the AVX-512 path also uses this routine for a remainder of 16
    // to 31 blocks; processors with AVX-512 have AVX2 too.
    if (active_path >= IDEA_PATH_AVX2) {
        for (; i + 16 <= count; i += 16) blocks_avx2(in + i, out + i, schedule);
    }
#endif
    for (; i + PORTABLE_LANES <= count; i += PORTABLE_LANES) blocks_portable(in + i, out + i, schedule);
    for (; i < count; ++i) out[i] = idea_block64(in[i], schedule);
}

bool idea_path_available(int path) { return path_available(path); }

int idea_select_path(int path) {
    // Checking before storing keeps idea_blocks64 from reaching instructions the processor lacks.
    if (!path_available(path)) return -1;
    active_path = path;
    return 0;
}

// Names the widest routine allowed, not the one a given call uses: fewer than 16 blocks never
// reach the vector code.
int idea_current_path() { return active_path; }

}  // namespace vek
