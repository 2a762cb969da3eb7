// Test helpers for the deflate and inflate tests: sample data, zlib as the
// reference coder, a small symbol-level decoder of our own that reports what
// a stream is made of, and a small bit writer for hand-made streams.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace compress_test {

using bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------- data

// English-like text from a fixed vocabulary with a skewed word choice.
inline bytes sample_text(std::size_t size, unsigned seed = 1) {
    static const char* const words[] = {
        "the",    "of",     "and",     "to",       "in",      "a",        "is",     "that",   "for",
        "it",     "as",     "was",     "with",     "be",      "by",       "on",     "not",    "he",
        "this",   "are",    "or",      "his",      "from",    "at",       "which",  "but",    "have",
        "an",     "had",    "they",    "you",      "were",    "their",    "one",    "all",    "we",
        "can",    "her",    "has",     "there",    "been",    "if",       "more",   "when",   "will",
        "would",  "who",    "so",      "no",       "key",     "message",  "signed", "public", "secret",
        "window", "stream", "deflate", "compress", "literal", "distance", "length", "block",  "header"};
    constexpr std::size_t n_words = sizeof words / sizeof words[0];
    std::mt19937 rng(seed);
    bytes out;
    // A pass adds at most 11 bytes (a word of 8, a comma, a full stop and a line end), so the
    // overshoot past size stays within the 16 spare bytes.
    out.reserve(size + 16);
    unsigned line = 0;
    while (out.size() < size) {
        // The draws are reduced with % because the standard fixes the output of mt19937 but not
        // that of its distributions. A seed thus gives the same text with each library.
        unsigned r = rng() % 1000;
        // Squaring skews the choice: r = 500 gives 250 * 63 / 1000 = 15, so half the draws fall on
        // the first 16 of the 63 words. The largest r, 999, gives 62, the last valid index.
        std::size_t w = (r * r / 1000) * n_words / 1000;  // favours the first words
        const char* word = words[w];
        for (const char* p = word; *p; p++) out.push_back(static_cast<unsigned char>(*p));
        line += 1;
        if (rng() % 13 == 0) out.push_back(',');
        // The counter holds words, not characters: a sentence has at least ten, and from then on
        // ends with a chance of one in four.
        if (line > 9 && rng() % 4 == 0) {
            out.push_back('.');
            out.push_back('\n');
            line = 0;
        } else {
            out.push_back(' ');
        }
    }
    out.resize(size);
    return out;
}

inline bytes random_bytes(std::size_t size, unsigned seed = 7) {
    std::mt19937_64 rng(seed);
    bytes out(size);
    // Each draw supplies eight bytes, lowest first by shifting, so the result does not depend on
    // the byte order of the host. For a size of 10 the second draw gives only two.
    for (std::size_t i = 0; i < size; i += 8) {
        uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < size; k++) out[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    return out;
}

// Long runs and a repeated phrase: material for matches of the longest length.
inline bytes repetitive(std::size_t size) {
    bytes out;
    out.reserve(size);
    // The phrase has 46 characters, so a full round is 40 * 46 = 1840 bytes of it followed by a
    // run of 3000 equal letters. The letter changes with each round.
    const std::string phrase = "All work and no play makes a dull compressor. ";
    unsigned k = 0;
    while (out.size() < size) {
        for (int rep = 0; rep < 40 && out.size() < size; rep++)
            for (char c : phrase) out.push_back(static_cast<unsigned char>(c));
        for (int i = 0; i < 3000 && out.size() < size; i++) out.push_back(static_cast<unsigned char>('A' + k % 26));
        k++;
    }
    // The size is tested once per phrase, not per character, so the loop can overshoot and is cut
    // back here.
    out.resize(size);
    return out;
}

// ---------------------------------------------------------------- zlib

// Raw inflate with zlib; true when the whole input is one complete stream.
inline bool zlib_inflate(const bytes& in, bytes& out) {
    // Zeroed fields make zlib use its own allocator and start with no input.
    z_stream z{};
    // Negative window bits select a raw stream without zlib header or trailer; 15 allows distances
    // up to 32768.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    out.clear();
    unsigned char buf[65536];
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int r;
    // Each pass offers an empty buffer and keeps what was filled. Truncated input ends the loop
    // too, because zlib returns Z_BUF_ERROR once it can make no progress.
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (r == Z_OK);
    // Bytes left over after the final block count as failure. On failure, out still holds what was
    // decoded up to then.
    bool ok = r == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return ok;
}

// The default of -13 writes a raw stream with a window of 8192 bytes. An empty result means
// failure, since even empty input deflates to at least one byte.
inline bytes zlib_deflate(const bytes& in, int level, int strategy = Z_DEFAULT_STRATEGY, int window_bits = -13) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy) != Z_OK) return {};
    // deflateBound makes room for the worst case, so a single call with Z_FINISH can complete the
    // stream.
    bytes out(deflateBound(&z, in.size()) + 16);
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int r = deflate(&z, Z_FINISH);
    out.resize(r == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

// ---------------------------------------------------------------- symbols

// What a deflate stream is made of, from a plain bit-at-a-time decoder that
// shares no code with the one under test.
struct stream_report {
    bool ok = false;
    std::string error;
    bytes data;
    // The type is recorded before the block is decoded and block_ends only after it succeeds, so a
    // stream that fails inside a block has one more type than ends.
    std::vector<int> block_types;
    std::vector<std::size_t> block_ends;  // bytes of data at the end of each block
    unsigned max_distance = 0;
    unsigned longest_matches = 0;  // matches of length 258
    unsigned far_length3 = 0;      // matches of length 3 more than 4096 back
    unsigned matches = 0;
    unsigned longest_code = 0;         // longest literal/length or distance code of a dynamic block
    unsigned longest_length_code = 0;  // longest code of a code-length code
};

// Use an object for one walk: the position is not reset. The input is held by reference and must
// outlive the walker. The block decoders write into the report through report_ and return false on
// bad or truncated data, which walk() turns into fail().
class symbol_walker {
  public:
    explicit symbol_walker(const bytes& in) : in_(in) {}

    stream_report walk() {
        stream_report rep;
        // The report is a local of this call, so report_ is valid only until walk() returns.
        report_ = &rep;
        bool last = false;
        while (!last) {
            if (!bits(1, last_bit)) return fail("truncated");
            last = last_bit != 0;
            unsigned type;
            if (!bits(2, type)) return fail("truncated");
            rep.block_types.push_back(static_cast<int>(type));
            bool ok = type == 0 ? stored() : type == 1 ? fixed() : type == 2 ? dynamic() : false;
            if (!ok) return fail(type == 3 ? "type 3" : "bad block");
            rep.block_ends.push_back(rep.data.size());
        }
        rep.ok = true;
        return rep;
    }

  private:
    // A canonical code in compact form: count[l] is the number of codes of length l, and symbol
    // lists the used symbols by length, then by value. 320 entries are enough for the largest
    // alphabet here, 288.
    struct huffman {
        unsigned short count[16];
        unsigned short symbol[320];
    };

    // The first bit read becomes the lowest bit of v. At the end of the input it returns false,
    // with v only partly filled.
    bool bits(unsigned n, unsigned& v) {
        v = 0;
        for (unsigned i = 0; i < n; i++) {
            if (pos_ / 8 >= in_.size()) return false;
            v |= ((in_[pos_ / 8] >> (pos_ % 8)) & 1u) << i;
            pos_++;
        }
        return true;
    }

    stream_report fail(const char* why) {
        report_->ok = false;
        report_->error = why;
        return *report_;
    }

    // Lengths must be at most 15. Prefix sums over the counts give each length its first place in
    // symbol. For lengths {2, 1, 0, 2} the offsets are 0 for length 1 and 1 for length 2, which
    // puts the symbols in the order 1, 0, 3.
    static bool build(huffman& h, const unsigned char* len, unsigned n) {
        for (auto& c : h.count) c = 0;
        for (unsigned s = 0; s < n; s++) h.count[len[s]]++;
        unsigned short offs[16];
        offs[1] = 0;
        for (unsigned l = 1; l < 15; l++) offs[l + 1] = static_cast<unsigned short>(offs[l] + h.count[l]);
        for (unsigned s = 0; s < n; s++)
            if (len[s] != 0) h.symbol[offs[len[s]]++] = static_cast<unsigned short>(s);
        return true;
    }

    // Here first is the lowest code of length l and index its place in symbol. With the lengths
    // {2, 1, 0, 2}, bits 1 1 miss at length 1, then give code 3 with first 2 and index 1, so
    // symbol[2], which is 3. An incomplete code can run through 15 bits without a match and fails.
    bool decode(const huffman& h, unsigned& sym) {
        int code = 0, first = 0, index = 0;
        for (unsigned l = 1; l <= 15; l++) {
            unsigned b;
            if (!bits(1, b)) return false;
            code |= static_cast<int>(b);
            int count = h.count[l];
            if (code - count < first) {
                sym = h.symbol[index + (code - first)];
                return true;
            }
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return false;
    }

    bool stored() {
        // Stored data starts on a byte boundary, so the rest of the header byte is skipped:
        // position 3 becomes 8, and 8 stays.
        pos_ = (pos_ + 7) & ~std::size_t{7};
        unsigned len, nlen;
        // The second field must be the ones' complement of the first: length 5 needs 0xFFFA. A
        // length of 0 is valid and adds nothing.
        if (!bits(16, len) || !bits(16, nlen) || len != (~nlen & 0xFFFF)) return false;
        for (unsigned i = 0; i < len; i++) {
            unsigned b;
            if (!bits(8, b)) return false;
            report_->data.push_back(static_cast<unsigned char>(b));
        }
        return true;
    }

    bool codes(const huffman& lit, const huffman& dist) {
        static const unsigned short lbase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const unsigned short lext[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const unsigned short dbase[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const unsigned short dext[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            unsigned sym;
            if (!decode(lit, sym)) return false;
            if (sym < 256) {
                report_->data.push_back(static_cast<unsigned char>(sym));
                continue;
            }
            if (sym == 256) return true;
            // Length symbols start at 257. Symbol 265 becomes index 8, base 11 with one extra bit,
            // so length 11 or 12. Symbols 286 and 287 have codes in the fixed set but no meaning,
            // hence the check below.
            sym -= 257;
            if (sym >= 29) return false;
            unsigned e, len, dsym, d;
            if (!bits(lext[sym], e)) return false;
            len = lbase[sym] + e;
            // The order is that of the stream: length code, its extra bits, distance code, its
            // extra bits. e is reused here, so len has to be complete before this line.
            if (!decode(dist, dsym) || dsym >= 30 || !bits(dext[dsym], e)) return false;
            d = dbase[dsym] + e;
            // A distance may not reach back before the first byte of output. This also keeps the
            // subtraction for `from` from wrapping.
            if (d > report_->data.size()) return false;
            report_->matches++;
            if (d > report_->max_distance) report_->max_distance = d;
            if (len == 258) report_->longest_matches++;
            if (len == 3 && d > 4096) report_->far_length3++;
            std::size_t from = report_->data.size() - d;
            // Copies byte by byte because source and target may overlap: with distance 1 each new
            // byte is the source of the next, so a length of 5 repeats the last byte five times.
            for (unsigned i = 0; i < len; i++) report_->data.push_back(report_->data[from + i]);
        }
    }

    bool fixed() {
        unsigned char len[320];
        for (unsigned s = 0; s < 288; s++) len[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        huffman lit, dist;
        build(lit, len, 288);
        // len can be reused because build() keeps only counts and symbols, not the array. Only 30
        // of the 32 five-bit distance codes are assigned, so the other two fail in decode().
        for (unsigned s = 0; s < 30; s++) len[s] = 5;
        build(dist, len, 30);
        return codes(lit, dist);
    }

    bool dynamic() {
        static const unsigned char order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        unsigned nlen, ndist, ncode;
        if (!bits(5, nlen) || !bits(5, ndist) || !bits(4, ncode)) return false;
        nlen += 257;
        ndist += 1;
        ncode += 4;
        // Only ncode lengths are sent, in the sequence of `order`; those not sent must read as 0,
        // meaning unused.
        unsigned char len[320] = {};
        for (unsigned i = 0; i < ncode; i++) {
            unsigned v;
            if (!bits(3, v)) return false;
            len[order[i]] = static_cast<unsigned char>(v);
            report_->longest_length_code = std::max(report_->longest_length_code, v);
        }
        huffman lencode;
        build(lencode, len, 19);
        unsigned char lens[320] = {};
        unsigned i = 0;
        // Literal/length and distance lengths form one sequence, so a repeat may run from the
        // first set into the second. At most 288 + 32 = 320 lengths are declared, exactly the size
        // of lens.
        while (i < nlen + ndist) {
            unsigned sym;
            if (!decode(lencode, sym)) return false;
            if (sym < 16) {
                lens[i++] = static_cast<unsigned char>(sym);
                continue;
            }
            // v stays 0 for symbols 17 and 18, which write runs of 3 to 10 and 11 to 138 unused
            // symbols. Symbol 16 repeats the previous length 3 to 6 times and so cannot come
            // first.
            unsigned v = 0, rep, e;
            if (sym == 16) {
                if (i == 0) return false;
                v = lens[i - 1];
                if (!bits(2, e)) return false;
                rep = 3 + e;
            } else if (sym == 17) {
                if (!bits(3, e)) return false;
                rep = 3 + e;
            } else {
                if (!bits(7, e)) return false;
                rep = 11 + e;
            }
            // A run may not pass the declared total, which also keeps the writes inside lens.
            if (i + rep > nlen + ndist) return false;
            while (rep--) lens[i++] = static_cast<unsigned char>(v);
        }
        for (unsigned k = 0; k < nlen + ndist; k++)
            report_->longest_code = std::max(report_->longest_code, static_cast<unsigned>(lens[k]));
        huffman lit, dist;
        build(lit, lens, nlen);
        build(dist, lens + nlen, ndist);
        return codes(lit, dist);
    }

    const bytes& in_;
    // Counted in bits, not bytes.
    std::size_t pos_ = 0;
    unsigned last_bit = 0;
    stream_report* report_ = nullptr;
};

inline stream_report walk(const bytes& stream) { return symbol_walker(stream).walk(); }

// ---------------------------------------------------------------- writing

// Packs bits least significant first, as deflate streams are.
class bit_writer {
  public:
    // Lowest bit first, the opposite of put_code: value 2 in two bits goes out as 0, 1 here and as
    // 1, 0 there.
    void put(unsigned value, unsigned n) {
        for (unsigned i = 0; i < n; i++) put_bit((value >> i) & 1);
    }
    // A Huffman code goes most significant bit first.
    void put_code(unsigned code, unsigned n) {
        for (unsigned i = n; i-- > 0;) put_bit((code >> i) & 1);
    }
    void align() {
        while (nbits_ % 8 != 0) put_bit(0);
    }
    void put_byte(unsigned char b) { put(b, 8); }
    // Pads the last byte with zero bits and returns a copy of the stream.
    bytes finish() {
        align();
        return out_;
    }

  private:
    void put_bit(unsigned b) {
        // A zero byte is appended whenever the count is at a byte boundary, so back() exists and
        // its unused bits are 0. b must be 0 or 1.
        if (nbits_ % 8 == 0) out_.push_back(0);
        out_.back() = static_cast<unsigned char>(out_.back() | (b << (nbits_ % 8)));
        nbits_++;
    }
    bytes out_;
    std::size_t nbits_ = 0;
};

// Canonical codes (most significant bit first) for a set of lengths.
inline std::vector<unsigned> canonical_codes(const std::vector<unsigned>& len) {
    unsigned count[16] = {}, next[16] = {};
    for (unsigned l : len) count[l]++;
    // Unused symbols have length 0 and must not count, or they would shift the first code of each
    // length.
    count[0] = 0;
    unsigned code = 0;
    for (unsigned l = 1; l < 16; l++) {
        // The first code of a length follows the last one of the length before, with a 0 appended.
        // Lengths {2, 1, 0, 2} give next[1] = 0 and next[2] = (0 + 1) << 1 = 2, so the codes are
        // 10, 0, none and 11.
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    std::vector<unsigned> codes(len.size());
    for (std::size_t s = 0; s < len.size(); s++)
        if (len[s] != 0) codes[s] = next[len[s]]++;
    return codes;
}

// A symbol of the data part of a block: a literal, the end of the block, or
// a (length, distance) pair.
struct symbol {
    unsigned lit_or_len;  // 0..255 literal, 256 end of block, else a length 3..258 when dist > 0
    unsigned dist;        // 0 for a literal or the end
};

inline symbol lit(unsigned char c) { return {c, 0}; }
inline symbol end_of_block() { return {256, 0}; }
// dist must be at least 1, because 0 marks the symbol as a literal or the end of the block.
inline symbol match(unsigned len, unsigned dist) { return {len, dist}; }

// Writes symbols with the given codes. A length or distance symbol may also
// be forced by number (raw_len_sym / raw_dist_sym) to write invalid ones.
inline void put_symbols(bit_writer& w, const std::vector<symbol>& syms, const std::vector<unsigned>& llen,
                        const std::vector<unsigned>& dlen) {
    static const unsigned short lbase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const unsigned short lext[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    // Has 32 entries, two more than the decoder's table, so that the invalid distance symbols 30
    // and 31 can be written.
    static const unsigned dbase[] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                     49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                     2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
    static const unsigned short dext[] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                          7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
    // The length vectors need an entry for each symbol that is written, as they are indexed
    // without a check. A symbol of length 0 puts no bits in the stream.
    auto lcodes = canonical_codes(llen);
    auto dcodes = canonical_codes(dlen);
    for (const symbol& s : syms) {
        if (s.dist == 0) {
            w.put_code(lcodes[s.lit_or_len], llen[s.lit_or_len]);
            continue;
        }
        // Searches down for the largest base not above the length: 12 stops at index 8, base 11,
        // and is written as symbol 265 with extra bit 1.
        unsigned ls = 28;
        while (ls > 0 && lbase[ls] > s.lit_or_len) ls--;
        if (s.lit_or_len == 258) ls = 28;
        w.put_code(lcodes[257 + ls], llen[257 + ls]);
        w.put(s.lit_or_len - lbase[ls], lext[ls]);
        // The same search for distances: 33000 stops at symbol 30, base 32769, with 231 in 14
        // extra bits.
        unsigned ds = 31;
        while (ds > 0 && dbase[ds] > s.dist) ds--;
        w.put_code(dcodes[ds], dlen[ds]);
        w.put(s.dist - dbase[ds], dext[ds]);
    }
}

inline std::vector<unsigned> fixed_lit_lengths() {
    std::vector<unsigned> len(288);
    // The seven-bit codes come first in canonical order: 256 to 279 get codes 0 to 23. Literal 0
    // then starts the eight-bit codes at 24 * 2 = 48.
    for (unsigned s = 0; s < 288; s++) len[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return len;
}

// One block with the fixed codes (distance symbols 30 and 31 included, so
// that tests can write them).
inline void put_fixed_block(bit_writer& w, const std::vector<symbol>& syms, bool last) {
    w.put(last ? 1 : 0, 1);
    w.put(1, 2);
    // With 32 lengths of 5 the canonical code of each distance symbol equals its number.
    put_symbols(w, syms, fixed_lit_lengths(), std::vector<unsigned>(32, 5));
}

inline void put_stored_block(bit_writer& w, const bytes& data, bool last) {
    w.put(last ? 1 : 0, 1);
    w.put(0, 2);
    w.align();
    // The length field has 16 bits, so data must be at most 65535 bytes long.
    unsigned n = static_cast<unsigned>(data.size());
    w.put(n, 16);
    w.put(~n & 0xFFFF, 16);
    for (unsigned char c : data) w.put_byte(c);
}

// One dynamic block. The code-length code gives lengths 0..15 four bits each
// (a complete code), so every length is written as it is.
// With `data_dlen`, the data part is written with other distance lengths
// than the header declares (to write codes the header left unused).
inline void put_dynamic_block(bit_writer& w, const std::vector<unsigned>& llen, const std::vector<unsigned>& dlen,
                              const std::vector<symbol>& syms, bool last,
                              const std::vector<unsigned>* data_dlen = nullptr) {
    static const unsigned char order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.put(last ? 1 : 0, 1);
    w.put(2, 2);
    // The header stores the sizes less 257 and less 1 in five bits each, so llen needs 257 to 288
    // entries and dlen 1 to 32.
    w.put(static_cast<unsigned>(llen.size()) - 257, 5);
    w.put(static_cast<unsigned>(dlen.size()) - 1, 5);
    w.put(19 - 4, 4);
    // Sixteen symbols of four bits each make every code equal to its symbol, which is why the
    // lengths can go out below as put_code(l, 4). The repeat symbols 16 to 18 get length 0 and are
    // not used.
    for (unsigned i = 0; i < 19; i++) w.put(order[i] < 16 ? 4 : 0, 3);
    for (unsigned l : llen) w.put_code(l, 4);
    for (unsigned l : dlen) w.put_code(l, 4);
    put_symbols(w, syms, llen, data_dlen != nullptr ? *data_dlen : dlen);
}

// ---------------------------------------------------------------- files

inline std::FILE* file_with(const bytes& data) {
    // The file is removed when it is closed, which is left to the caller.
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return nullptr;
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
    // Going back to the start also allows the switch from writing to reading on the same stream.
    std::rewind(f);
    return f;
}

inline bytes file_contents(std::FILE* f) {
    // Written data still in the buffer must reach the file before it is read. The stream is left
    // at its end and open.
    std::fflush(f);
    std::rewind(f);
    bytes out;
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

inline bytes from_hex(const char* hex) {
    bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char* p = hex; *p; p++) {
        // Only lower-case digits count; each other character ends a group, and a group makes one
        // byte. "4b c" gives 0x4b and 0x0c, and extra separators add nothing.
        int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
        if (d < 0) {
            if (digits) out.push_back(static_cast<unsigned char>(v));
            v = 0;
            digits = 0;
            continue;
        }
        v = v * 16 + static_cast<unsigned>(d);
        digits++;
    }
    // The last group has no separator after it, so it is stored here.
    if (digits) out.push_back(static_cast<unsigned char>(v));
    return out;
}

}  // namespace compress_test
