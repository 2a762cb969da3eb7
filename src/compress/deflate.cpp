#include "compress/deflate.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "compress/codes.h"
#include "platform/wipe.h"
#include "support/byteorder.h"
#include "support/progress.h"
#include "support/translate.h"

namespace vek {
namespace {

// Window geometry. The window holds two halves of WSIZE bytes; new input goes
// into the free space above the look-ahead, and when that space is down to
// one byte the upper half moves down and every position drops by WSIZE.
constexpr unsigned WSIZE = 8192;
constexpr unsigned WMASK = WSIZE - 1;
constexpr unsigned WINDOW_SIZE = 2 * WSIZE;
constexpr unsigned MIN_MATCH = DEFLATE_MIN_MATCH;
constexpr unsigned MAX_MATCH = DEFLATE_MAX_MATCH;
// Look-ahead kept while input remains: one longest match plus the next
// string, so that a match never runs past the data read so far.
constexpr unsigned MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
constexpr unsigned MAX_DIST = WSIZE - MIN_LOOKAHEAD;
static_assert(MAX_DIST == DEFLATE_MAX_DISTANCE);
// The match compare reads whole words up to MAX_MATCH bytes past the current
// position, which near the end of input lies beyond the window proper.
constexpr unsigned WINDOW_PAD = MAX_MATCH + 16;

constexpr unsigned HASH_BITS = 15;
constexpr unsigned HASH_SIZE = 1u << HASH_BITS;
constexpr unsigned HASH_MASK = HASH_SIZE - 1;
constexpr unsigned HASH_SHIFT = 5;  // three shifts push a byte out of the 15 bits

constexpr unsigned GOOD_LENGTH = 8;
constexpr unsigned LAZY_LIMIT = 64;
constexpr unsigned CHAIN_LENGTH = 128;
constexpr unsigned NICE_LENGTH = MAX_MATCH;
constexpr unsigned TOO_FAR = 4096;

constexpr unsigned LIT_BUFSIZE = 0x8000;
constexpr unsigned DIST_BUFSIZE = 0x8000;

constexpr unsigned L_CODES = DEFLATE_LITLEN_CODES;
constexpr unsigned D_CODES = DEFLATE_DIST_CODES;
constexpr unsigned BL_CODES = DEFLATE_CODE_LENGTH_CODES;
constexpr unsigned END_BLOCK = DEFLATE_END_OF_BLOCK;
constexpr unsigned REP_3_6 = 16;
constexpr unsigned REPZ_3_10 = 17;
constexpr unsigned REPZ_11_138 = 18;

constexpr unsigned STORED_BLOCK = 0;
constexpr unsigned STATIC_TREES = 1;
constexpr unsigned DYN_TREES = 2;

constexpr unsigned OUTBUF_SIZE = 16384;
constexpr unsigned OUTBUF_SPARE = 16;  // one 8-byte bit flush past the limit

// Length symbol index (0..28) of a match length minus 3, and distance symbol
// of a distance minus 1: entries 0..255 for short distances, then one entry
// per 128 distances.
struct code_tables {
    uint8_t length_code[256];
    uint8_t dist_code[512];
};

constexpr code_tables make_code_tables() {
    code_tables t{};
    for (unsigned code = 0; code < DEFLATE_LENGTH_CODES - 1; code++)
        for (unsigned n = 0; n < (1u << LENGTH_EXTRA[code]); n++) t.length_code[LENGTH_BASE[code] - 3 + n] = code;
    // Length 258 has a symbol of its own, although 227 + 31 reaches it too.
    t.length_code[255] = DEFLATE_LENGTH_CODES - 1;
    for (unsigned code = 0; code < 16; code++)
        for (unsigned n = 0; n < (1u << DIST_EXTRA[code]); n++) t.dist_code[DIST_BASE[code] - 1 + n] = code;
    for (unsigned code = 16; code < D_CODES; code++)
        for (unsigned n = 0; n < (1u << (DIST_EXTRA[code] - 7)); n++)
            t.dist_code[256 + ((DIST_BASE[code] - 1) >> 7) + n] = code;
    return t;
}
constexpr code_tables CODES = make_code_tables();

inline unsigned d_code(unsigned dist) {
    return dist < 256 ? CODES.dist_code[dist] : CODES.dist_code[256 + (dist >> 7)];
}

inline uint16_t load16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Reverses the low `len` bits of `code`: codes are defined most significant
// bit first but the stream is filled from the least significant bit.
inline unsigned reverse_bits(unsigned code, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; i++) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

struct tree {
    uint32_t freq[2 * L_CODES];
    uint8_t len[2 * L_CODES];
    uint16_t code[2 * L_CODES];
};

// Everything one compression works on. It is large, and there is only ever
// one compression at a time, so it lives in static storage.
struct deflate_state {
    unsigned char window[WINDOW_SIZE + WINDOW_PAD];
    uint16_t head[HASH_SIZE];
    uint16_t prev[WSIZE];

    unsigned ins_h;
    unsigned strstart;
    unsigned lookahead;
    unsigned match_start;
    long block_start;  // negative once the block's first bytes have left the window
    bool eofile;

    // Symbols of the current block: literal or length-3, distance-1, and one
    // flag bit per symbol telling a match from a literal.
    unsigned char l_buf[LIT_BUFSIZE];
    uint16_t d_buf[DIST_BUFSIZE];
    unsigned char flag_buf[LIT_BUFSIZE / 8];
    unsigned last_lit;
    unsigned last_dist;
    unsigned matched_bytes;

    tree ltree;
    tree dtree;
    tree bltree;
    unsigned max_blindex;

    // Source: a stream, or memory.
    std::FILE* in_file;
    const unsigned char* in_mem;
    std::size_t in_left;

    // Sink: a stream, or memory.
    std::FILE* out_file;
    unsigned char* out_mem;
    std::size_t out_cap;
    std::size_t out_len;
    bool out_overflow;
    bool io_failed;  // a read or write error was reported; stays set until the next compression

    unsigned char outbuf[OUTBUF_SIZE + OUTBUF_SPARE];
    unsigned outpos;
    uint64_t bitbuf;
    unsigned bitcnt;
};

deflate_state S;

// Fixed trees, built on first use.
uint8_t static_llen[L_CODES + 2];
uint16_t static_lcode[L_CODES + 2];
uint8_t static_dlen[D_CODES];
uint16_t static_dcode[D_CODES];
bool static_ready = false;

// A read or write error: reported once, and the compression winds down (no
// more input is read, no more output written).
// The progress line of the file being compressed, while there is one.
progress_meter* read_meter = nullptr;

void io_failure() {
    if (S.io_failed) return;
    std::fputs(translate("\nCompression/decompression error\n"), stderr);
    S.io_failed = true;
}

// ---------------------------------------------------------------- output

void flush_outbuf() {
    if (S.outpos == 0) return;
    if (S.out_file != nullptr) {
        if (!S.io_failed && (std::fwrite(S.outbuf, 1, S.outpos, S.out_file) != S.outpos || std::ferror(S.out_file)))
            io_failure();
    } else {
        std::size_t room = S.out_cap - S.out_len;
        std::size_t n = std::min<std::size_t>(room, S.outpos);
        std::memcpy(S.out_mem + S.out_len, S.outbuf, n);
        S.out_len += n;
        if (n < S.outpos) S.out_overflow = true;
    }
    S.outpos = 0;
}

inline void put_bits(unsigned value, unsigned n) {
    S.bitbuf |= static_cast<uint64_t>(value) << S.bitcnt;
    S.bitcnt += n;
    if (S.bitcnt >= 32) {
        put_le64(S.outbuf + S.outpos, S.bitbuf);
        S.outpos += 4;
        S.bitbuf >>= 32;
        S.bitcnt -= 32;
        if (S.outpos >= OUTBUF_SIZE) flush_outbuf();
    }
}

// Writes out the pending bits, padding the last byte with zeros.
void bi_windup() {
    while (S.bitcnt > 0) {
        S.outbuf[S.outpos++] = static_cast<unsigned char>(S.bitbuf);
        S.bitbuf >>= 8;
        S.bitcnt = S.bitcnt > 8 ? S.bitcnt - 8 : 0;
        if (S.outpos >= OUTBUF_SIZE) flush_outbuf();
    }
    S.bitbuf = 0;
}

void put_bytes(const unsigned char* p, std::size_t n) {
    while (n > 0) {
        std::size_t k = std::min<std::size_t>(n, OUTBUF_SIZE - S.outpos);
        std::memcpy(S.outbuf + S.outpos, p, k);
        S.outpos += k;
        p += k;
        n -= k;
        if (S.outpos >= OUTBUF_SIZE) flush_outbuf();
    }
}

// ---------------------------------------------------------------- input

std::size_t read_buf(unsigned char* buf, std::size_t size) {
    if (S.in_file == nullptr) {
        std::size_t n = std::min(size, S.in_left);
        if (n == 0) return 0;
        std::memcpy(buf, S.in_mem, n);
        S.in_mem += n;
        S.in_left -= n;
        return n;
    }
    if (S.io_failed) return 0;
    std::size_t n = std::fread(buf, 1, size, S.in_file);
    if (read_meter != nullptr) read_meter->advance(n);
    if (n < size && std::ferror(S.in_file)) {
        io_failure();
        return 0;
    }
    return n;
}

// ---------------------------------------------------------------- trees

// Code lengths for the `n` symbols of `t` from their frequencies, at most
// `limit` bits long. Fewer than two used symbols are made up to two, since a
// code must have at least one bit per symbol; the added symbols keep a zero
// frequency and so cost nothing.
void build_lengths(tree& t, unsigned n, unsigned limit) {
    uint32_t keys[2 * L_CODES];
    unsigned m = 0;
    int max_code = -1;
    for (unsigned s = 0; s < n; s++) {
        t.len[s] = 0;
        if (t.freq[s] != 0) {
            keys[m++] = (t.freq[s] << 9) | s;
            max_code = static_cast<int>(s);
        }
    }
    if (m < 2) {
        while (m < 2) {
            unsigned extra = max_code < 2 ? static_cast<unsigned>(++max_code) : 0;
            if (m == 1 && (keys[0] & 511) == extra) extra = extra == 0 ? 1 : 0;
            keys[m++] = extra;  // zero frequency
        }
        t.len[keys[0] & 511] = 1;
        t.len[keys[1] & 511] = 1;
        return;
    }
    std::sort(keys, keys + m);

    // Huffman code lengths in place over the weights sorted in ascending
    // order (Moffat and Katajainen): first the internal nodes with parent
    // links, then their depths, then the depths of the leaves.
    uint32_t a[2 * L_CODES];
    for (unsigned i = 0; i < m; i++) a[i] = keys[i] >> 9;
    {
        unsigned leaf = 0, node = 0;
        for (unsigned next = 0; next < m - 1; next++) {
            for (int child = 0; child < 2; child++) {
                uint32_t w;
                if (leaf >= m || (node < next && a[node] < a[leaf])) {
                    w = a[node];
                    a[node++] = next;
                } else {
                    w = a[leaf++];
                }
                a[next] = child == 0 ? w : a[next] + w;
            }
        }
        a[m - 2] = 0;
        for (int i = static_cast<int>(m) - 3; i >= 0; i--) a[i] = a[a[i]] + 1;
        int avail = 1, used = 0, depth = 0;
        int root = static_cast<int>(m) - 2;
        int next = static_cast<int>(m) - 1;
        while (avail > 0) {
            while (root >= 0 && static_cast<int>(a[root]) == depth) {
                used++;
                root--;
            }
            while (avail > used) {
                a[next--] = static_cast<uint32_t>(depth);
                avail--;
            }
            avail = 2 * used;
            depth++;
            used = 0;
        }
    }

    // Count the lengths, clamping to the limit, then restore the Kraft
    // equality: each step turns a leaf above the limit into an internal node
    // whose children are itself and one leaf from the deepest level.
    unsigned count[2 * L_CODES + 1] = {};
    for (unsigned i = 0; i < m; i++) count[std::min<unsigned>(a[i], limit)]++;
    uint64_t kraft = 0;
    for (unsigned l = 1; l <= limit; l++) kraft += static_cast<uint64_t>(count[l]) << (limit - l);
    while (kraft > (uint64_t{1} << limit)) {
        unsigned l = limit - 1;
        while (count[l] == 0) l--;
        count[l]--;
        count[l + 1] += 2;
        count[limit]--;
        kraft--;
    }
    // Longest codes to the rarest symbols.
    unsigned i = 0;
    for (unsigned l = limit; l >= 1; l--)
        for (unsigned k = 0; k < count[l]; k++) t.len[keys[i++] & 511] = static_cast<uint8_t>(l);
}

// Canonical codes from lengths, bit-reversed for sending.
void gen_codes(const uint8_t* len, uint16_t* code, unsigned n) {
    unsigned bl_count[DEFLATE_MAX_BITS + 1] = {};
    for (unsigned s = 0; s < n; s++) bl_count[len[s]]++;
    bl_count[0] = 0;
    unsigned next[DEFLATE_MAX_BITS + 2] = {};
    unsigned c = 0;
    for (unsigned bits = 1; bits <= DEFLATE_MAX_BITS; bits++) {
        c = (c + bl_count[bits - 1]) << 1;
        next[bits] = c;
    }
    for (unsigned s = 0; s < n; s++)
        if (len[s] != 0) code[s] = static_cast<uint16_t>(reverse_bits(next[len[s]]++, len[s]));
}

void init_static_trees() {
    if (static_ready) return;
    for (unsigned s = 0; s < L_CODES + 2; s++) static_llen[s] = static_cast<uint8_t>(fixed_litlen_length(s));
    gen_codes(static_llen, static_lcode, L_CODES + 2);
    for (unsigned s = 0; s < D_CODES; s++) static_dlen[s] = FIXED_DIST_LENGTH;
    gen_codes(static_dlen, static_dcode, D_CODES);
    static_ready = true;
}

// Highest symbol with a code, plus one.
unsigned used_codes(const uint8_t* len, unsigned n) {
    while (n > 0 && len[n - 1] == 0) n--;
    return n;
}

// The run-length form of a sequence of code lengths, as sent in a dynamic
// block header: runs of a repeated length as 16 (3-6 more), runs of zeros as
// 17 (3-10) or 18 (11-138).
struct rle_item {
    uint8_t symbol;
    uint8_t extra;
};

unsigned rle_lengths(const uint8_t* len, unsigned n, rle_item* out) {
    unsigned k = 0;
    int prevlen = -1;
    unsigned i = 0;
    while (i < n) {
        unsigned cur = len[i];
        unsigned run = 1;
        unsigned max_run = cur == 0 ? 138 : 7;
        while (i + run < n && len[i + run] == cur && run < max_run) run++;
        i += run;
        if (cur != 0) {
            if (static_cast<int>(cur) != prevlen) {
                out[k++] = {static_cast<uint8_t>(cur), 0};
                run--;
            }
            while (run >= 3) {
                unsigned r = std::min(run, 6u);
                out[k++] = {REP_3_6, static_cast<uint8_t>(r - 3)};
                run -= r;
            }
            while (run > 0) {
                out[k++] = {static_cast<uint8_t>(cur), 0};
                run--;
            }
        } else if (run < 3) {
            while (run-- > 0) out[k++] = {0, 0};
        } else if (run <= 10) {
            out[k++] = {REPZ_3_10, static_cast<uint8_t>(run - 3)};
        } else {
            out[k++] = {REPZ_11_138, static_cast<uint8_t>(run - 11)};
        }
        prevlen = static_cast<int>(cur);
    }
    return k;
}

constexpr unsigned rle_extra_bits(unsigned symbol) {
    return symbol == REP_3_6 ? 2 : symbol == REPZ_3_10 ? 3 : symbol == REPZ_11_138 ? 7 : 0;
}

// The costs of one block in bits, from its frequencies, and what sending it
// needs. Building the trees leaves the frequencies as they were.
struct block_plan {
    unsigned lcodes;
    unsigned dcodes;
    unsigned blcodes;
    rle_item rle[L_CODES + D_CODES];
    unsigned rle_count;
    uint64_t dyn_bits;
    uint64_t static_bits;
};

block_plan plan;

void plan_block() {
    build_lengths(S.ltree, L_CODES, DEFLATE_MAX_BITS);
    build_lengths(S.dtree, D_CODES, DEFLATE_MAX_BITS);
    plan.lcodes = used_codes(S.ltree.len, L_CODES);
    plan.dcodes = used_codes(S.dtree.len, D_CODES);

    uint64_t data_bits = 0, static_bits = 0;
    for (unsigned s = 0; s < L_CODES; s++) {
        uint32_t f = S.ltree.freq[s];
        if (f == 0) continue;
        unsigned extra = s > END_BLOCK ? LENGTH_EXTRA[s - 257] : 0;
        data_bits += static_cast<uint64_t>(f) * (S.ltree.len[s] + extra);
        static_bits += static_cast<uint64_t>(f) * (static_llen[s] + extra);
    }
    for (unsigned s = 0; s < D_CODES; s++) {
        uint32_t f = S.dtree.freq[s];
        if (f == 0) continue;
        data_bits += static_cast<uint64_t>(f) * (S.dtree.len[s] + DIST_EXTRA[s]);
        static_bits += static_cast<uint64_t>(f) * (static_dlen[s] + DIST_EXTRA[s]);
    }

    // The lengths of both codes, run-length coded, and the code for that.
    plan.rle_count = rle_lengths(S.ltree.len, plan.lcodes, plan.rle);
    plan.rle_count += rle_lengths(S.dtree.len, plan.dcodes, plan.rle + plan.rle_count);
    for (unsigned s = 0; s < BL_CODES; s++) S.bltree.freq[s] = 0;
    for (unsigned i = 0; i < plan.rle_count; i++) S.bltree.freq[plan.rle[i].symbol]++;
    build_lengths(S.bltree, BL_CODES, DEFLATE_MAX_CODE_LENGTH_BITS);
    unsigned blcodes = BL_CODES;
    while (blcodes > 4 && S.bltree.len[CODE_LENGTH_ORDER[blcodes - 1]] == 0) blcodes--;
    plan.blcodes = blcodes;
    uint64_t tree_bits = 5 + 5 + 4 + 3 * static_cast<uint64_t>(blcodes);
    for (unsigned s = 0; s < BL_CODES; s++)
        tree_bits += static_cast<uint64_t>(S.bltree.freq[s]) * (S.bltree.len[s] + rle_extra_bits(s));

    plan.dyn_bits = data_bits + tree_bits;
    plan.static_bits = static_bits;
}

// ---------------------------------------------------------------- blocks

void init_block() {
    std::memset(S.ltree.freq, 0, sizeof S.ltree.freq);
    std::memset(S.dtree.freq, 0, sizeof S.dtree.freq);
    S.ltree.freq[END_BLOCK] = 1;
    std::memset(S.flag_buf, 0, sizeof S.flag_buf);
    S.last_lit = 0;
    S.last_dist = 0;
    S.matched_bytes = 0;
}

// Sends the block's symbols with the given codes, and the end-of-block code.
void compress_block(const uint16_t* lcode, const uint8_t* llen, const uint16_t* dcode, const uint8_t* dlen) {
    // Each length (minus 3) with its extra bits, as one bit string.
    uint32_t lbits[256];
    uint8_t lnum[256];
    for (unsigned lc = 0; lc < 256; lc++) {
        unsigned code = CODES.length_code[lc];
        unsigned s = 257 + code;
        lbits[lc] = lcode[s] | ((lc - (LENGTH_BASE[code] - 3u)) << llen[s]);
        lnum[lc] = static_cast<uint8_t>(llen[s] + LENGTH_EXTRA[code]);
    }

    uint64_t bitbuf = S.bitbuf;
    unsigned bitcnt = S.bitcnt;
    unsigned char* out = S.outbuf + S.outpos;
    unsigned char* const out_limit = S.outbuf + OUTBUF_SIZE - OUTBUF_SPARE;
    unsigned di = 0;
    const unsigned n = S.last_lit;
    for (unsigned i = 0; i < n; i++) {
        unsigned lc = S.l_buf[i];
        if (S.flag_buf[i >> 3] & (1u << (i & 7))) {
            bitbuf |= static_cast<uint64_t>(lbits[lc]) << bitcnt;
            bitcnt += lnum[lc];
            unsigned dist = S.d_buf[di++];
            unsigned code = d_code(dist);
            uint64_t bits = dcode[code] | (static_cast<uint64_t>(dist - (DIST_BASE[code] - 1u)) << dlen[code]);
            bitbuf |= bits << bitcnt;
            bitcnt += dlen[code] + DIST_EXTRA[code];
        } else {
            bitbuf |= static_cast<uint64_t>(lcode[lc]) << bitcnt;
            bitcnt += llen[lc];
        }
        // At most 7 + 20 + 28 bits are pending here.
        put_le64(out, bitbuf);
        out += bitcnt >> 3;
        bitbuf >>= bitcnt & ~7u;
        bitcnt &= 7;
        if (out >= out_limit) {
            S.outpos = static_cast<unsigned>(out - S.outbuf);
            flush_outbuf();
            out = S.outbuf;
        }
    }
    S.outpos = static_cast<unsigned>(out - S.outbuf);
    S.bitbuf = bitbuf;
    S.bitcnt = bitcnt;
    put_bits(lcode[END_BLOCK], llen[END_BLOCK]);
}

void send_stored(const unsigned char* buf, unsigned len, bool eof) {
    put_bits((STORED_BLOCK << 1) + (eof ? 1 : 0), 3);
    bi_windup();
    unsigned char header[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                               static_cast<unsigned char>(~len), static_cast<unsigned char>(~len >> 8)};
    put_bytes(header, sizeof header);
    put_bytes(buf, len);
    if (S.out_file != nullptr) {
        flush_outbuf();
        if (std::ferror(S.out_file)) io_failure();
    }
}

void send_dynamic_header() {
    gen_codes(S.bltree.len, S.bltree.code, BL_CODES);
    put_bits(plan.lcodes - 257, 5);
    put_bits(plan.dcodes - 1, 5);
    put_bits(plan.blcodes - 4, 4);
    for (unsigned i = 0; i < plan.blcodes; i++) put_bits(S.bltree.len[CODE_LENGTH_ORDER[i]], 3);
    for (unsigned i = 0; i < plan.rle_count; i++) {
        unsigned s = plan.rle[i].symbol;
        put_bits(S.bltree.code[s], S.bltree.len[s]);
        if (unsigned x = rle_extra_bits(s)) put_bits(plan.rle[i].extra, x);
    }
}

// Which form the planned block takes: stored when its bytes are at hand and
// cost no more than the cheaper coded form, else fixed codes when they cost
// no more than dynamic ones.
unsigned choose_form(unsigned long stored_len, bool have_bytes) {
    unsigned long opt_lenb = static_cast<unsigned long>((plan.dyn_bits + 3 + 7) >> 3);
    unsigned long static_lenb = static_cast<unsigned long>((plan.static_bits + 3 + 7) >> 3);
    if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
    if (have_bytes && stored_len + 4 <= opt_lenb) return STORED_BLOCK;
    return static_lenb == opt_lenb ? STATIC_TREES : DYN_TREES;
}

// Sends the block that covers the input from block_start up to `end`.
void flush_block(unsigned end, bool eof) {
    plan_block();
    unsigned long stored_len = static_cast<unsigned long>(static_cast<long>(end) - S.block_start);
    bool have_bytes = S.block_start >= 0;
    switch (choose_form(stored_len, have_bytes)) {
        case STORED_BLOCK:
            send_stored(S.window + S.block_start, static_cast<unsigned>(stored_len), eof);
            break;
        case STATIC_TREES:
            put_bits((STATIC_TREES << 1) + (eof ? 1 : 0), 3);
            compress_block(static_lcode, static_llen, static_dcode, static_dlen);
            break;
        default:
            put_bits((DYN_TREES << 1) + (eof ? 1 : 0), 3);
            gen_codes(S.ltree.len, S.ltree.code, L_CODES);
            gen_codes(S.dtree.len, S.dtree.code, D_CODES);
            send_dynamic_header();
            compress_block(S.ltree.code, S.ltree.len, S.dtree.code, S.dtree.len);
            break;
    }
    init_block();
    S.block_start = end;
    if (eof) bi_windup();
}

// True when the block should end after the symbol just recorded, whose
// input ends at window position `end`.
inline bool end_of_block_due(unsigned end) {
    if ((S.last_lit & 0xfff) == 0) {
        // Every 4096 symbols: end the block early when under half of its symbols
        // are matches and a rough estimate of its coded size (8 bits a symbol,
        // plus the distances) is under half of the input it covers.
        unsigned long out_length = static_cast<unsigned long>(S.last_lit) * 8;
        unsigned long in_length = static_cast<unsigned long>(static_cast<long>(end) - S.block_start);
        for (unsigned dcode = 0; dcode < D_CODES; dcode++)
            out_length += static_cast<unsigned long>(S.dtree.freq[dcode]) * (5 + DIST_EXTRA[dcode]);
        out_length >>= 3;
        if (S.last_dist < S.last_lit / 2 && out_length < in_length / 2) return true;
    }
    return S.last_lit == LIT_BUFSIZE - 1 || S.last_dist == DIST_BUFSIZE;
}

// Record a literal or a match in the block; true when the block should end.
// Both are called with strstart one past the symbol's first byte.
inline bool tally_literal(unsigned c) {
    S.l_buf[S.last_lit++] = static_cast<unsigned char>(c);
    S.ltree.freq[c]++;
    return end_of_block_due(S.strstart);
}

inline bool tally_match(unsigned dist, unsigned len) {
    unsigned lc = len - MIN_MATCH;
    S.l_buf[S.last_lit] = static_cast<unsigned char>(lc);
    S.flag_buf[S.last_lit >> 3] |= static_cast<unsigned char>(1u << (S.last_lit & 7));
    S.last_lit++;
    S.d_buf[S.last_dist++] = static_cast<uint16_t>(dist - 1);
    S.ltree.freq[257 + CODES.length_code[lc]]++;
    S.dtree.freq[d_code(dist - 1)]++;
    S.matched_bytes += len;
    return end_of_block_due(S.strstart - 1 + len);
}

// ---------------------------------------------------------------- matcher

inline void update_hash(unsigned c) { S.ins_h = ((S.ins_h << HASH_SHIFT) ^ c) & HASH_MASK; }

// Enters the string at `pos` into its hash chain; returns the former head.
inline unsigned insert_string(unsigned pos) {
    update_hash(S.window[pos + MIN_MATCH - 1]);
    unsigned head = S.head[S.ins_h];
    S.prev[pos & WMASK] = static_cast<uint16_t>(head);
    S.head[S.ins_h] = static_cast<uint16_t>(pos);
    return head;
}

// Length of the common prefix of a and b, at most `max` (a multiple of 8).
inline unsigned common_length(const unsigned char* a, const unsigned char* b, unsigned max) {
    unsigned n = 0;
    while (n < max) {
        uint64_t x = load64(a + n) ^ load64(b + n);
        if (x != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return n + (static_cast<unsigned>(__builtin_ctzll(x)) >> 3);
            else
                return n + (static_cast<unsigned>(__builtin_clzll(x)) >> 3);
        }
        n += 8;
    }
    return max;
}

// Follows the hash chain from `cur_match` for the longest match at strstart
// that is longer than `prev_length`; sets match_start to it and returns its
// length (prev_length when none is longer). A candidate is looked at in full
// only when the two bytes that would make it longer and its first two bytes
// agree.
unsigned longest_match(unsigned cur_match, unsigned prev_length) {
    unsigned chain_length = CHAIN_LENGTH;
    const unsigned char* const window = S.window;
    const unsigned char* const scan = window + S.strstart;
    unsigned best_len = prev_length;
    const unsigned limit = S.strstart > MAX_DIST ? S.strstart - MAX_DIST : 0;
    if (prev_length >= GOOD_LENGTH) chain_length >>= 2;

    const uint16_t scan_start = load16(scan);
    uint16_t scan_end = load16(scan + best_len - 1);
    const uint16_t* const prev = S.prev;
    do {
        const unsigned char* match = window + cur_match;
        if (load16(match + best_len - 1) != scan_end || load16(match) != scan_start) continue;
        unsigned len = 2 + common_length(scan + 2, match + 2, MAX_MATCH - 2);
        if (len > best_len) {
            S.match_start = cur_match;
            best_len = len;
            if (len >= NICE_LENGTH) break;
            scan_end = load16(scan + best_len - 1);
        }
    } while ((cur_match = prev[cur_match & WMASK]) > limit && --chain_length != 0);
    return best_len;
}

// Moves the upper half of the window down, with every position in it.
void slide_window() {
    std::memcpy(S.window, S.window + WSIZE, WSIZE);
    S.match_start -= WSIZE;
    S.strstart -= WSIZE;
    S.block_start -= static_cast<long>(WSIZE);
    for (unsigned i = 0; i < HASH_SIZE; i++) {
        unsigned m = S.head[i];
        S.head[i] = static_cast<uint16_t>(m >= WSIZE ? m - WSIZE : 0);
    }
    for (unsigned i = 0; i < WSIZE; i++) {
        unsigned m = S.prev[i];
        S.prev[i] = static_cast<uint16_t>(m >= WSIZE ? m - WSIZE : 0);
    }
}

// A block whose first bytes are about to leave the window can no longer be
// sent stored. When it has hardly any matches, check now whether stored is
// its cheapest form, and if so end it here (before the pending literal, if
// any), so that incompressible data goes out stored and does not grow.
void end_incompressible_block(bool pending_literal) {
    if (S.block_start < 0 || S.block_start >= static_cast<long>(WSIZE)) return;
    unsigned end = S.strstart - (pending_literal ? 1 : 0);
    unsigned long stored_len = static_cast<unsigned long>(static_cast<long>(end) - S.block_start);
    if (S.last_lit == 0 || static_cast<unsigned long>(S.matched_bytes) * 8 >= stored_len) return;
    plan_block();
    if (choose_form(stored_len, true) != STORED_BLOCK) return;
    send_stored(S.window + S.block_start, static_cast<unsigned>(stored_len), false);
    init_block();
    S.block_start = end;
}

// Reads more input while room is left, sliding the window first when the
// free space above the look-ahead is down to one byte.
void fill_window(bool pending_literal) {
    unsigned more = WINDOW_SIZE - S.lookahead - S.strstart;
    if (more <= 1) {
        end_incompressible_block(pending_literal);
        slide_window();
        more += WSIZE;
    }
    std::size_t n = read_buf(S.window + S.strstart + S.lookahead, more);
    if (n == 0)
        S.eofile = true;
    else
        S.lookahead += static_cast<unsigned>(n);
}

// Lazy matching: a match found at one position is sent only when the next
// position does not start a longer one; otherwise a literal goes out and the
// longer match is held in its place.
void deflate_lazy() {
    unsigned match_length = MIN_MATCH - 1;
    bool match_available = false;
    while (S.lookahead != 0) {
        unsigned hash_head = insert_string(S.strstart);
        unsigned prev_length = match_length;
        unsigned prev_match = S.match_start;
        match_length = MIN_MATCH - 1;

        if (hash_head != 0 && prev_length < LAZY_LIMIT && S.strstart - hash_head <= MAX_DIST) {
            match_length = longest_match(hash_head, prev_length);
            if (match_length > S.lookahead) match_length = S.lookahead;
            if (match_length == MIN_MATCH && S.strstart - S.match_start > TOO_FAR) match_length--;
        }

        if (prev_length >= MIN_MATCH && match_length <= prev_length) {
            bool flush = tally_match(S.strstart - 1 - prev_match, prev_length);
            // The match started at the previous position; its strings from the
            // current one on enter the chains.
            S.lookahead -= prev_length - 1;
            unsigned n = prev_length - 2;
            do {
                S.strstart++;
                insert_string(S.strstart);
            } while (--n != 0);
            match_available = false;
            match_length = MIN_MATCH - 1;
            S.strstart++;
            if (flush) flush_block(S.strstart, false);
        } else if (match_available) {
            if (tally_literal(S.window[S.strstart - 1])) flush_block(S.strstart, false);
            S.strstart++;
            S.lookahead--;
        } else {
            match_available = true;
            S.strstart++;
            S.lookahead--;
        }
        while (S.lookahead < MIN_LOOKAHEAD && !S.eofile) fill_window(match_available);
    }
    if (match_available) (void)tally_literal(S.window[S.strstart - 1]);
    flush_block(S.strstart, true);
}

// Runs one compression from the source to the sink set up in S.
void run() {
    init_static_trees();
    std::memset(S.head, 0, sizeof S.head);
    std::memset(S.prev, 0, sizeof S.prev);
    std::memset(S.window, 0, sizeof S.window);
    S.outpos = 0;
    S.bitbuf = 0;
    S.bitcnt = 0;
    S.strstart = 0;
    S.block_start = 0;
    S.match_start = 0;
    S.ins_h = 0;
    init_block();

    S.lookahead = static_cast<unsigned>(read_buf(S.window, WINDOW_SIZE));
    if (S.lookahead != 0) {
        S.eofile = false;
        while (S.lookahead < MIN_LOOKAHEAD && !S.eofile) fill_window(false);
        update_hash(S.window[0]);
        update_hash(S.window[1]);
        deflate_lazy();
    }
    flush_outbuf();

    wipe(S.window, sizeof S.window);
    wipe(S.l_buf, sizeof S.l_buf);
}

}  // namespace

int compress_to_stream(std::FILE* input, std::FILE* output) {
    // A stream that cannot seek (a pipe) is read from where it stands.
    (void)std::fseek(input, 0, SEEK_SET);
    S.in_file = input;
    S.in_mem = nullptr;
    S.in_left = 0;
    S.out_file = output;
    S.out_mem = nullptr;
    S.io_failed = false;
    progress_meter meter(progress_task::compressing, input);
    read_meter = &meter;
    run();
    read_meter = nullptr;
    if (std::fflush(output) != 0 || std::ferror(output)) io_failure();
    S.in_file = nullptr;
    S.out_file = nullptr;
    return S.io_failed ? DEFLATE_IO_FAILED : 0;
}

long deflate_memory(const unsigned char* data, std::size_t size, unsigned char* out, std::size_t capacity) {
    S.in_file = nullptr;
    S.in_mem = data;
    S.in_left = size;
    S.out_file = nullptr;
    S.out_mem = out;
    S.out_cap = capacity;
    S.out_len = 0;
    S.out_overflow = false;
    run();
    S.in_mem = nullptr;
    S.out_mem = nullptr;
    return S.out_overflow ? DEFLATE_NO_ROOM : static_cast<long>(S.out_len);
}

std::size_t deflate_bound(std::size_t size) {
    // Fixed codes, never exceeded by the form chosen, spend at most 31 bits on
    // 3 bytes; every block but the last covers at least 4096 bytes.
    return size + size / 3 + 5 * (size / 4096 + 2) + 16;
}

}  // namespace vek
