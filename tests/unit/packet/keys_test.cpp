// Key packets: the keyring reader on foreign and hand-built packets, the
// protected private part, key IDs, trust packets, the compromise test and
// the key files of a new key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "crypto/cfb.h"
#include "crypto/mpi.h"
#include "key_fixture.h"
#include "packet/framing.h"
#include "packet/keys.h"
#include "support/globals.h"

using keytest::bytes;
using keytest::from_hex;
using keytest::to_hex;

namespace {

// Compared whole with the captured text, bell and line breaks included, in the four table cases
// that expect KEYRING_UNSUPPORTED.
const char UNSUPPORTED[] = "\n\aUnsupported packet format - you need a newer version of VEK for this file.\n";

// A temporary file holding `content`: written and patched through `f`,
// read through the keyring reader `r`.
struct stream {
    std::FILE* f = std::tmpfile();
    vek::keyring_reader r;
    explicit stream(const bytes& content = {}) {
        if (!content.empty()) {
            // EXPECT and not ASSERT, since a fatal gtest assertion returns from its function in a
            // way a constructor does not allow.
            EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        }
        // Bytes still in the stdio buffer of f are visible only through f, so they go out to the
        // file before the reader is opened on it.
        std::fflush(f);
        std::rewind(f);
        EXPECT_TRUE(r.open_stream(f));
    }
    ~stream() { std::fclose(f); }
    // Reads the whole file through f and puts the position back, so a test can look at the
    // contents between two writes without moving the place of the next one.
    bytes contents() {
        std::fflush(f);
        const long here = std::ftell(f);
        std::rewind(f);
        bytes out;
        // An int, so that a 0xFF byte in the file stays distinct from EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
        std::fseek(f, here, SEEK_SET);
        return out;
    }
};

// A certificate with a 2-byte length: type byte, then version, a fixed
// time, validity, algorithm and the given wire bytes.
bytes certificate(std::uint8_t ctb, std::uint8_t version, std::uint8_t algorithm, const bytes& rest,
                  std::uint16_t validity = 0) {
    // Eight fixed bytes: version, four of time (0x6B2B4D80 = 1798000000), two of validity with the
    // high byte first, and the algorithm. With the 3-byte header the integers therefore start at
    // offset 11 of the packet. SMALL_PUBLIC is 7 bytes long, so a certificate of it alone ends at
    // 3 + 8 + 7 = 18, the offset many table rows expect.
    bytes body{
        version,  0x6B, 0x2B, 0x4D, 0x80, static_cast<std::uint8_t>(validity >> 8), static_cast<std::uint8_t>(validity),
        algorithm};
    body.insert(body.end(), rest.begin(), rest.end());
    bytes b{ctb, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    return keytest::operator+(b, body);
}

// n = 241 * 251 = 0xEC4B, e = 17.
const bytes SMALL_PUBLIC = from_hex("0010 EC4B 0005 11");
// Clear private part of the small key: d = 7, p = 241, q = 251, u = 25,
// and the sum of those wire bytes.
bytes small_private(int checksum_delta = 0) {
    // Each integer is a 2-byte bit count and its magnitude. u fits the primes: 241 * 25 = 6025 =
    // 24 * 251 + 1. d is only a filler, as 17 * 7 = 119 leaves 1 neither modulo 240 nor modulo
    // 250; a test that computes with d needs another key.
    const bytes parts = from_hex("0003 07 0008 F1 0008 FB 0005 19");
    unsigned sum = 0;
    // The bit counts are summed along with the magnitudes, the leading cipher byte is not. Here
    // the sum is 548, stored as 02 24; a checksum_delta of 1 makes it 02 25 and leaves the
    // integers intact.
    for (std::uint8_t b : parts) sum += b;
    sum += static_cast<unsigned>(checksum_delta);
    bytes out{0x00};
    for (std::uint8_t b : parts) out.push_back(b);
    out.push_back(static_cast<std::uint8_t>(sum >> 8));
    out.push_back(static_cast<std::uint8_t>(sum));
    return out;
}

class KeyPackets : public ::testing::Test {
  protected:
    // The precision is global and reading a key changes it, so each test starts from the full
    // width whatever ran before it.
    void SetUp() override { vek::select_precision(vek::MPI_MAX_UNITS); }
    void TearDown() override {
        vek::select_precision(vek::MPI_MAX_UNITS);
        // Also global; the public key file test sets it to 2, and a test that writes a key file
        // expects version 3.
        vek::settings.packet_version = 3;
    }
};

}  // namespace

TEST_F(KeyPackets, ForeignKeyringsReadPacketByPacketWithAndWithoutOutputs) {
    // Packet boundaries and user IDs as the files hold them.
    struct {
        const char* file;
        // Offset of the reader after each packet. Alice's first packet ends at 0x90 = 144 = 3 + 8
        // + 130 + 3: header, fixed fields, a 1024-bit modulus with its bit count, and e = 17 with
        // its own. In keyring-both.vek Bob's packets follow Alice's, so his first end, 0x70,
        // appears as 0x154 + 0x70 = 0x1c4.
        std::vector<long> ends;
        std::vector<int> ctbs;
    } rings[] = {
        {"alice/pubring.vek", {0x90, 0x93, 0xb6, 0xb9, 0x151, 0x154}, {0x99, 0xB0, 0xB4, 0xB0, 0x89, 0xB0}},
        {"bob/pubring.vek", {0x70, 0x73, 0x92, 0x95}, {0x99, 0xB0, 0xB4, 0xB0}},
        {"alice/secring.vek", {0x1e3, 0x206}, {0x95, 0xB4}},
        {"keyring-both.vek",
         {0x90, 0x93, 0xb6, 0xb9, 0x151, 0x154, 0x1c4, 0x1c7, 0x1e6, 0x1e9},
         {0x99, 0xB0, 0xB4, 0xB0, 0x89, 0xB0, 0x99, 0xB0, 0xB4, 0xB0}},
    };
    for (const auto& ring : rings) {
        SCOPED_TRACE(ring.file);
        // The boundaries and type bytes have to be the same whether the caller asks for the type
        // alone or for the fields too; the values themselves are checked only in the second pass.
        for (bool want_all : {false, true}) {
            vek::keyring_reader f;
            ASSERT_TRUE(f.open(keytest::foreign(ring.file).c_str()));
            int ctb = 0;
            std::uint32_t created = 0;
            // Starts at a value no certificate here holds, so that the expected 0 proves the field
            // was written.
            std::uint16_t validity = 99;
            char uid[vek::USER_ID_BUFFER];
            vek::mpi n, e;
            std::uint8_t signer[8], trust = 0, sig_class = 0;
            vek::keyring_fields fields{.ctb = &ctb};
            if (want_all)
                fields = {.ctb = &ctb,
                          .created = &created,
                          .validity = &validity,
                          .user_id = uid,
                          .n = n,
                          .e = e,
                          .signer_key_id = signer,
                          .trust = &trust,
                          .sig_class = &sig_class};
            for (std::size_t i = 0; i < ring.ends.size(); ++i) {
                // Stops at the first failure, since the offsets of the later packets would mean
                // nothing after it.
                ASSERT_EQ(vek::parse_keyring_packet(f, nullptr, fields), 0) << i;
                EXPECT_EQ(ctb, ring.ctbs[i]);
                EXPECT_EQ(f.tell(), ring.ends[i]);
                if (want_all && vek::is_key_certificate(ctb)) {
                    EXPECT_EQ(created, 1798000000u);
                    EXPECT_EQ(validity, 0u);
                    EXPECT_EQ(e[0], 17u);
                }
                if (want_all && ctb == 0xB4) {
                    EXPECT_NE(std::strstr(uid, "Fixture <"), nullptr);
                }
            }
            // The last entry of ends is the file size, so one more call has to report a plain end
            // of file and no broken packet.
            EXPECT_EQ(vek::parse_keyring_packet(f, nullptr, fields), vek::KEYRING_EOF);
        }
    }
}

TEST_F(KeyPackets, ForeignSecretKeysOpenOnlyUnderTheirPassPhrases) {
    struct {
        const char* file;
        const char* phrase;
        int bits;
    } keys[] = {{"alice/secring.vek", "alice pass", 1024}, {"bob/secring.vek", "bob pass", 768}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.file);
        keytest::key_numbers key;
        // A missing pass phrase and a wrong one give the same code. The same key variable then
        // takes the successful read, so a refused attempt must not spoil a later one.
        EXPECT_EQ(keytest::read_secret(keytest::foreign(k.file), nullptr, key), vek::KEYRING_LOCKED);
        EXPECT_EQ(keytest::read_secret(keytest::foreign(k.file), "wrong pass", key), vek::KEYRING_LOCKED);
        std::string uid;
        ASSERT_EQ(keytest::read_secret(keytest::foreign(k.file), k.phrase, key, &uid), 0);
        EXPECT_NE(uid.find("Fixture"), std::string::npos);
        EXPECT_EQ(vek::mpi_bits(key.n), k.bits);
        vek::mpi product, m, c, back;
        vek::mpi_multiply(product, key.p, key.q);
        EXPECT_EQ(vek::mpi_cmp(product, key.n), 0);
        // u = p^-1 mod q, and d undoes e.
        vek::mpi_multiply(product, key.p, key.u);
        // The remainder overwrites its own dividend. The low unit being 1 is not enough, as higher
        // units could still be set; the bit count of 1 below rules that out.
        ASSERT_EQ(vek::mpi_remainder(product, product, key.q), 0);
        EXPECT_EQ(product[0], 1u);
        EXPECT_EQ(vek::mpi_bits(product), 1);
        // The message has to be below n to come back unchanged; 0x1234 is far below either
        // modulus.
        vek::mpi_set_small(m, 0x1234);
        ASSERT_EQ(vek::mpi_modpow(c, m, key.e, key.n), 0);
        ASSERT_EQ(vek::mpi_modpow(back, c, key.d, key.n), 0);
        EXPECT_EQ(vek::mpi_cmp(back, m), 0);
        // The precision is left at the modulus's width.
        EXPECT_EQ(vek::precision_units, (k.bits + 31) / 32);
    }
}

TEST_F(KeyPackets, PublicCertificateReadForItsPrivatePartGivesZeros) {
    stream s(certificate(0x99, 3, 1, SMALL_PUBLIC));
    vek::mpi n, e, d, p, q, u;
    // A nonzero start value, so that the zero expected for d shows that the reader cleared it and
    // did not just leave it alone.
    vek::mpi_set_small(d, 5);
    EXPECT_EQ(vek::parse_keyring_packet(s.r, nullptr, {.n = n, .e = e, .d = d, .p = p, .q = q, .u = u}), 0);
    EXPECT_EQ(n[0], 0xEC4Bu);
    // Bit counts are not negative, so the sum is 0 only when each of the four integers is 0.
    EXPECT_EQ(vek::mpi_bits(d) + vek::mpi_bits(p) + vek::mpi_bits(q) + vek::mpi_bits(u), 0);
}

TEST_F(KeyPackets, MalformedAndUnusualPacketsTable) {
    const bytes pub = certificate(0x99, 3, 1, SMALL_PUBLIC);
    // The public part of 18 bytes and the clear private part of 15 make a packet of 33 bytes:
    // cipher byte, 12 bytes of integers and the 2-byte checksum.
    const bytes sec = certificate(0x95, 3, 1, keytest::operator+(SMALL_PUBLIC, small_private()));
    struct {
        bytes input;
        const char* what;
        // Decides whether d, p, q and u are asked for. The spare byte after a public certificate
        // is refused either way, but the message about the bad length is expected only when the
        // private part is wanted.
        bool want_private;
        // KEYRING_LOCKED stands for a failed checksum as well as for a wrong pass phrase. The row
        // whose p * q differs from n ends right after q and still expects KEYRING_LOCKED, not
        // KEYRING_MALFORMED, so the product has to be compared before u is read.
        int expected;
        // The offsets show how far a refusal goes. A byte that starts no keyring packet takes one
        // byte, a length above the limit of 6223 (0x184F) leaves the reader behind the header, and
        // a malformed or unsupported packet is passed whole: the modulus of 8257 bits ends at 3 +
        // 8 + 3 = 14. A caller can thus go on with the next packet after the last kind.
        long end;             // file offset afterwards; -1: not checked
        const char* message;  // printed text, "" for none
    } cases[] = {
        {{}, "empty file", false, vek::KEYRING_EOF, -1, ""},
        {from_hex("1a99"), "Ctrl-Z is the end", false, vek::KEYRING_EOF, -1, ""},
        {from_hex("41"), "text", false, vek::KEYRING_NOT_PACKET, 1, ""},
        {from_hex("980a"), "key certificate with 1-byte length", false, vek::KEYRING_NOT_PACKET, 1, ""},
        {from_hex("9a0000000a"), "key certificate with 4-byte length", false, vek::KEYRING_NOT_PACKET, 1, ""},
        {from_hex("b50003"), "user ID with 2-byte length", false, vek::KEYRING_NOT_PACKET, 1, ""},
        {from_hex("a3"), "compressed packet", false, vek::KEYRING_NOT_PACKET, 1, ""},
        {keytest::operator+(from_hex("b9184f"), bytes(6223, 0x20)), "length 6223 is accepted", false, 0, 3 + 6223, ""},
        {from_hex("b9184f 2020"), "comment body cut short", false, vek::KEYRING_BAD_LENGTH, -1, ""},
        {from_hex("991850"), "length 6224", false, vek::KEYRING_BAD_LENGTH, 3, ""},
        {from_hex("99"), "length field cut short", false, vek::KEYRING_BAD_LENGTH, -1, ""},
        {from_hex("b0028700"), "trust of two bytes", false, vek::KEYRING_BAD_LENGTH, 2, ""},
        {from_hex("b8036162 63b001 87"), "comment stepped over", false, 0, 5, ""},
        {certificate(0x99, 4, 1, SMALL_PUBLIC), "version 4", false, vek::KEYRING_UNSUPPORTED, 18, UNSUPPORTED},
        {certificate(0x99, 2, 1, SMALL_PUBLIC), "version 2", false, 0, 18, ""},
        {certificate(0x99, 3, 2, SMALL_PUBLIC), "algorithm 2", false, vek::KEYRING_UNSUPPORTED, 18, UNSUPPORTED},
        {certificate(0x99, 3, 1, from_hex("2041 00")), "modulus of 8257 bits", false, vek::KEYRING_MALFORMED, 14, ""},
        {certificate(0x99, 3, 1, from_hex("0010 EC")), "modulus cut short", false, vek::KEYRING_MALFORMED, 14, ""},
        {certificate(0x99, 3, 1, from_hex("0010 EC4B")), "exponent missing", false, vek::KEYRING_MALFORMED, 15, ""},
        {certificate(0x99, 3, 1, keytest::operator+(SMALL_PUBLIC, {0})), "public with a spare byte", false,
         vek::KEYRING_MALFORMED, 19, ""},
        {certificate(0x99, 3, 1, keytest::operator+(SMALL_PUBLIC, {0})), "spare byte, private part asked", true,
         vek::KEYRING_MALFORMED, 19, "\n\aCorrupted key.  Bad length, off by 1 bytes.\n"},
        {sec, "clear secret key", true, 0, static_cast<long>(sec.size()), ""},
        {sec, "secret key, public part only", false, 0, static_cast<long>(sec.size()), ""},
        {certificate(0x95, 3, 1, keytest::operator+(SMALL_PUBLIC, small_private(1))), "checksum off by one", true,
         vek::KEYRING_LOCKED, -1, ""},
        {certificate(0x95, 3, 1, keytest::operator+(SMALL_PUBLIC, from_hex("00 0003 07 0008 F1 0008 F5"))),
         "p * q differs from n", true, vek::KEYRING_LOCKED, -1, ""},
        {certificate(0x95, 3, 1, keytest::operator+(SMALL_PUBLIC, from_hex("00 0003 07 0008 F1"))),
         "private part cut short", true, vek::KEYRING_MALFORMED, -1, ""},
        {certificate(0x95, 3, 1, keytest::operator+(SMALL_PUBLIC, from_hex("02 0003 07"))), "cipher 2", true,
         vek::KEYRING_UNSUPPORTED, 22, UNSUPPORTED},
        {certificate(0x95, 3, 1, keytest::operator+(SMALL_PUBLIC, from_hex("01 0102030405060708 0003 07"))),
         "encrypted, no cipher context", true, vek::KEYRING_LOCKED, 30, ""},
        {certificate(0x95, 3, 1, keytest::operator+(SMALL_PUBLIC, keytest::operator+(small_private(), {0, 0}))),
         "secret key with two spare bytes", true, vek::KEYRING_MALFORMED, 35,
         "\n\aCorrupted key.  Bad length, off by 2 bytes.\n"},
        {from_hex("890005 05 05 10 0000"), "signature of version 5", false, vek::KEYRING_UNSUPPORTED, 8, UNSUPPORTED},
        {from_hex("890004 03 05 10 00"), "signature too short for its signer", false, vek::KEYRING_MALFORMED, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stream s(c.input);
        // Made before the call, so that it collects the text printed there; rows with an empty
        // message prove that the refusal was silent.
        keytest::message_capture messages;
        int ctb = 0;
        vek::mpi n, e, d, p, q, u;
        std::uint8_t signer[8], sig_class = 0, trust = 0;
        vek::keyring_fields fields{
            .ctb = &ctb, .n = n, .e = e, .signer_key_id = signer, .trust = &trust, .sig_class = &sig_class};
        // Without this the private pointers keep their defaults and the reader is asked for the
        // public part only, which is how the same secret key serves two rows.
        if (c.want_private) {
            fields.d = d;
            fields.p = p;
            fields.q = q;
            fields.u = u;
        }
        EXPECT_EQ(vek::parse_keyring_packet(s.r, nullptr, fields), c.expected);
        if (c.end >= 0) {
            EXPECT_EQ(s.r.tell(), c.end);
        }
        EXPECT_EQ(messages.take(), c.message);
        // Reached by the clear secret key alone. Four different values show that the integers were
        // not exchanged on their way from the wire order d, p, q, u.
        if (c.expected == 0 && c.want_private) {
            EXPECT_EQ(p[0], 241u);
            EXPECT_EQ(q[0], 251u);
            EXPECT_EQ(u[0], 25u);
            EXPECT_EQ(d[0], 7u);
        }
    }
}

TEST_F(KeyPackets, SkipTrustAndPatch) {
    // Skipping looks at less than parsing does. A trust packet of two bytes, which the parser
    // refuses, is stepped over here, and so is a signature of three bytes. The Ctrl-Z byte is
    // consumed although the result is KEYRING_EOF, while a length of 6224 (0x1850) is refused
    // behind its header.
    struct {
        const char* hex;
        int skip;
        long after;
    } skips[] = {
        {"", vek::KEYRING_EOF, 0},
        {"1a", vek::KEYRING_EOF, 1},
        {"20", vek::KEYRING_NOT_PACKET, 1},
        {"991850", vek::KEYRING_BAD_LENGTH, 3},
        {"b00287 00", 0, 4},
        {"890003 030510", 0, 6},
    };
    for (const auto& c : skips) {
        SCOPED_TRACE(c.hex);
        stream s(from_hex(c.hex));
        EXPECT_EQ(vek::keyring_skip_packet(s.r), c.skip);
        EXPECT_EQ(s.r.tell(), c.after);
    }

    // The length is judged before the type: 41 42 43 is no trust packet, but its second byte is
    // not 1, so it gives KEYRING_BAD_LENGTH, whereas b4 01 41 has the right length and gives
    // KEYRING_NOT_TRUST.
    struct {
        const char* hex;
        int result;
        // Any failure puts the reader back at 0, so the caller can read the same packet in another
        // way.
        long after;
        int byte;
    } trusts[] = {
        {"b00187", 0, 3, 0x87},
        {"b40141", vek::KEYRING_NOT_TRUST, 0, -1},
        {"b00287", vek::KEYRING_BAD_LENGTH, 0, -1},
        {"414243", vek::KEYRING_BAD_LENGTH, 0, -1},
        {"b001", vek::KEYRING_EOF, 0, -1},
    };
    for (const auto& c : trusts) {
        SCOPED_TRACE(c.hex);
        stream s(from_hex(c.hex));
        // A marker that has to survive each failure, since the output may be written only when the
        // trust byte was really read.
        std::uint8_t byte = 0x55;
        EXPECT_EQ(vek::trust_after_packet(s.r, &byte), c.result);
        EXPECT_EQ(s.r.tell(), c.after);
        EXPECT_EQ(byte, c.byte >= 0 ? c.byte : 0x55);
    }

    stream s(from_hex("b40141 b00103 b40142"));
    // The constructor leaves f at offset 0, where the new packet would overwrite the first user
    // ID. Offset 9 is the end of the three 3-byte packets, so the trust packet is appended and the
    // one in the middle stays 03.
    ASSERT_EQ(std::fseek(s.f, 9, SEEK_SET), 0);
    ASSERT_EQ(vek::emit_trust_packet(s.f, 0x87), 0);
    EXPECT_EQ(to_hex(s.contents()), "b40141b00103b40142b00187");
}

TEST_F(KeyPackets, PassOverTakesOnlyQuietTrustAndSignaturePackets) {
    // Taken in a row: trust packets, version 3 signatures, a signature too
    // short to have a version; where the run stops: a version 4 signature
    // (its message), a user ID, a certificate, a trust packet of another
    // length, a packet cut short, a signature type with a missing length.
    const struct {
        const char* hex;
        // Packets taken, with `after` as the sum of their sizes. In the second row these are 5 + 3
        // + 4 + 3 = 15 bytes in 4 packets, and the user ID behind them is left unread.
        std::size_t count;
        long after;
        // Whether a trust packet was among those taken. The third row takes only signatures, of
        // versions 3 and 2, so it stays false although the run is not empty.
        bool trust;
    } cases[] = {
        {"b00103 b40141", 1, 3, true},
        {"8803 030510 b00100 8802 0305 b00101 b40141", 4, 15, true},
        {"8803 030510 8803 020510 99", 2, 10, false},
        {"8803 030510 8803 040510", 1, 5, false},
        {"8803 040510", 0, 0, false},
        {"b40141", 0, 0, false},
        {"99000a 03000000000000 01 0000", 0, 0, false},
        {"b00103 b00201 02", 1, 3, true},
        {"8805 0305", 0, 0, false},
        {"b00103 b001", 1, 3, true},
        {"8b 030510", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        stream s(from_hex(c.hex));
        (void)s.r.peek();  // the packets in the window
        // Set to false for each row, so that true can come only from this call.
        bool trust = false;
        EXPECT_EQ(vek::keyring_pass_over(s.r, &trust), c.count);
        EXPECT_EQ(s.r.tell(), c.after);
        EXPECT_EQ(trust, c.trust);
    }
}

TEST_F(KeyPackets, PassToCertificateStopsAtEveryPacketTheReaderMustSee) {
    // Taken in a row: trust packets, user IDs, signatures of any version;
    // where the run stops: a certificate (public or secret), a trust packet
    // of another length, a length above the limit, a cut packet, a byte that
    // is no keyring packet, the end-of-file mark.
    const struct {
        const char* hex;
        // A wider run than the one of keyring_pass_over: in the first row a user ID and a version
        // 4 signature are taken as well, 3 + 3 + 5 + 3 = 14 bytes in 4 packets. The row with
        // 891851 asks for 6225 bytes and stops in front of that header.
        std::size_t count;
        long after;
    } cases[] = {
        {"b00103 b40141 8803 040510 b00100 99000a", 4, 14},
        {"b40142 95000a", 1, 3},
        {"b40141 b00201 02", 1, 3},
        {"b40141 891851", 1, 3},
        {"b40141 b405 4142", 1, 3},
        {"b00103 41", 1, 3},
        {"b00103 1a", 1, 3},
        {"99000a", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        stream s(from_hex(c.hex));
        (void)s.r.peek();
        EXPECT_EQ(vek::keyring_pass_to_certificate(s.r), c.count);
        EXPECT_EQ(s.r.tell(), c.after);
    }
}

TEST_F(KeyPackets, TrustPatcherChangesOnlyTrustBytesAcrossStretches) {
    // User IDs and trust packets over several stretches of the patcher;
    // patches in file order, then scattered, some at offsets that do not
    // hold a trust packet (refused, nothing written).
    bytes ring;
    std::vector<long> trusts;
    // Long enough to make the patcher move through more than three stretches, whatever the size of
    // one is.
    for (int i = 0; ring.size() < 3 * vek::trust_patcher::STRETCH + 500; ++i) {
        // From 1 to 200, so it fits the 1-byte length. It runs 1, 38, 75 and so on, which keeps
        // the trust packets from falling at a regular distance.
        const std::size_t length = 1 + static_cast<std::size_t>(i * 37 % 200);
        ring.push_back(0xB4);
        ring.push_back(static_cast<std::uint8_t>(length));
        ring.insert(ring.end(), length, static_cast<std::uint8_t>(i));
        // The offset of the packet's type byte, which is what patch() takes; the trust byte itself
        // is two further on.
        trusts.push_back(static_cast<long>(ring.size()));
        ring.push_back(0xB0);
        ring.push_back(0x01);
        ring.push_back(0x00);
    }
    keytest::scratch_dir dir;
    const std::string path = dir.path("ring.vek");
    keytest::write_file(path, ring);
    // A model of the file: each accepted patch is repeated here, and refused ones are not, so the
    // comparison at the end also finds a byte that was written by mistake.
    bytes expected = ring;
    vek::trust_patcher patcher;
    ASSERT_TRUE(patcher.open(path.c_str()));
    // The first pass goes forward and touches each third packet only, leaving gaps that have to
    // keep their old bytes when a stretch is written back.
    for (std::size_t i = 0; i < trusts.size(); i += 3) {
        ASSERT_EQ(patcher.patch(trusts[i], static_cast<std::uint8_t>(i)), 0);
        expected[static_cast<std::size_t>(trusts[i]) + 2] = static_cast<std::uint8_t>(i);
    }
    for (std::size_t k = 0; k < trusts.size(); ++k) {
        // 7919 is prime, so the steps reach each index once unless the number of trust packets is
        // a multiple of it. Neighbouring values of k then land far apart, which sends the patcher
        // back and forth between stretches.
        const std::size_t i = (k * 7919) % trusts.size();
        if (k % 5 == 0) {
            // One byte before the packet is the end of a user ID body, one byte after its start is
            // the length byte 01. Neither begins a trust packet, so both are refused, and the
            // patch that follows at the right offset must still work.
            EXPECT_EQ(patcher.patch(trusts[i] - 1, 0x77), vek::KEY_WRITE_FAILED);
            EXPECT_EQ(patcher.patch(trusts[i] + 1, 0x77), vek::KEY_WRITE_FAILED);
        }
        // The cast keeps the low 8 bits, so the top bit is set in each value: k = 5 gives 0x85, k
        // = 300 gives 0xAC.
        ASSERT_EQ(patcher.patch(trusts[i], static_cast<std::uint8_t>(0x80 | k)), 0);
        expected[static_cast<std::size_t>(trusts[i]) + 2] = static_cast<std::uint8_t>(0x80 | k);
    }
    // The last byte of the file is a trust byte, and no whole 3-byte packet can start there.
    EXPECT_EQ(patcher.patch(static_cast<long>(ring.size()) - 1, 0x11), vek::KEY_WRITE_FAILED);  // past the end
    EXPECT_EQ(patcher.patch(-3, 0x11), vek::KEY_WRITE_FAILED);
    // Closing comes before the file is read, since changes may still be held in the patcher until
    // then, and its result tells whether they were written.
    ASSERT_EQ(patcher.close(), 0);
    EXPECT_TRUE(keytest::read_file(path) == expected);
    EXPECT_EQ(patcher.patch(trusts[0], 1), vek::KEY_WRITE_FAILED);  // closed
}

TEST_F(KeyPackets, CompromiseCertificateTest) {
    const bytes pub = certificate(0x99, 3, 1, SMALL_PUBLIC);
    const bytes sec = certificate(0x95, 3, 1, keytest::operator+(SMALL_PUBLIC, small_private()));
    const bytes id = from_hex("0102030405060708");
    using keytest::operator+;
    // 0x0423 = 1059, one byte above the limit. The resize fills up the body with zeros, so the
    // packet is complete and its type 0x20 is the one that counts elsewhere; its length alone
    // makes the result -1.
    bytes long_signature = from_hex("890423 03 05 20");  // 1059 bytes long
    long_signature.resize(3 + 1059);
    struct {
        bytes ring;
        const char* what;
        // 1 when a signature of type 0x20 follows the key, with or without a trust packet between;
        // 0 when another packet answers the question; -1 when the file ends first or the signature
        // is too long to be looked at.
        int expected;
    } cases[] = {
        {pub + keytest::trust_packet(0x87) + keytest::signature_packet(0x20, id), "public, after trust", 1},
        {sec + keytest::signature_packet(0x20, id), "secret, no trust", 1},
        {pub + keytest::trust_packet(0x87) + keytest::user_id_packet("A"), "user ID follows", 0},
        {pub + keytest::trust_packet(0x87) + keytest::signature_packet(0x10, id), "certification", 0},
        {pub + keytest::trust_packet(0x87), "ends after the trust", -1},
        {pub + keytest::trust_packet(0x87) + long_signature, "signature above 1058 bytes", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The three leading bytes put the key at offset 3. The test looks ahead in the ring but
        // has to return the reader to the key, so offset 3 is expected in each case, also after
        // -1.
        stream s(bytes(3, 0xB0) + c.ring);  // the key does not start the file
        ASSERT_EQ(s.r.seek(3), 0);
        EXPECT_EQ(vek::key_has_compromise_cert(s.r), c.expected);
        EXPECT_EQ(s.r.tell(), 3);
    }
}

TEST_F(KeyPackets, KeyIdIsTheLowSixtyFourBitsAndItsTextTheLastFour) {
    struct {
        const char* modulus;  // big-endian hex
        const char* id;
        const char* text;
    } cases[] = {
        {"c0ffee0011223344 5566778800001234", "5566778800001234", "00001234"},
        {"abcdef0102030405 060708090a0b0c0d", "060708090a0b0c0d", "0A0B0C0D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modulus);
        const bytes be = from_hex(c.modulus);
        vek::mpi n;
        // The loop below only sets bits with |=, so the integer has to start at zero.
        std::memset(n, 0, sizeof n);
        for (std::size_t j = 0; j < be.size(); ++j) {
            // Distance of the byte from the low end. Units are 32 bits wide with the lowest first:
            // of 16 bytes, be[15] goes to the low 8 bits of n[0], and be[8], at distance 7, to the
            // top 8 bits of n[1].
            const std::size_t low = be.size() - 1 - j;
            n[low / 4] |= static_cast<vek::mp_unit>(be[j]) << (8 * (low % 4));
        }
        std::uint8_t id[8];
        vek::key_id_of_modulus(n, id);
        EXPECT_EQ(to_hex(bytes(id, id + 8)), c.id);
        // The text is made of the last four ID bytes in capital hex digits, so 060708090a0b0c0d is
        // shown as 0A0B0C0D.
        EXPECT_STREQ(vek::key_id_text(id), c.text);
    }
}

// The key files of a new key, made from Alice's numbers.
class KeyFiles : public KeyPackets {
  protected:
    keytest::key_numbers alice;
    keytest::scratch_dir dir;
    void SetUp() override {
        KeyPackets::SetUp();
        // After the base class has set the full precision, this read leaves it at the 32 units of
        // Alice's modulus, and the key files are written and compared at that width.
        ASSERT_EQ(keytest::read_secret(keytest::foreign("alice/secring.vek"), "alice pass", alice), 0);
    }
    static bytes wire(const vek::mp_unit* x) {
        std::uint8_t buffer[vek::MPI_WIRE_MAX];
        // The returned count covers the magnitude alone; the 2-byte bit count in front of it has
        // to be added.
        const std::size_t n = vek::mpi_to_wire(buffer, x);
        return bytes(buffer, buffer + 2 + n);
    }
};

TEST_F(KeyFiles, PublicFileIsCertificateTrustUserIdTrust) {
    const std::string path = dir.path("pub.vek");
    // Null private integers ask for a public file. Its two trust bytes differ: 87 after the key,
    // 03 after the user ID. The validity of 31 appears as 00 1f.
    ASSERT_EQ(vek::emit_key_file(path.c_str(), nullptr, 1798000000, 31, "New <new@example.org>", alice.n, alice.e,
                                 nullptr, nullptr, nullptr, nullptr),
              0);
    const bytes body =
        keytest::operator+(from_hex("03 6b2b4d80 001f 01"), keytest::operator+(wire(alice.n), wire(alice.e)));
    bytes expected{0x99, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    using keytest::operator+;
    expected =
        expected + body + from_hex("b00187") + keytest::user_id_packet("New <new@example.org>") + from_hex("b00103");
    EXPECT_EQ(to_hex(keytest::read_file(path)), to_hex(expected));
    // The public certificate is the same as the foreign one apart from time
    // and validity.
    const bytes theirs = keytest::read_file(keytest::foreign("alice/pubring.vek"));
    // Offset 11 lies behind the header and the eight fixed bytes, and 0x90 is the end of the
    // certificate, so the 133 bytes compared are n and e with their bit counts.
    EXPECT_EQ(to_hex(bytes(theirs.begin() + 11, theirs.begin() + 0x90)),
              to_hex(bytes(expected.begin() + 11, expected.begin() + 0x90)));

    vek::settings.packet_version = 2;
    ASSERT_EQ(
        vek::emit_key_file(path.c_str(), nullptr, 1, 0, "x", alice.n, alice.e, nullptr, nullptr, nullptr, nullptr), 0);
    // Byte 3 is the first one after the header, the version. The same path is written again, so an
    // existing file must be replaced.
    EXPECT_EQ(keytest::read_file(path)[3], 2);
}

TEST_F(KeyFiles, SecretFileUnprotectedHasClearPartsAndTheirSum) {
    const std::string path = dir.path("sec.vek");
    ASSERT_EQ(vek::emit_key_file(path.c_str(), nullptr, 1798000000, 0, "Plain", alice.n, alice.e, alice.d, alice.p,
                                 alice.q, alice.u),
              0);
    // Nothing but the key file may remain in the directory, such as a temporary file with secret
    // numbers in it.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"sec.vek"});
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Readable and writable by the owner alone, as the private integers are in the clear.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    using keytest::operator+;
    const bytes parts = wire(alice.d) + wire(alice.p) + wire(alice.q) + wire(alice.u);
    unsigned sum = 0;
    for (std::uint8_t b : parts) sum += b;
    // Cipher byte 0 stands before the clear integers and is not part of the sum. Alice's private
    // magnitudes take 128 + 3 * 64 = 320 bytes, which could add up to 81600, so only the low 16
    // bits of the sum are stored, high byte first.
    const bytes body = from_hex("03 6b2b4d80 0000 01") + wire(alice.n) + wire(alice.e) + bytes{0} + parts +
                       bytes{static_cast<std::uint8_t>(sum >> 8 & 0xff), static_cast<std::uint8_t>(sum)};
    const bytes expected =
        bytes{0x95, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())} + body +
        keytest::user_id_packet("Plain");
    EXPECT_EQ(to_hex(keytest::read_file(path)), to_hex(expected));

    keytest::key_numbers back;
    std::string uid;
    // No pass phrase is needed, as the cipher byte is 0.
    ASSERT_EQ(keytest::read_secret(path, nullptr, back, &uid), 0);
    EXPECT_EQ(uid, "Plain");
    EXPECT_EQ(vek::mpi_cmp(back.d, alice.d), 0);
    EXPECT_EQ(vek::mpi_cmp(back.u, alice.u), 0);
}

TEST_F(KeyFiles, SecretFileProtectedEncryptsPrefixAndEachMagnitudeAfterAResync) {
    const std::string path = dir.path("sec.vek");
    std::uint8_t key[16];
    keytest::passphrase_key("new pass", key);
    vek::cfb_context ctx;
    vek::cfb_start(ctx, key);
    ASSERT_EQ(vek::emit_key_file(path.c_str(), &ctx, 1798000000, 0, "Locked", alice.n, alice.e, alice.d, alice.p,
                                 alice.q, alice.u),
              0);
    const bytes file = keytest::read_file(path);
    // 3 + 8 + 130 + 3 = 144 for Alice's key. The cipher byte is at 144, the encrypted prefix from
    // 145 to 152, and the first private integer at 153, which is public_end + 9.
    const std::size_t public_end = 3 + 8 + wire(alice.n).size() + wire(alice.e).size();
    ASSERT_GT(file.size(), public_end + 9);
    EXPECT_EQ(file[public_end], 1);  // cipher byte

    // Decrypt by hand: prefix, then per integer a resync and its magnitude.
    vek::cfb_context check;
    // Starts afresh from the same key, because the feedback state has to be the one the writer
    // began with, not the one it ended with.
    vek::cfb_start(check, key);
    bytes prefix(file.begin() + static_cast<long>(public_end) + 1, file.begin() + static_cast<long>(public_end) + 9);
    // The decrypted prefix is not compared with anything; the step is needed to bring the feedback
    // state to where the writer had it before the first integer.
    vek::cfb_decrypt(check, prefix.data(), prefix.data(), 8);
    std::size_t at = public_end + 9;
    unsigned sum = 0;
    for (const vek::mp_unit* x : {alice.d, alice.p, alice.q, alice.u}) {
        const bytes plain = wire(x);
        ASSERT_LE(at + plain.size(), file.size());
        // The bit count is in the clear; the magnitude is not.
        EXPECT_EQ(file[at], plain[0]);
        EXPECT_EQ(file[at + 1], plain[1]);
        bytes magnitude(file.begin() + static_cast<long>(at) + 2, file.begin() + static_cast<long>(at + plain.size()));
        EXPECT_NE(to_hex(magnitude), to_hex(bytes(plain.begin() + 2, plain.end())));
        // Has to stand where the writer resyncs, once before each magnitude and not before the
        // clear bit count; otherwise the two feedback states part and the magnitude comes out
        // wrong.
        vek::cfb_resync(check);
        vek::cfb_decrypt(check, magnitude.data(), magnitude.data(), magnitude.size());
        EXPECT_EQ(to_hex(magnitude), to_hex(bytes(plain.begin() + 2, plain.end())));
        // The checksum is taken over the plain bytes, bit counts included, although the magnitudes
        // are stored encrypted.
        for (std::uint8_t b : plain) sum += b;
        at += plain.size();
    }
    // The checksum itself is in the clear. The user ID packet is 2 + 6 = 8 bytes for "Locked", and
    // no trust packet follows in a secret file.
    ASSERT_EQ(file.size(), at + 2 + 8);  // checksum, then the user ID packet
    EXPECT_EQ(file[at] << 8 | file[at + 1], static_cast<int>(sum & 0xffff));
    EXPECT_EQ(to_hex(bytes(file.begin() + static_cast<long>(at) + 2, file.end())),
              to_hex(keytest::user_id_packet("Locked")));

    keytest::key_numbers back;
    EXPECT_EQ(keytest::read_secret(path, nullptr, back), vek::KEYRING_LOCKED);
    // The pass phrase of the file the numbers came from does not open the new one, which is bound
    // to the key given to emit_key_file.
    EXPECT_EQ(keytest::read_secret(path, "alice pass", back), vek::KEYRING_LOCKED);
    ASSERT_EQ(keytest::read_secret(path, "new pass", back), 0);
    EXPECT_EQ(vek::mpi_cmp(back.d, alice.d), 0);
    EXPECT_EQ(vek::mpi_cmp(back.q, alice.q), 0);
}

TEST_F(KeyFiles, UnwritablePathIsReported) {
    keytest::message_capture messages;
    // The directories in between are not made, so the file cannot be created; the result is -1 and
    // the message has to name the whole path.
    const std::string path = dir.path("missing/sub/key.vek");
    EXPECT_EQ(
        vek::emit_key_file(path.c_str(), nullptr, 1, 0, "x", alice.n, alice.e, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(messages.take(), "\n\aUnable to create key file '" + path + "'.\n");
}

TEST_F(KeyFiles, EveryByteFlipAndCutOfAProtectedKeyIsRefusedCleanly) {
    const std::string path = dir.path("sec.vek");
    const bytes original = keytest::read_file(keytest::foreign("bob/secring.vek"));
    // End of Bob's secret certificate: 112 bytes of public part, 1 + 8 for cipher byte and prefix,
    // 98 for d, 50 each for p, q and u, and 2 of checksum make 371 = 0x173. Since i stays below
    // it, a cut always leaves the certificate incomplete.
    const std::size_t cert_end = 0x173;
    for (std::size_t i = 3; i < cert_end; ++i) {
        for (bool cut : {false, true}) {
            bytes damaged = original;
            if (cut)
                damaged.resize(i);
            else
                damaged[i] ^= 0x41;
            keytest::write_file(path, damaged);
            keytest::message_capture quiet;
            keytest::key_numbers key;
            const int r = keytest::read_secret(path, "bob pass", key);
            // A flip may hit a byte nothing checks (time, validity, the
            // prefix); otherwise the key is refused, never misread.
            EXPECT_TRUE(r == 0 || r == vek::KEYRING_MALFORMED || r == vek::KEYRING_LOCKED ||
                        r == vek::KEYRING_UNSUPPORTED || r == vek::KEYRING_BAD_LENGTH)
                << "offset " << i << " cut " << cut << " gave " << r;
            if (cut) {
                EXPECT_NE(r, 0) << i;
            }
            // Where a flip goes unnoticed, the numbers read still have to belong together.
            if (r == 0) {
                vek::mpi product;
                vek::mpi_multiply(product, key.p, key.q);
                EXPECT_EQ(vek::mpi_cmp(product, key.n), 0) << i;
            }
            // A read may leave the precision at the width of a damaged modulus, and the next round
            // must not start from that.
            vek::select_precision(vek::MPI_MAX_UNITS);
        }
    }
}

TEST_F(KeyPackets, KeyringCutInsideAPacketIsNeverReadAsWhole) {
    // Cut at every offset: a cut at a packet boundary reads to the end of
    // the file; any other cut ends in an error, whether the reader reads the
    // fields of the cut packet or steps over them.
    const bytes ring = keytest::read_file(keytest::foreign("keyring-both.vek"));
    ASSERT_EQ(ring.size(), 0x1e9u);
    const std::vector<std::size_t> ends = {0x90, 0x93, 0xb6, 0xb9, 0x151, 0x154, 0x1c4, 0x1c7, 0x1e6, 0x1e9};
    for (std::size_t cut = 1; cut <= ring.size(); ++cut) {
        // The whole ring counts as well, because its size is the last entry of ends. All other
        // offsets lie inside a packet.
        const bool whole = std::find(ends.begin(), ends.end(), cut) != ends.end();
        const bytes part(ring.begin(), ring.begin() + static_cast<long>(cut));
        // Way 0 asks for the type byte alone, way 1 also for the modulus, and way 2 skips without
        // parsing.
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(testing::Message() << "cut " << cut << " way " << way);
            stream s(part);
            int ctb = 0;
            vek::mpi n;
            const vek::keyring_fields fields =
                way == 1 ? vek::keyring_fields{.ctb = &ctb, .n = n} : vek::keyring_fields{.ctb = &ctb};
            int rc = 0;
            // The ring has 10 packets, so 20 rounds always reach its end or an error. A reader
            // that kept reporting success would leave rc at 0 and fail either check below.
            for (int i = 0; i < 20 && rc == 0; ++i)
                rc = way == 2 ? vek::keyring_skip_packet(s.r) : vek::parse_keyring_packet(s.r, nullptr, fields);
            if (whole)
                EXPECT_EQ(rc, vek::KEYRING_EOF);
            else
                EXPECT_TRUE(rc == vek::KEYRING_BAD_LENGTH || rc == vek::KEYRING_MALFORMED) << rc;
        }
    }
}
