#include "compress/inflate.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compress/codes.h"
#include "platform/wipe.h"
#include "support/byteorder.h"
#include "support/translate.h"

namespace vek {
namespace {

// Input: read in pieces of IN_SIZE bytes. When fewer than 8 unread bytes are
// left, they move to the front of the buffer together with the IN_KEEP bytes
// before them (the bit buffer may hand those back), and a piece is appended.
constexpr unsigned IN_SIZE = 16384;
constexpr unsigned IN_KEEP = 8;
constexpr unsigned IN_ROOM = IN_KEEP + 16 + IN_SIZE;

// Output: HIST bytes of history, then CHUNK bytes of new output. When the new
// output reaches CHUNK bytes it is written, and its last HIST bytes move down
// to become the history. A match may run OUT_SLACK bytes past the chunk (its
// length, and whole-word copies overshooting its end).
constexpr unsigned HIST = INFLATE_WINDOW;
constexpr unsigned CHUNK = INFLATE_WINDOW;
constexpr unsigned OUT_SLACK = DEFLATE_MAX_MATCH + 32;

// Decoding tables: a first-level table indexed by the next ROOT bits of the
// input, whose entries either decode a symbol or point to a second-level
// table for the longer codes of one prefix. The sizes bound the tables of
// every complete code: a second-level table of 2^k entries needs at least
// k + 1 symbols, so 286 symbols fill at most 286 * 32 / 6 < 1536 entries with
// ROOT 10, and 30 symbols at most 30 * 128 / 8 < 512 with ROOT 8.
constexpr unsigned LIT_ROOT = 10;
constexpr unsigned DIST_ROOT = 8;
constexpr unsigned CL_ROOT = DEFLATE_MAX_CODE_LENGTH_BITS;
constexpr unsigned LIT_TABLE_SIZE = (1u << LIT_ROOT) + 1536;
constexpr unsigned DIST_TABLE_SIZE = (1u << DIST_ROOT) + 512;
constexpr unsigned CL_TABLE_SIZE = 1u << CL_ROOT;
constexpr uint64_t LIT_MASK = (1u << LIT_ROOT) - 1;
constexpr uint64_t DIST_MASK = (1u << DIST_ROOT) - 1;
constexpr uint64_t CL_MASK = (1u << CL_ROOT) - 1;

// A table entry: bits 0-7 the number of bits to drop (the code's length, or
// ROOT for a pointer), bits 8-11 the number of extra bits (the pointed-to
// table's index bits for a pointer), bits 12-15 the kind, bits 16-31 the value
// (a literal, a length or distance base, a code-length symbol, or the offset
// of the second-level table).
constexpr uint32_t F_LITERAL = 1u << 12;
constexpr uint32_t F_SUBTABLE = 1u << 13;
constexpr uint32_t F_END = 1u << 14;
constexpr uint32_t F_INVALID = 1u << 15;

// Distance symbols from 26 on reach beyond the 8192-byte history.
constexpr unsigned DIST_SYMBOLS_IN_WINDOW = 26;
static_assert(DIST_BASE[DIST_SYMBOLS_IN_WINDOW - 1] + (1u << DIST_EXTRA[DIST_SYMBOLS_IN_WINDOW - 1]) - 1 == HIST);

enum class table_kind { litlen, dist, codelen };

constexpr int OUTPUT_FAILED = -100;  // internal: the sink overflowed or could not be written

struct inflate_state {
    unsigned char in[IN_ROOM];
    unsigned char out[HIST + CHUNK + OUT_SLACK];
    uint32_t lit[LIT_TABLE_SIZE];
    uint32_t dist[DIST_TABLE_SIZE];
    uint32_t cl[CL_TABLE_SIZE];
    uint8_t lens[DEFLATE_LITLEN_CODES + DEFLATE_DIST_CODES];

    const unsigned char* ip;
    const unsigned char* iend;
    std::FILE* in_file;
    bool in_eof;
    unsigned pad;  // zero bytes given to the bit buffer past the end of input
    uint64_t bitbuf;
    unsigned bitcnt;

    unsigned char* op;
    unsigned char* flushed;     // first byte of output not yet written
    unsigned char* hist_start;  // first byte a distance may reach
    std::FILE* out_file;
    unsigned char* out_mem;
    std::size_t out_cap;
    std::size_t out_len;
    bool write_failed;  // a write to out_file failed; decoding stopped there
};

inline unsigned reverse_bits(unsigned code, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; i++) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// ---------------------------------------------------------------- tables

uint32_t make_entry(table_kind kind, unsigned symbol, unsigned bits) {
    switch (kind) {
        case table_kind::litlen:
            if (symbol < 256) return F_LITERAL | (symbol << 16) | bits;
            if (symbol == DEFLATE_END_OF_BLOCK) return F_END | bits;
            if (symbol < DEFLATE_LITLEN_CODES)
                return (static_cast<uint32_t>(LENGTH_BASE[symbol - 257]) << 16) |
                       (static_cast<uint32_t>(LENGTH_EXTRA[symbol - 257]) << 8) | bits;
            return F_INVALID | bits;
        case table_kind::dist:
            if (symbol < DIST_SYMBOLS_IN_WINDOW)
                return (static_cast<uint32_t>(DIST_BASE[symbol]) << 16) |
                       (static_cast<uint32_t>(DIST_EXTRA[symbol]) << 8) | bits;
            return F_INVALID | bits;
        case table_kind::codelen:
            break;
    }
    return (symbol << 16) | bits;
}

// Builds the decoding table of the code with `n` lengths at `lens`. Returns
// 0, INFLATE_BAD_CODE when the code is over-subscribed, INFLATE_BAD_DATA when
// it is incomplete (except, with `allow_sparse`, no code at all or a single
// one-bit code: their unused entries decode as invalid), or
// INFLATE_NO_TABLE_MEMORY when the table would not fit in `capacity` entries.
int build_table(const uint8_t* lens, unsigned n, table_kind kind, uint32_t* table, unsigned root, unsigned capacity,
                bool allow_sparse) {
    unsigned count[DEFLATE_MAX_BITS + 1] = {};
    for (unsigned s = 0; s < n; s++) count[lens[s]]++;
    count[0] = 0;
    int left = 1;
    unsigned total = 0;
    unsigned max_len = 0;
    for (unsigned len = 1; len <= DEFLATE_MAX_BITS; len++) {
        left = 2 * left - static_cast<int>(count[len]);
        if (left < 0) return INFLATE_BAD_CODE;
        total += count[len];
        if (count[len] != 0) max_len = len;
    }
    if (left > 0 && !(allow_sparse && (total == 0 || (total == 1 && count[1] == 1)))) return INFLATE_BAD_DATA;

    const unsigned root_size = 1u << root;
    for (unsigned i = 0; i < root_size; i++) table[i] = F_INVALID;
    if (total == 0) return 0;

    // Symbols in canonical order: by length, then by value.
    uint16_t sorted[DEFLATE_LITLEN_CODES + 2];
    unsigned offs[DEFLATE_MAX_BITS + 2] = {};
    for (unsigned len = 1; len < DEFLATE_MAX_BITS; len++) offs[len + 1] = offs[len] + count[len];
    for (unsigned s = 0; s < n; s++)
        if (lens[s] != 0) sorted[offs[lens[s]]++] = static_cast<uint16_t>(s);

    unsigned remaining[DEFLATE_MAX_BITS + 1];
    std::memcpy(remaining, count, sizeof remaining);
    unsigned next_free = root_size;
    unsigned cur_prefix = ~0u;
    unsigned sub_base = 0;
    unsigned sub_bits = 0;
    unsigned code = 0;
    unsigned idx = 0;
    for (unsigned len = 1; len <= max_len; len++, code <<= 1) {
        for (unsigned k = 0; k < count[len]; k++, code++) {
            unsigned symbol = sorted[idx++];
            unsigned rev = reverse_bits(code, len);
            if (len <= root) {
                uint32_t e = make_entry(kind, symbol, len);
                for (unsigned i = rev; i < root_size; i += 1u << len) table[i] = e;
            } else {
                unsigned prefix = rev & (root_size - 1);
                if (prefix != cur_prefix) {
                    // The codes under this prefix follow one another from here; the
                    // second-level table must reach the deepest of them.
                    sub_bits = len - root;
                    int avail = 1 << sub_bits;
                    while (sub_bits + root < max_len) {
                        avail -= static_cast<int>(remaining[sub_bits + root]);
                        if (avail <= 0) break;
                        sub_bits++;
                        avail <<= 1;
                    }
                    if (next_free + (1u << sub_bits) > capacity) return INFLATE_NO_TABLE_MEMORY;
                    cur_prefix = prefix;
                    sub_base = next_free;
                    next_free += 1u << sub_bits;
                    table[prefix] = F_SUBTABLE | (sub_bits << 8) | (sub_base << 16) | root;
                }
                uint32_t e = make_entry(kind, symbol, len - root);
                for (unsigned i = rev >> root; i < (1u << sub_bits); i += 1u << (len - root)) table[sub_base + i] = e;
            }
            remaining[len]--;
        }
    }
    return 0;
}

struct fixed_tables {
    uint32_t lit[LIT_TABLE_SIZE];
    uint32_t dist[DIST_TABLE_SIZE];
    bool ready;
};
fixed_tables fixed;

void build_fixed_tables() {
    if (fixed.ready) return;
    uint8_t lens[288];
    for (unsigned s = 0; s < 288; s++) lens[s] = static_cast<uint8_t>(fixed_litlen_length(s));
    (void)build_table(lens, 288, table_kind::litlen, fixed.lit, LIT_ROOT, LIT_TABLE_SIZE, false);
    for (unsigned s = 0; s < 32; s++) lens[s] = FIXED_DIST_LENGTH;
    (void)build_table(lens, 32, table_kind::dist, fixed.dist, DIST_ROOT, DIST_TABLE_SIZE, false);
    fixed.ready = true;
}

// ---------------------------------------------------------------- input

// Tops up the input buffer with one more piece; false at the end of input.
bool read_more(inflate_state& s) {
    if (s.in_file == nullptr || s.in_eof) return false;
    std::size_t keep = std::min<std::size_t>(IN_KEEP, static_cast<std::size_t>(s.ip - s.in));
    std::size_t left = static_cast<std::size_t>(s.iend - s.ip);
    std::memmove(s.in, s.ip - keep, keep + left);
    s.ip = s.in + keep;
    s.iend = s.ip + left;
    unsigned char* dest = s.in + keep + left;
    std::size_t n = std::fread(dest, 1, IN_SIZE, s.in_file);
    if (n == 0) {
        s.in_eof = true;
        return false;
    }
    s.iend = dest + n;
    return true;
}

// The bit buffer is filled from the least significant end. A fast refill
// loads eight bytes at once but counts only whole bytes that fit, so the bits
// above bitcnt are either zero or the start of the byte at ip.
inline void refill_fast(uint64_t& bitbuf, unsigned& bitcnt, const unsigned char*& ip) {
    bitbuf |= get_le64(ip) << bitcnt;
    ip += (63 - bitcnt) >> 3;
    bitcnt |= 56;
}

// Fills the bit buffer to more than 56 bits, reading more input as needed.
// Past the end of input it adds zero bytes, so that a complete stream whose
// last code sits in its last byte still decodes; false once any of those
// zero bits has been used, as the stream then ran past the end.
bool refill_slow(inflate_state& s) {
    while (s.bitcnt <= 56) {
        if (s.iend - s.ip >= 8) {
            refill_fast(s.bitbuf, s.bitcnt, s.ip);
            return true;
        }
        if (s.ip == s.iend && !read_more(s)) {
            if (s.pad * 8 > s.bitcnt) return false;
            s.pad++;
            s.bitcnt += 8;
            continue;
        }
        s.bitbuf |= static_cast<uint64_t>(*s.ip++) << s.bitcnt;
        s.bitcnt += 8;
    }
    return true;
}

inline bool need_bits(inflate_state& s, unsigned n) {
    if (s.bitcnt >= n) return true;
    if (s.iend - s.ip >= 8) {
        refill_fast(s.bitbuf, s.bitcnt, s.ip);
        return true;
    }
    return refill_slow(s);
}

inline unsigned take_bits(inflate_state& s, unsigned n) {
    unsigned v = static_cast<unsigned>(s.bitbuf & ((uint64_t{1} << n) - 1));
    s.bitbuf >>= n;
    s.bitcnt -= n;
    return v;
}

// True when bits past the end of input have been used.
inline bool ran_past_end(const inflate_state& s) { return s.pad * 8 > s.bitcnt; }

// ---------------------------------------------------------------- output

bool emit(inflate_state& s, const unsigned char* p, std::size_t n) {
    if (n == 0) return true;
    if (s.out_file != nullptr) return std::fwrite(p, 1, n, s.out_file) == n;
    if (s.out_cap - s.out_len < n) {
        std::memcpy(s.out_mem + s.out_len, p, s.out_cap - s.out_len);
        s.out_len = s.out_cap;
        return false;
    }
    std::memcpy(s.out_mem + s.out_len, p, n);
    s.out_len += n;
    return true;
}

// Writes the chunk of new output and keeps its last HIST bytes as history.
// False when the memory sink is full, or after "\nWrite error.\n" when a
// write to the stream failed (write_failed set).
bool flush_chunk(inflate_state& s) {
    if (!emit(s, s.flushed, static_cast<std::size_t>(s.op - s.flushed))) {
        if (s.out_file != nullptr) {
            std::fprintf(stderr, "\nWrite error.\n");
            s.write_failed = true;
        }
        return false;
    }
    std::memmove(s.out, s.op - HIST, HIST);
    s.op = s.out + HIST;
    s.flushed = s.op;
    s.hist_start = s.out;
    return true;
}

// ---------------------------------------------------------------- blocks

// Copies `len` bytes from `dist` bytes back; may write up to 15 bytes past
// the end of the copy.
inline unsigned char* copy_match(unsigned char* op, unsigned dist, unsigned len) {
    const unsigned char* src = op - dist;
    unsigned char* const end = op + len;
    if (dist >= 16) {
        do {
            std::memcpy(op, src, 16);
            op += 16;
            src += 16;
        } while (op < end);
    } else if (dist >= 8) {
        do {
            std::memcpy(op, src, 8);
            op += 8;
            src += 8;
        } while (op < end);
    } else if (dist == 1) {
        std::memset(op, *src, len);
    } else {
        // The bytes repeat with period `dist`, so copying from a multiple of it
        // that is 8 or more back gives the same bytes, a word at a time. The
        // first bytes go one by one until that much of the pattern exists.
        unsigned period = dist * ((8 + dist - 1) / dist);
        unsigned char* stop = op + std::min(len, period - dist);
        while (op < stop) *op++ = *src++;
        src = op - period;
        while (op < end) {
            std::memcpy(op, src, 8);
            op += 8;
            src += 8;
        }
    }
    return end;
}

// Decodes the symbols of one block with the given tables up to its
// end-of-block code.
int decode_symbols(inflate_state& s, const uint32_t* lit, const uint32_t* dist) {
    uint64_t bitbuf = s.bitbuf;
    unsigned bitcnt = s.bitcnt;
    const unsigned char* ip = s.ip;
    const unsigned char* iend = s.iend;
    unsigned char* op = s.op;
    unsigned char* hist_start = s.hist_start;
    unsigned char* const flush_point = s.out + HIST + CHUNK;

#define VEK_SAVE() (s.bitbuf = bitbuf, s.bitcnt = bitcnt, s.ip = ip, s.op = op)
#define VEK_LOAD() \
    (bitbuf = s.bitbuf, bitcnt = s.bitcnt, ip = s.ip, iend = s.iend, op = s.op, hist_start = s.hist_start)
#define VEK_REFILL()                                      \
    do {                                                  \
        if (iend - ip >= 8) [[likely]] {                  \
            refill_fast(bitbuf, bitcnt, ip);              \
        } else {                                          \
            VEK_SAVE();                                   \
            if (!refill_slow(s)) return INFLATE_BAD_DATA; \
            VEK_LOAD();                                   \
        }                                                 \
    } while (0)
#define VEK_DROP(n) (bitbuf >>= (n), bitcnt -= (n))
#define VEK_LOOKUP(e, table, mask)                                                                 \
    do {                                                                                           \
        e = table[bitbuf & (mask)];                                                                \
        if (e & F_SUBTABLE) {                                                                      \
            VEK_DROP(e & 0xFF);                                                                    \
            e = table[(e >> 16) + static_cast<unsigned>(bitbuf & ((1u << ((e >> 8) & 0xF)) - 1))]; \
        }                                                                                          \
    } while (0)

    for (;;) {
        if (op >= flush_point) {
            VEK_SAVE();
            if (!flush_chunk(s)) return OUTPUT_FAILED;
            VEK_LOAD();
        }
        // After a refill at least 57 bits are at hand: enough for a length code
        // with its extra bits (20) and a distance code with its extra bits (28),
        // or for two literals.
        VEK_REFILL();
        uint32_t e;
        VEK_LOOKUP(e, lit, LIT_MASK);
        if (e & F_LITERAL) {
            VEK_DROP(e & 0xFF);
            *op++ = static_cast<unsigned char>(e >> 16);
            VEK_LOOKUP(e, lit, LIT_MASK);
            if (e & F_LITERAL) {
                VEK_DROP(e & 0xFF);
                *op++ = static_cast<unsigned char>(e >> 16);
                continue;
            }
            VEK_REFILL();
        }
        if (e & (F_END | F_INVALID)) {
            if (e & F_INVALID) return INFLATE_BAD_DATA;
            VEK_DROP(e & 0xFF);
            break;
        }
        VEK_DROP(e & 0xFF);
        unsigned extra = (e >> 8) & 0xF;
        unsigned len = (e >> 16) + static_cast<unsigned>(bitbuf & ((1u << extra) - 1));
        VEK_DROP(extra);

        VEK_LOOKUP(e, dist, DIST_MASK);
        if (e & F_INVALID) return INFLATE_BAD_DATA;
        VEK_DROP(e & 0xFF);
        extra = (e >> 8) & 0xF;
        unsigned d = (e >> 16) + static_cast<unsigned>(bitbuf & ((1u << extra) - 1));
        VEK_DROP(extra);
        if (d > static_cast<std::size_t>(op - hist_start)) return INFLATE_BAD_DATA;
        op = copy_match(op, d, len);
    }
    VEK_SAVE();
    return 0;
#undef VEK_SAVE
#undef VEK_LOAD
#undef VEK_REFILL
#undef VEK_DROP
#undef VEK_LOOKUP
}

// Reads `n` whole bytes that follow the bit buffer's bytes.
bool get_bytes(inflate_state& s, unsigned char* dest, std::size_t n) {
    while (n > 0) {
        if (s.ip == s.iend && !read_more(s)) return false;
        std::size_t k = std::min(n, static_cast<std::size_t>(s.iend - s.ip));
        std::memcpy(dest, s.ip, k);
        s.ip += k;
        dest += k;
        n -= k;
    }
    return true;
}

int stored_block(inflate_state& s) {
    // To the byte boundary, then hand the whole bytes still in the bit buffer
    // back to the input.
    take_bits(s, s.bitcnt & 7);
    if (ran_past_end(s)) return INFLATE_BAD_DATA;
    s.ip -= s.bitcnt / 8 - s.pad;
    s.bitbuf = 0;
    s.bitcnt = 0;
    s.pad = 0;

    unsigned char header[4];
    if (!get_bytes(s, header, sizeof header)) return INFLATE_BAD_DATA;
    unsigned len = header[0] | (header[1] << 8);
    unsigned nlen = header[2] | (header[3] << 8);
    if (len + nlen != 0xFFFF) return INFLATE_BAD_DATA;

    unsigned char* const flush_point = s.out + HIST + CHUNK;
    while (len > 0) {
        if (s.op >= flush_point && !flush_chunk(s)) return OUTPUT_FAILED;
        if (s.ip == s.iend && !read_more(s)) return INFLATE_BAD_DATA;
        std::size_t k = std::min({static_cast<std::size_t>(len), static_cast<std::size_t>(s.iend - s.ip),
                                  static_cast<std::size_t>(flush_point - s.op)});
        std::memcpy(s.op, s.ip, k);
        s.op += k;
        s.ip += k;
        len -= static_cast<unsigned>(k);
    }
    return 0;
}

// Reads a dynamic block's code definitions and builds its tables.
int dynamic_tables(inflate_state& s) {
    if (!need_bits(s, 14)) return INFLATE_BAD_DATA;
    unsigned hlit = take_bits(s, 5) + 257;
    unsigned hdist = take_bits(s, 5) + 1;
    unsigned hclen = take_bits(s, 4) + 4;
    if (hlit > DEFLATE_LITLEN_CODES || hdist > DEFLATE_DIST_CODES) return INFLATE_BAD_DATA;

    uint8_t cl_lens[DEFLATE_CODE_LENGTH_CODES] = {};
    for (unsigned i = 0; i < hclen; i++) {
        if (!need_bits(s, 3)) return INFLATE_BAD_DATA;
        cl_lens[CODE_LENGTH_ORDER[i]] = static_cast<uint8_t>(take_bits(s, 3));
    }
    int r = build_table(cl_lens, DEFLATE_CODE_LENGTH_CODES, table_kind::codelen, s.cl, CL_ROOT, CL_TABLE_SIZE, false);
    if (r != 0) return r;

    const unsigned total = hlit + hdist;
    unsigned i = 0;
    while (i < total) {
        if (!need_bits(s, CL_ROOT + 7)) return INFLATE_BAD_DATA;
        uint32_t e = s.cl[s.bitbuf & CL_MASK];
        take_bits(s, e & 0xFF);
        unsigned symbol = e >> 16;
        if (symbol < 16) {
            s.lens[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        unsigned value = 0;
        unsigned repeat;
        if (symbol == 16) {
            if (i == 0) return INFLATE_BAD_DATA;
            value = s.lens[i - 1];
            repeat = 3 + take_bits(s, 2);
        } else if (symbol == 17) {
            repeat = 3 + take_bits(s, 3);
        } else {
            repeat = 11 + take_bits(s, 7);
        }
        if (i + repeat > total) return INFLATE_BAD_DATA;
        std::memset(s.lens + i, static_cast<int>(value), repeat);
        i += repeat;
    }
    if (s.lens[DEFLATE_END_OF_BLOCK] == 0) return INFLATE_BAD_DATA;

    r = build_table(s.lens, hlit, table_kind::litlen, s.lit, LIT_ROOT, LIT_TABLE_SIZE, true);
    if (r != 0) return r;
    return build_table(s.lens + hlit, hdist, table_kind::dist, s.dist, DIST_ROOT, DIST_TABLE_SIZE, true);
}

int inflate_blocks(inflate_state& s) {
    for (;;) {
        if (!need_bits(s, 3)) return INFLATE_BAD_DATA;
        unsigned last = take_bits(s, 1);
        unsigned type = take_bits(s, 2);
        int r;
        switch (type) {
            case 0:
                r = stored_block(s);
                break;
            case 1:
                build_fixed_tables();
                r = decode_symbols(s, fixed.lit, fixed.dist);
                break;
            case 2:
                r = dynamic_tables(s);
                if (r == 0) r = decode_symbols(s, s.lit, s.dist);
                break;
            default:
                return INFLATE_BAD_CODE;
        }
        if (r != 0) return r;
        if (last) break;
    }
    return ran_past_end(s) ? INFLATE_BAD_DATA : 0;
}

// Runs one decoding over the source and sink set up in `s`.
int run(inflate_state& s) {
    s.op = s.out + HIST;
    s.flushed = s.op;
    s.hist_start = s.op;
    s.bitbuf = 0;
    s.bitcnt = 0;
    s.pad = 0;
    if (s.ip == s.iend) {
        std::fputs(translate("\nERROR: unexpected end of compressed data input.\n"), stderr);
        return INFLATE_NO_DATA;
    }
    int r = inflate_blocks(s);
    if (r == OUTPUT_FAILED) return s.write_failed ? INFLATE_WRITE_FAILED : INFLATE_NO_DATA;
    if (r == INFLATE_NO_TABLE_MEMORY) std::fprintf(stderr, "\n*** inflate out of memory *** ");
    // The output decoded so far goes out whatever the result.
    if (!emit(s, s.flushed, static_cast<std::size_t>(s.op - s.flushed)) && r == 0) r = INFLATE_NO_DATA;
    return r;
}

inflate_state* new_state() {
    auto* s = static_cast<inflate_state*>(std::calloc(1, sizeof(inflate_state)));
    if (s == nullptr) std::fprintf(stderr, "error:  can't allocate unzip buffers\n");
    return s;
}

// The buffers held the plaintext: clear them before they go back.
void free_state(inflate_state* s) {
    wipe(s, sizeof *s);
    std::free(s);
}

}  // namespace

int expand_from_stream(std::FILE* input, std::FILE* output) {
    inflate_state* s = new_state();
    if (s == nullptr) return INFLATE_NO_BUFFERS;
    s->in_file = input;
    s->in_eof = false;
    s->ip = s->in;
    s->iend = s->in;
    (void)read_more(*s);
    s->out_file = output;
    s->write_failed = false;
    int r = run(*s);
    if (std::fflush(output) != 0 && r == 0) r = INFLATE_NO_DATA;
    free_state(s);
    return r;
}

int inflate_memory(const unsigned char* data, std::size_t size, unsigned char* out, std::size_t capacity,
                   std::size_t* out_len) {
    *out_len = 0;
    inflate_state* s = new_state();
    if (s == nullptr) return INFLATE_NO_BUFFERS;
    s->in_file = nullptr;
    s->in_eof = true;
    s->ip = data;
    s->iend = data + size;
    s->out_file = nullptr;
    s->write_failed = false;
    s->out_mem = out;
    s->out_cap = capacity;
    s->out_len = 0;
    int r = run(*s);
    *out_len = s->out_len;
    free_state(s);
    return r;
}

}  // namespace vek
