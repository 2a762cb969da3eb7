// Forged and damaged signatures given to the vek binary: none may be
// reported good, and a batch run must end with a non-zero status (one row a
// case; the first row is an honest signature). Then what vek signs is
// checked by OpenSSL, and signers outside their use are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "harness/harness.h"
#include "harness/vek_run.h"
#include "packet/framing.h"
#include "unit/packet/sig_fixture.h"

namespace {

using sigtest::bytes;
using sigtest::test_key;

constexpr std::uint32_t WHEN = 1798000000;
const bytes DATA = sigtest::text_bytes("Pay the bearer one hundred crowns.\n");

// Everything a row may change before the packet is written.
struct forged {
    bytes data = DATA;           // the literal data actually sent
    std::uint8_t sig_class = 0;  // the class written (the digest always covers class 0)
    std::uint32_t when = WHEN;   // the time written
    bytes key_id;                // written signer
    bytes check;                 // digest check written
    bytes integer;               // wire form of the signature integer
};

// The MD5 that an honest class-0 signature covers.
bytes honest_digest() {
    bytes covered = DATA;
    covered.insert(covered.end(), {0x00, static_cast<std::uint8_t>(WHEN >> 24), static_cast<std::uint8_t>(WHEN >> 16),
                                   static_cast<std::uint8_t>(WHEN >> 8), static_cast<std::uint8_t>(WHEN)});
    std::uint8_t d[16];
    vek::md5_buffer(covered.data(), covered.size(), d);
    return bytes(d, d + 16);
}

bytes wire_of(const vek::mp_unit* value) {
    std::uint8_t buffer[vek::MPI_WIRE_MAX];
    const std::size_t n = vek::mpi_to_wire(buffer, value);
    return bytes(buffer, buffer + 2 + n);
}

// The k - 1 byte block, signed with the secret exponent.
bytes sign_block(const test_key& k, const bytes& block) {
    vek::select_precision((k.parts.bits + 31) / 32);
    vek::mpi m, s;
    vek::rsatest::from_bytes(m, block.data(), block.size());
    EXPECT_EQ(vek::mpi_modpow(s, m, k.parts.d, k.parts.n), 0);
    return wire_of(s);
}

// 01, FF x f, 00, `info`, `digest`, `tail`, filling k - 1 bytes.
bytes type1_block(const test_key& k, const bytes& info, const bytes& digest, const bytes& tail = {}) {
    const std::size_t length = (static_cast<std::size_t>(k.parts.bits) + 7) / 8 - 1;
    const std::size_t fill = length - 2 - info.size() - digest.size() - tail.size();
    bytes b{0x01};
    b.insert(b.end(), fill, 0xFF);
    b.push_back(0x00);
    for (const bytes* part : {&info, &digest, &tail}) b.insert(b.end(), part->begin(), part->end());
    return b;
}

const bytes INFO(vek::DIGEST_INFO_MD5, vek::DIGEST_INFO_MD5 + vek::DIGEST_INFO_MD5_SIZE);

bytes message_of(const forged& f) {
    using sigtest::concat;
    const bytes head{0x03,
                     0x05,
                     f.sig_class,
                     static_cast<std::uint8_t>(f.when >> 24),
                     static_cast<std::uint8_t>(f.when >> 16),
                     static_cast<std::uint8_t>(f.when >> 8),
                     static_cast<std::uint8_t>(f.when)};
    const bytes algorithms{0x01, 0x01};
    const bytes body = concat(concat(concat(concat(head, f.key_id), algorithms), f.check), f.integer);
    const bytes header{0x89, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    const std::size_t literal_body = 1 + 1 + 1 + 4 + f.data.size();
    const bytes literal{0xAC, static_cast<std::uint8_t>(literal_body), 'b', 1, 'm', 0, 0, 0, 0};
    return concat(concat(concat(header, body), literal), f.data);
}

// The smallest s with s^3 >= t.
void cube_root_up(BIGNUM* s, const BIGNUM* t) {
    vek::rsatest::bn lo, hi, mid, cube;
    vek::rsatest::bn_ctx ctx;
    BN_zero(lo.p);
    BN_one(hi.p);
    BN_lshift(hi.p, hi.p, BN_num_bits(t) / 3 + 2);
    while (BN_cmp(lo.p, hi.p) < 0) {
        BN_add(mid.p, lo.p, hi.p);
        BN_rshift1(mid.p, mid.p);
        BN_sqr(cube.p, mid.p, ctx.c);
        BN_mul(cube.p, cube.p, mid.p, ctx.c);
        if (BN_cmp(cube.p, t) >= 0) {
            BN_copy(hi.p, mid.p);
        } else {
            BN_add_word(mid.p, 1);
            BN_copy(lo.p, mid.p);
        }
    }
    BN_copy(s, lo.p);
}

// The low-exponent forgery: a short FF run, 00, the MD5 header, the digest
// and garbage, made a perfect cube by the garbage; no secret key needed.
bytes cube_forgery(const test_key& k, const bytes& digest) {
    const std::size_t length = (static_cast<std::size_t>(k.parts.bits) + 7) / 8;
    bytes prefix{0x00, 0x01};
    prefix.insert(prefix.end(), 8, 0xFF);
    prefix.push_back(0x00);
    prefix.insert(prefix.end(), INFO.begin(), INFO.end());
    prefix.insert(prefix.end(), digest.begin(), digest.end());
    bytes target = prefix;
    target.resize(length, 0x00);
    vek::rsatest::bn t, s, cube;
    vek::rsatest::bn_ctx ctx;
    BN_bin2bn(target.data(), static_cast<int>(target.size()), t.p);
    cube_root_up(s.p, t.p);
    BN_sqr(cube.p, s.p, ctx.c);
    BN_mul(cube.p, cube.p, s.p, ctx.c);
    bytes opened(length);
    EXPECT_GE(BN_bn2binpad(cube.p, opened.data(), static_cast<int>(length)), 0);
    // The forgery is well made: its cube starts with the whole prefix.
    EXPECT_EQ(bytes(opened.begin(), opened.begin() + static_cast<long>(prefix.size())), prefix);
    vek::select_precision((k.parts.bits + 31) / 32);
    vek::mpi value;
    vek::rsatest::from_bn(value, s.p);
    return wire_of(value);
}

TEST(Forgery, NoForgedOrDamagedSignatureIsGood) {
    test_key key;
    sigtest::make_key(key, 1024);
    test_key cube_key;
    sigtest::make_key(cube_key, 3072, 3);
    const bytes digest = honest_digest();
    const bytes id(key.id, key.id + 8);
    const bytes cube_id(cube_key.id, cube_key.id + 8);
    const bytes check(digest.begin(), digest.begin() + 2);
    const bytes honest = sign_block(key, type1_block(key, INFO, digest));

    vek::select_precision((key.parts.bits + 31) / 32);
    vek::mpi value;
    auto integer = [&](int offset) {  // n + offset, or the small value -offset - 10
        if (offset < -5) {
            vek::mpi_set_small(value, static_cast<unsigned>(-offset - 10));
        } else {
            std::memcpy(value, key.parts.n, sizeof value);
            for (int i = 0; i < offset; ++i) (void)vek::mpi_increment(value);
            for (int i = 0; i > offset; --i) (void)vek::mpi_decrement(value);
        }
        return wire_of(value);
    };
    bytes no_null = INFO;  // the header without its 05 00
    no_null.erase(no_null.begin() + 14, no_null.begin() + 16);
    no_null[1] = 0x1E;
    no_null[3] = 0x0A;
    bytes other_oid = INFO;
    other_oid[13] = 0x02;  // MD2
    bytes zero_for_ff = type1_block(key, INFO, digest);
    zero_for_ff[3] = 0x00;
    bytes short_run = type1_block(key, INFO, digest);
    short_run.erase(short_run.begin() + 1);
    short_run.insert(short_run.begin(), 0x00);
    // The older layout: 01, the digest, 00, FF ..., 01.
    auto old_layout = [&](const bytes& inner) {
        const std::size_t length = (static_cast<std::size_t>(key.parts.bits) + 7) / 8 - 1;
        bytes b = sigtest::concat(bytes{0x01}, inner);
        b.push_back(0x00);
        b.resize(length - 1, 0xFF);
        b.push_back(0x01);
        return b;
    };
    bytes old_extra = digest;
    old_extra.push_back(0x42);
    bytes old_gap = old_layout(digest);
    old_gap[20] = 0x00;

    struct Row {
        const char* label;
        std::function<void(forged&)> change;
        bool good;
    };
    const std::vector<Row> rows = {
        {"honest signature", [&](forged&) {}, true},
        {"value 0", [&](forged& f) { f.integer = integer(-10); }, false},
        {"value 1", [&](forged& f) { f.integer = integer(-11); }, false},
        {"value n - 1", [&](forged& f) { f.integer = integer(-1); }, false},
        {"value n", [&](forged& f) { f.integer = integer(0); }, false},
        {"value n + 1", [&](forged& f) { f.integer = integer(1); }, false},
        {"another digest's OID", [&](forged& f) { f.integer = sign_block(key, type1_block(key, other_oid, digest)); },
         false},
        {"header without NULL", [&](forged& f) { f.integer = sign_block(key, type1_block(key, no_null, digest)); },
         false},
        {"bytes after the digest",
         [&](forged& f) {
             f.integer = sign_block(key, type1_block(key, INFO, digest, {0x00, 0x00}));
         },
         false},
        {"00 where FF belongs", [&](forged& f) { f.integer = sign_block(key, zero_for_ff); }, false},
        {"short FF run", [&](forged& f) { f.integer = sign_block(key, short_run); }, false},
        {"cube forgery, e = 3, 3072 bits",
         [&](forged& f) {
             f.key_id = cube_id;
             f.integer = cube_forgery(cube_key, digest);
         },
         false},
        {"signed data", [&](forged& f) { f.data[3] ^= 0x01; }, false},
        {"class", [&](forged& f) { f.sig_class ^= 0x01; }, false},
        {"timestamp", [&](forged& f) { f.when ^= 0x100; }, false},
        {"key ID", [&](forged& f) { f.key_id[7] ^= 0x01; }, false},
        {"digest check", [&](forged& f) { f.check[1] ^= 0x01; }, false},
        {"integer", [&](forged& f) { f.integer[20] ^= 0x01; }, false},
        {"older layout, exact", [&](forged& f) { f.integer = sign_block(key, old_layout(digest)); }, true},
        {"older layout, a byte more", [&](forged& f) { f.integer = sign_block(key, old_layout(old_extra)); }, false},
        {"older layout, 00 in the FF run", [&](forged& f) { f.integer = sign_block(key, old_gap); }, false},
    };

    vektest::KeyDir dir;
    sigtest::write_key(dir.path("pubring.vek"), key, "Issuer <issuer@example.org>", false);
    sigtest::write_key(dir.path("pubring.vek"), cube_key, "Cube <cube@example.org>", false, 1700000000, true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        forged f{.key_id = id, .check = check, .integer = honest};
        row.change(f);
        sigtest::spill(dir.path("m.vek"), message_of(f));
        std::remove(dir.path("out").c_str());
        const vektest::Run r = vektest::vek(dir, {"+batchmode", "m.vek", "-o", "out"}, {.terminal = false});
        EXPECT_EQ(vektest::has(r.out, "Good signature"), row.good) << r.out;
        EXPECT_EQ(r.status, row.good ? 0 : 1) << r.all();
        // The data is written in every case (it is still what was sent).
        EXPECT_EQ(dir.read("out"), std::string(f.data.begin(), f.data.end()));
    }
}

}  // namespace

namespace {

// The signatures the vek binary writes verify with OpenSSL over exactly the
// bytes they cover: the file as given in binary mode, its canonical CR LF
// form in text mode, then class and timestamp.
TEST(VekSignatures, VerifyWithOpenSslOverTheDigestedBytes) {
    test_key key;
    sigtest::make_key(key, 1024);
    vektest::KeyDir dir;
    vektest::give_seed(dir);
    sigtest::write_key(dir.path("secring.vek"), key, "Olga <olga@example.org>", true);
    sigtest::write_key(dir.path("pubring.vek"), key, "Olga <olga@example.org>", false);
    const std::string binary = vektest::random_bytes(3000, 11);
    const std::string text = "one\ntwo  \n\nthree\n";
    const std::string canonical = "one\r\ntwo  \r\n\r\nthree\r\n";
    dir.write("data.bin", binary);
    dir.write("note.txt", text);
    struct Case {
        std::vector<std::string> args;
        std::string output;
        std::string covered;
        std::uint8_t sig_class;
    };
    const Case cases[] = {
        {{"-s", "+compress=off", "data.bin"}, "data.vek", binary, 0},
        {{"-sb", "data.bin"}, "data.sig", binary, 0},
        {{"-st", "+compress=off", "note.txt"}, "note.vek", canonical, 1},
        {{"-sbt", "note.txt"}, "note.sig", canonical, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const vektest::Run r = vektest::vek(dir, c.args, {.terminal = false});
        ASSERT_EQ(r.status, 0) << r.all();
        const bytes out = sigtest::slurp(dir.path(c.output));
        const sigtest::parsed_signature s = sigtest::parse_signature(out);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.sig_class, c.sig_class);
        const bytes covered = sigtest::concat(sigtest::text_bytes(c.covered), s.hashed);
        EXPECT_TRUE(sigtest::openssl_verifies(key, covered, sigtest::k_bytes(s.integer, key.parts.bits)));
        // Every byte of the covered data counts.
        bytes changed = covered;
        changed[0] ^= 1;
        EXPECT_FALSE(sigtest::openssl_verifies(key, changed, sigtest::k_bytes(s.integer, key.parts.bits)));
    }
}

// A good digest by a key that was not valid for signing at the time is
// refused as malformed: status 30, and no good signature.
TEST(VekSignatures, SignerKeyOutsideItsUseIsRefused) {
    test_key key;
    sigtest::make_key(key, 768);
    struct Case {
        const char* label;
        std::string public_id;
        std::uint32_t public_created;
        std::string message;
    };
    const std::string id_text = [&] {
        char t[9];
        std::snprintf(t, sizeof t, "%02X%02X%02X%02X", key.id[4], key.id[5], key.id[6], key.id[7]);
        return std::string(t);
    }();
    const Case cases[] = {
        {"encryption only", "Eve <eve@example.org> (ENCR)", 1700000000,
         "Signature was made using the ENCR key ID " + id_text + ".\n"},
        {"not yet valid", "Eve <eve@example.org>", 4000000000u,
         "Signature was made before the key ID " + id_text + " was valid.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vektest::KeyDir dir;
        vektest::give_seed(dir);
        sigtest::write_key(dir.path("secring.vek"), key, "Eve <eve@example.org>", true);
        sigtest::write_key(dir.path("pubring.vek"), key, c.public_id, false, c.public_created);
        dir.write("a.txt", "text\n");
        const vektest::Run s = vektest::vek(dir, {"-s", "+compress=off", "a.txt", "-u", "Eve"}, {.terminal = false});
        ASSERT_EQ(s.status, 0) << s.all();
        const vektest::Run d = vektest::vek(dir, {"a.vek", "-o", "out"}, {.terminal = false});
        EXPECT_EQ(d.status, 30) << d.all();
        EXPECT_TRUE(vektest::has(d.out, c.message + "\n\aError: Badly-formed or corrupted signature certificate.\n"))
            << d.out;
        EXPECT_FALSE(vektest::has(d.out, "Good signature")) << d.out;
    }
}

}  // namespace
