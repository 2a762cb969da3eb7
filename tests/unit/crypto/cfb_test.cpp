/*
 * Checks the vek IDEA cipher feedback code against libgcrypt, first as a context fed in pieces,
 * then as a message body copied from one FILE to another. The context tests start with a key, push
 * bytes through in one or more calls, sometimes resynchronise, and compare the result as hex so
 * that a mismatch prints readably. The body tests expect ten encrypted prefix bytes before the
 * data and look at the return codes for wrong keys and short input. The selected cipher path lives
 * outside the contexts, so the test that switches it restores the old one. Fixed generator seeds
 * make a failing case repeatable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/cfb.h"
#include "gcrypt_oracle.h"
#include "vector_file.h"

using bytes = std::vector<std::uint8_t>;
using vektest::to_hex;

namespace {

// Makes one generator call per byte and keeps the low eight bits. A length of 0 gives an empty
// vector and leaves the generator where it was.
bytes random_bytes(std::mt19937& rng, std::size_t n) {
    bytes v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

std::string hex(const bytes& v) { return to_hex(v.data(), v.size()); }

// Runs `data` through one context in pieces of `piece` bytes (0: random
// pieces from `rng`), in place.
bytes run_in_pieces(bool decrypt, const bytes& key, bytes data, std::size_t piece, std::mt19937* rng = nullptr) {
    // A single context serves the whole buffer, so a piece that ends inside an 8-byte block leaves
    // a part-used block for the next call to continue.
    vek::cfb_context ctx;
    vek::cfb_start(ctx, key.data());
    std::size_t at = 0;
    while (at < data.size()) {
        // With `piece` 0 the generator must not be null. A draw of 0 is allowed: it makes an empty
        // call, `at` stays put, and the loop draws again.
        std::size_t n = piece ? piece : std::uniform_int_distribution<std::size_t>(0, 40)(*rng);
        // Shortens the last piece to what is left, so 20 bytes in pieces of 9 go through as 9, 9
        // and 2.
        n = std::min(n, data.size() - at);
        if (decrypt)
            vek::cfb_decrypt(ctx, data.data() + at, data.data() + at, n);
        else
            vek::cfb_encrypt(ctx, data.data() + at, data.data() + at, n);
        at += n;
    }
    vek::cfb_end(ctx);
    return data;
}

// Compares raw bytes, so any padding inside the object has to be zero as well.
bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

}  // namespace

TEST(Cfb, MatchesLibgcryptBothDirectionsInAnyPiecesOnEveryPath) {
    vektest::gcrypt_ready();
    // Remembered because the loop below changes the selection that later tests would otherwise
    // inherit.
    const int saved = vek::idea_current_path();
    for (int path : {vek::IDEA_PATH_PORTABLE, vek::IDEA_PATH_AVX2, vek::IDEA_PATH_AVX512}) {
        if (!vek::idea_path_available(path)) {
            std::printf("cipher path %d: not on this machine, skipped\n", path);
            continue;
        }
        SCOPED_TRACE("path " + std::to_string(path));
        ASSERT_EQ(vek::idea_select_path(path), 0);
        // Seeded again for each path, so the paths work on the same 60 keys, messages and random
        // piece lengths.
        std::mt19937 rng(64);
        for (int i = 0; i < 60; ++i) {
            SCOPED_TRACE("case " + std::to_string(i));
            // In every fifth case one 16-bit key word is cleared: i = 5 clears bytes 10 and 11, i
            // = 10 clears bytes 4 and 5.
            auto key = random_bytes(rng, 16);
            // Zero key words exercise the 2^16 stand-in of the multiply.
            if (i % 5 == 0) key[2 * (i % 8)] = key[2 * (i % 8) + 1] = 0;
            auto plain = random_bytes(rng, std::uniform_int_distribution<std::size_t>(0, 10000)(rng));
            // In every fourth case the first third of the message is zero. Ciphertext there equals
            // the bare keystream, since XOR with zero changes nothing.
            if (i % 4 == 0) std::fill(plain.begin(), plain.begin() + static_cast<long>(plain.size() / 3), 0);
            auto cipher = vektest::gcrypt_cfb(false, key.data(), nullptr, plain);
            // The oracle must first undo its own encryption; otherwise the comparisons below would
            // have no sound reference.
            ASSERT_EQ(hex(vektest::gcrypt_cfb(true, key.data(), nullptr, cipher)), hex(plain));
            // Pieces below one group of blocks, across the 8, 16 and 32 block
            // widths, and larger than the 256-block group.
            for (std::size_t piece : {1, 7, 8, 9, 63, 129, 255, 257, 4096}) {
                SCOPED_TRACE("pieces of " + std::to_string(piece));
                EXPECT_EQ(hex(run_in_pieces(false, key, plain, piece)), hex(cipher));
                EXPECT_EQ(hex(run_in_pieces(true, key, cipher, piece)), hex(plain));
            }
            // Random pieces of 0 to 40 bytes mix empty calls with starts and stops inside a block.
            // The draws come from the shared generator and so also shift the data of the following
            // cases.
            EXPECT_EQ(hex(run_in_pieces(false, key, plain, 0, &rng)), hex(cipher));
            EXPECT_EQ(hex(run_in_pieces(true, key, cipher, 0, &rng)), hex(plain));
            // 5000 bytes are 625 blocks, so a full piece spans two groups of 256 blocks and leaves
            // 113 over.
            EXPECT_EQ(hex(run_in_pieces(true, key, cipher, 5000)), hex(plain));
        }
    }
    ASSERT_EQ(vek::idea_select_path(saved), 0);
}

TEST(Cfb, CipherPathSelection) {
    EXPECT_TRUE(vek::idea_path_available(vek::IDEA_PATH_PORTABLE));
    const int saved = vek::idea_current_path();
    // A number that names no path has to be refused with -1 and must leave the current selection
    // alone.
    EXPECT_EQ(vek::idea_select_path(9), -1);
    EXPECT_EQ(vek::idea_current_path(), saved);
}

TEST(Cfb, SeparateInputAndOutputBuffers) {
    std::mt19937 rng(3);
    auto key = random_bytes(rng, 16);
    auto plain = random_bytes(rng, 100);
    bytes cipher(100), back(100);
    vek::cfb_context e, d;
    vek::cfb_start(e, key.data());
    vek::cfb_start(d, key.data());
    // 37 bytes are four blocks and five bytes, so the second call begins with three bytes of the
    // fifth block still to come. The decryptor takes the 100 bytes in one call, which shows that
    // the two sides need not split alike.
    vek::cfb_encrypt(e, plain.data(), cipher.data(), 37);
    vek::cfb_encrypt(e, plain.data() + 37, cipher.data() + 37, 63);
    vek::cfb_decrypt(d, cipher.data(), back.data(), 100);
    EXPECT_EQ(hex(cipher), hex(run_in_pieces(false, key, plain, 100)));
    EXPECT_EQ(hex(back), hex(plain));
}

TEST(Cfb, ResyncStartsABlockOnTheLastEightCiphertextBytes) {
    vektest::gcrypt_ready();
    std::mt19937 rng(10);
    auto key = random_bytes(rng, 16);
    auto plain = random_bytes(rng, 10 + 50);
    // After resynchronisation the stream is CFB again with the last eight
    // ciphertext bytes as initial vector.
    for (std::size_t first : {1u, 7u, 10u, 13u}) {
        SCOPED_TRACE("resync after " + std::to_string(first));
        vek::cfb_context ctx;
        vek::cfb_start(ctx, key.data());
        bytes out = plain;
        vek::cfb_encrypt(ctx, out.data(), out.data(), first);
        vek::cfb_resync(ctx);
        // Nothing of the old block may remain, or the next byte would still be combined with old
        // keystream.
        EXPECT_EQ(ctx.pending, 0);
        vek::cfb_encrypt(ctx, out.data() + first, out.data() + first, out.size() - first);
        vek::cfb_end(ctx);

        bytes head(plain.begin(), plain.begin() + static_cast<long>(first));
        bytes want = vektest::gcrypt_cfb(false, key.data(), nullptr, head);
        // The register before the resync: zeros (the vector), then ciphertext.
        bytes history(8, 0);
        // The eight zeros guarantee enough bytes for a vector even after a short head. For `first`
        // = 1 the vector is seven zeros and one ciphertext byte; for 10 it is ciphertext bytes 2
        // to 9, counted from 0.
        history.insert(history.end(), want.begin(), want.end());
        bytes iv(history.end() - 8, history.end());
        bytes rest = vektest::gcrypt_cfb(false, key.data(), iv.data(),
                                         bytes(plain.begin() + static_cast<long>(first), plain.end()));
        want.insert(want.end(), rest.begin(), rest.end());
        EXPECT_EQ(hex(out), hex(want));
    }
}

// Both sides have to resynchronise at the same place. The encryptor does so after 10 bytes; one
// decryptor follows it and recovers the text, the other runs straight on and loses it from there.
TEST(Cfb, DecryptorWithoutResyncFailsFromByteEleven) {
    std::mt19937 rng(11);
    auto key = random_bytes(rng, 16);
    auto plain = random_bytes(rng, 40);
    bytes cipher = plain;
    vek::cfb_context e;
    vek::cfb_start(e, key.data());
    vek::cfb_encrypt(e, cipher.data(), cipher.data(), 10);
    vek::cfb_resync(e);
    vek::cfb_encrypt(e, cipher.data() + 10, cipher.data() + 10, 30);

    bytes good = cipher, bad = cipher;
    vek::cfb_context d;
    vek::cfb_start(d, key.data());
    vek::cfb_decrypt(d, good.data(), good.data(), 10);
    vek::cfb_resync(d);
    vek::cfb_decrypt(d, good.data() + 10, good.data() + 10, 30);
    EXPECT_EQ(hex(good), hex(plain));

    // Starts the used context afresh, so the second decryption begins from the same state as the
    // first.
    vek::cfb_start(d, key.data());
    vek::cfb_decrypt(d, bad.data(), bad.data(), 40);
    EXPECT_EQ(hex(bytes(bad.begin(), bad.begin() + 10)), hex(bytes(plain.begin(), plain.begin() + 10)));
    // Bytes 11 to 16 still use the old block's keystream and so differ.
    EXPECT_NE(hex(bytes(bad.begin() + 10, bad.begin() + 16)), hex(bytes(plain.begin() + 10, plain.begin() + 16)));
    // The streams do not fall back into step: from byte 10, counted from 0, the encryptor's blocks
    // begin at 10, 18, 26, while this decryptor's begin at 16, 24, 32.
    EXPECT_NE(hex(bytes(bad.begin() + 16, bad.end())), hex(bytes(plain.begin() + 16, plain.end())));
}

TEST(Cfb, ResyncOnABlockBoundaryChangesNothing) {
    std::mt19937 rng(12);
    auto key = random_bytes(rng, 16);
    bytes data = random_bytes(rng, 16);
    // Multiples of the block size, including no data at all, leave no part-used block behind. The
    // buffer is encrypted over again in each round, which is harmless because only the context is
    // compared.
    for (std::size_t n : {0u, 8u, 16u}) {
        SCOPED_TRACE(n);
        vek::cfb_context ctx;
        vek::cfb_start(ctx, key.data());
        vek::cfb_encrypt(ctx, data.data(), data.data(), n);
        vek::cfb_context before = ctx;
        vek::cfb_resync(ctx);
        EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));
    }
}

TEST(Cfb, EndWipesTheWholeContext) {
    std::mt19937 rng(13);
    auto key = random_bytes(rng, 16);
    // 13 bytes stop five bytes into the second block, so the context is wiped in mid-block and not
    // in a fresh state.
    bytes data = random_bytes(rng, 13);
    vek::cfb_context ctx;
    vek::cfb_start(ctx, key.data());
    vek::cfb_encrypt(ctx, data.data(), data.data(), data.size());
    vek::cfb_end(ctx);
    EXPECT_TRUE(all_zero(&ctx, sizeof ctx));
}

// ---- The message body form ----

namespace {

// Owns an unnamed temporary file, which the system removes when the destructor closes it. Pass it
// by reference, since a copy would close the same FILE twice.
struct temp_stream {
    std::FILE* f = std::tmpfile();
    ~temp_stream() {
        if (f) std::fclose(f);
    }
};

// A stream just written must be flushed or repositioned before it is read. Reading leaves the
// position at the end, so callers rewind before handing the stream on.
bytes contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    bytes out;
    // An int, because EOF has to stay distinct from the byte 0xff.
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

// Fills the stream and rewinds it, ready for reading from the first byte. The returned handle
// still belongs to `t` and is valid only as long as `t` lives.
std::FILE* stream_of(temp_stream& t, const bytes& data) {
    if (!data.empty()) {
        EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), t.f), data.size());
    }
    std::rewind(t.f);
    return t.f;
}

// The tests treat this as 16 key bytes followed by the eight random bytes of the prefix.
bytes material_from(std::mt19937& rng) { return random_bytes(rng, vek::CFB_KEY_MATERIAL_SIZE); }

}  // namespace

TEST(CfbBody, LayoutIsPrefixResyncThenDataAndRoundTrips) {
    vektest::gcrypt_ready();
    std::mt19937 rng(24);
    // The lengths take in an empty body and the values just below, at and above 4096.
    for (std::size_t n : {0u, 1u, 4095u, 4096u, 4097u, 10000u}) {
        SCOPED_TRACE("body of " + std::to_string(n));
        auto material = material_from(rng);
        auto plain = random_bytes(rng, n);
        temp_stream src, enc, dec;
        ASSERT_EQ(vek::cfb_transform_body(material.data(), false, stream_of(src, plain), enc.f, static_cast<long>(n)),
                  0);
        bytes cipher = contents(enc.f);
        ASSERT_EQ(cipher.size(), n + 10);

        // Prefix r0..r7 r6 r7 in CFB from a zero vector; then the data in CFB
        // from the prefix's last eight ciphertext bytes.
        bytes prefix(material.begin() + 16, material.end());
        prefix.push_back(material[22]);
        prefix.push_back(material[23]);
        bytes want = vektest::gcrypt_cfb(false, material.data(), nullptr, prefix);
        bytes iv(want.end() - 8, want.end());
        bytes body = vektest::gcrypt_cfb(false, material.data(), iv.data(), plain);
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(hex(cipher), hex(want));

        // `contents` left the stream at its end. The length for decryption counts the prefix too,
        // hence n + 10.
        std::rewind(enc.f);
        ASSERT_EQ(vek::cfb_transform_body(material.data(), true, enc.f, dec.f, static_cast<long>(n + 10)), 0);
        EXPECT_EQ(hex(contents(dec.f)), hex(plain));
    }
}

TEST(CfbBody, NegativeLengthRunsToTheEndOfTheInput) {
    std::mt19937 rng(25);
    auto material = material_from(rng);
    auto plain = random_bytes(rng, 5000);
    temp_stream src, enc, enc_counted, dec;
    ASSERT_EQ(vek::cfb_transform_body(material.data(), false, stream_of(src, plain), enc.f, -1), 0);
    // The same input is read a second time, now with its length given, and must produce identical
    // ciphertext.
    std::rewind(src.f);
    ASSERT_EQ(vek::cfb_transform_body(material.data(), false, src.f, enc_counted.f, 5000), 0);
    EXPECT_EQ(hex(contents(enc.f)), hex(contents(enc_counted.f)));
    std::rewind(enc.f);
    ASSERT_EQ(vek::cfb_transform_body(material.data(), true, enc.f, dec.f, -1), 0);
    EXPECT_EQ(hex(contents(dec.f)), hex(plain));
}

TEST(CfbBody, WrongKeyIsReportedAndNothingIsWritten) {
    std::mt19937 rng(26);
    auto material = material_from(rng);
    auto plain = random_bytes(rng, 300);
    temp_stream src, enc;
    ASSERT_EQ(vek::cfb_transform_body(material.data(), false, stream_of(src, plain), enc.f, 300), 0);
    bytes cipher = contents(enc.f);
    // Deterministic wrong keys: each misses the check with probability 2^-16.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("wrong key " + std::to_string(i));
        bytes wrong = material;
        // The mask runs from 1 to 20 and is never zero, so the key always changes. For i = 17 byte
        // 1 is XORed with 18, which differs from the mask 2 used on that byte for i = 1.
        wrong[static_cast<std::size_t>(i) % 16] ^= static_cast<std::uint8_t>(1 + i);
        temp_stream in, out;
        EXPECT_EQ(vek::cfb_transform_body(wrong.data(), true, stream_of(in, cipher), out.f, 310), vek::CFB_WRONG_KEY);
        EXPECT_TRUE(contents(out.f).empty());
    }
}

TEST(CfbBody, TruncationAndWriteFailures) {
    std::mt19937 rng(27);
    auto material = material_from(rng);
    auto plain = random_bytes(rng, 100);
    temp_stream src, enc;
    ASSERT_EQ(vek::cfb_transform_body(material.data(), false, stream_of(src, plain), enc.f, 100), 0);
    bytes cipher = contents(enc.f);

    // A complete ciphertext is 110 bytes, 10 of prefix and 100 of data. Each case makes the input
    // too short for the announced length, or the announced length too short for the prefix.
    struct {
        std::size_t available;  // ciphertext bytes in the input
        long length;            // announced body length
        const char* what;
    } cases[] = {
        {110, 111, "body one byte short of the announced length"},
        {60, 110, "body cut in the middle"},
        {9, 110, "prefix cut short"},
        {0, 110, "empty input"},
        {110, 9, "announced length shorter than the prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_stream in, out;
        bytes part(cipher.begin(), cipher.begin() + static_cast<long>(c.available));
        EXPECT_EQ(vek::cfb_transform_body(material.data(), true, stream_of(in, part), out.f, c.length),
                  vek::CFB_TRUNCATED);
    }

    // Encrypting more than the input holds.
    {
        temp_stream in, out;
        EXPECT_EQ(vek::cfb_transform_body(material.data(), false, stream_of(in, plain), out.f, 101),
                  vek::CFB_TRUNCATED);
    }
    // An output that cannot be written.
    {
        temp_stream in;
        // Opened for reading only, so writes to it fail. The input does hold the 100 announced
        // bytes, which leaves the output as the cause of the error code.
        std::FILE* ro = std::fopen("/dev/null", "rb");
        ASSERT_NE(ro, nullptr);
        EXPECT_EQ(vek::cfb_transform_body(material.data(), false, stream_of(in, plain), ro, 100), vek::CFB_TRUNCATED);
        std::fclose(ro);
    }
}
