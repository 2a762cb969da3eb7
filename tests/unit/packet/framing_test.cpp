/*
 * Checks how packet headers, lengths, checksums, counted strings and big integers are turned into
 * bytes and read back. Most tests walk a table of cases: a value is written to a buffer or
 * temporary file, compared as hex with the expected bytes, then read back. Big integers are built
 * by helpers here and compared with OpenSSL, so that a mistake shared by writer and reader still
 * shows. The number of units used for integers is global state, so the fixture widens it before
 * and after each test. The encrypted round trip also depends on order: reading must repeat the
 * cipher steps of writing.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/cfb.h"
#include "crypto/mpi.h"
#include "harness/capture.h"
#include "packet/framing.h"
#include "support/globals.h"

using bytes = std::vector<std::uint8_t>;

namespace {

using vektest::message_capture;

// Takes two digits at a time; an empty string gives no bytes, and an odd digit at the end would be
// dropped.
bytes from_hex(const std::string& hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string to_hex(const bytes& v) { return to_hex(v.data(), v.size()); }

// Owns an unnamed temporary file, which disappears when the destructor closes it. Objects must not
// be copied, since both copies would close the same stream.
struct temp_stream {
    std::FILE* f = std::tmpfile();
    temp_stream() = default;
    explicit temp_stream(const bytes& content) {
        if (!content.empty()) {
            EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        }
        // Puts the position back at the start, so the code under test reads from the first byte.
        std::rewind(f);
    }
    ~temp_stream() { std::fclose(f); }
    bytes contents() {
        // The stream may just have been written to, and C requires a flush or a reposition before
        // reading. Afterwards the position is at the end, so a caller that reads again has to
        // rewind.
        std::fflush(f);
        std::rewind(f);
        bytes out;
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
        return out;
    }
};

// An mpi from big-endian bytes, built here independently of the code under test.
void mpi_from_be(vek::mp_unit* v, const bytes& be) {
    // Units are 32 bits wide, least significant first, and the unused ones must be zero because
    // the tests compare whole arrays. For the bytes 01 00 00 00 00 the first has low = 4, so it
    // goes into the lowest byte of v[1].
    for (int i = 0; i < vek::MPI_MAX_UNITS; ++i) v[i] = 0;
    for (std::size_t j = 0; j < be.size(); ++j) {
        std::size_t low = be.size() - 1 - j;
        v[low / 4] |= static_cast<vek::mp_unit>(be[j]) << (8 * (low % 4));
    }
}

// Gives a number of exactly the requested bit length, without leading zero bytes.
bytes random_be(std::mt19937& rng, int bits) {
    bytes be(static_cast<std::size_t>((bits + 7) / 8));
    for (auto& b : be) b = static_cast<std::uint8_t>(rng());
    if (!be.empty()) {
        int top = (bits - 1) % 8;
        // Clears the bits above the top one and sets that one. For 1021 bits there are 128 bytes
        // and top is 4, so the first byte falls between 0x10 and 0x1f.
        be[0] = static_cast<std::uint8_t>((be[0] & ((1u << top) - 1)) | (1u << top));
    }
    return be;
}

const char UNSUPPORTED[] = "\n\aUnsupported packet format - you need a newer version of VEK for this file.\n";

class Framing : public ::testing::Test {
  protected:
    // Tests that narrow the precision would otherwise leave it so for the next test, where wide
    // integers would be refused.
    void SetUp() override { vek::select_precision(vek::MPI_MAX_UNITS); }
    void TearDown() override { vek::select_precision(vek::MPI_MAX_UNITS); }
};

}  // namespace

TEST_F(Framing, HeaderWidthRuleAndLengthReadBack) {
    // The low two bits of the first byte give the width of the length: 0 for one byte, 1 for two,
    // 2 for four. The cases sit on both sides of each limit, such as 255 (acff) and 256 (ad0100),
    // and force_long picks four bytes even for 5.
    struct {
        int type;
        std::uint32_t length;
        bool force_long;
        const char* header;
    } cases[] = {
        {vek::CTB_PLAINTEXT, 0, false, "ac00"},
        {vek::CTB_PLAINTEXT, 255, false, "acff"},
        {vek::CTB_PLAINTEXT, 256, false, "ad0100"},
        {vek::CTB_PLAINTEXT, 65535, false, "adffff"},
        {vek::CTB_PLAINTEXT, 65536, false, "ae00010000"},
        {vek::CTB_PLAINTEXT, 0xffffffffu, false, "aeffffffff"},
        {vek::CTB_PLAINTEXT, 5, true, "ae00000005"},
        {vek::CTB_CKE, 0, true, "a600000000"},
        {vek::CTB_RSA_SESSKEY, 140, false, "848c"},
        {vek::CTB_SIGNATURE, 300, false, "89012c"},
        {vek::CTB_PUBLIC_KEY, 1000, false, "9903e8"},
        {vek::CTB_SECRET_KEY, 400, false, "950190"},
        {vek::CTB_TRUST, 1, false, "b001"},
        {vek::CTB_USER_ID, 20, false, "b414"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        temp_stream out;
        ASSERT_EQ(vek::write_packet_header(out.f, c.type, c.length, c.force_long), 0);
        bytes written = out.contents();
        EXPECT_EQ(to_hex(written), c.header);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(vek::ctb_type(written[0]), c.type);

        // The reader gets the first byte as an argument, so the stream starts at the length field.
        // End of file afterwards shows that it took the whole field.
        temp_stream in(bytes(written.begin() + 1, written.end()));
        EXPECT_EQ(vek::read_packet_length(written[0], in.f), static_cast<long>(c.length));
        EXPECT_EQ(std::fgetc(in.f), EOF);
    }
}

TEST_F(Framing, HeaderWriteFailureIsReported) {
    // The stream is open for reading, so a write to it fails without needing a full disk.
    std::FILE* ro = std::fopen("/dev/null", "rb");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(vek::write_packet_header(ro, vek::CTB_PLAINTEXT, 10, false), vek::PACKET_WRITE_ERROR);
    std::fclose(ro);
}

TEST_F(Framing, MalformedLengthFields) {
    struct {
        int ctb;
        const char* following;
        // Errors and lengths share this return value, so a four-byte length has to stay positive:
        // 0x80000000 must not turn into a negative number.
        long expected;
        const char* what;
    } cases[] = {
        {0xa3, "0102", vek::PACKET_NO_LENGTH, "code 3: no length field, nothing read"},
        {0xac, "", vek::PACKET_SHORT_LENGTH, "1-byte length missing"},
        {0xad, "01", vek::PACKET_SHORT_LENGTH, "2-byte length cut after one byte"},
        {0xae, "000102", vek::PACKET_SHORT_LENGTH, "4-byte length cut after three bytes"},
        {0xae, "80000000", 0x80000000L, "4-byte length with the top bit set is unsigned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes rest = from_hex(c.following);
        temp_stream in(rest);
        EXPECT_EQ(vek::read_packet_length(c.ctb, in.f), c.expected);
        if (c.expected == vek::PACKET_NO_LENGTH) {
            EXPECT_EQ(std::ftell(in.f), 0L);
        }
    }
}

TEST_F(Framing, KnownPacketTest) {
    struct {
        // An int, as fgetc returns it, so that EOF can be passed straight in.
        int byte;
        bool known;
    } cases[] = {
        {0x84, true},  {0x85, true},  {0x89, true},  {0x95, true},  {0x99, true},  {0xa3, true},
        {0xa6, true},  {0xa8, true},  {0xac, true},  {0xae, true},  {0xb0, false},  // trust
        {0xb4, false},                                                              // user ID
        {0xb8, false},                                                              // comment
        {0x80, false}, {0x8c, false}, {0x90, false}, {0x9c, false}, {0xbc, false}, {0xfc, false},
        {0x19, false},  // public key type bits without bit 7
        {0x2d, false},  // text
        {EOF, false},   // end of file from fgetc
    };
    for (const auto& c : cases) EXPECT_EQ(vek::is_known_packet(c.byte), c.known) << std::hex << c.byte;
}

TEST_F(Framing, VersionAndAlgorithmBytes) {
    constexpr int NO = vek::PACKET_UNSUPPORTED;
    struct {
        int byte, wanted;  // wanted < 0: check_version
        int expected;
    } cases[] = {
        {2, -1, 0}, {3, -1, 0}, {0, -1, NO}, {1, -1, NO}, {4, -1, NO}, {255, -1, NO}, {1, 1, 0}, {0, 1, NO}, {2, 1, NO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("byte " + std::to_string(c.byte) + " wanted " + std::to_string(c.wanted));
        // A new capture for each case, so that a message from one case cannot be counted for the
        // next.
        message_capture capture;
        int rc = c.wanted < 0 ? vek::check_version(c.byte) : vek::check_equal(c.byte, c.wanted);
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(capture.take(), c.expected ? UNSUPPORTED : "");
    }
}

TEST_F(Framing, ChecksumAndByteOrder) {
    EXPECT_EQ(vek::checksum16(nullptr, 0), 0);
    bytes ff(300, 0xff);  // 76500 = 65536 + 10964
    EXPECT_EQ(vek::checksum16(ff.data(), ff.size()), 10964);
    bytes mixed = from_hex("0102fe80");
    // A plain sum of the bytes, 385, which stays below 65536 and so is not reduced.
    EXPECT_EQ(vek::checksum16(mixed.data(), mixed.size()), 1 + 2 + 254 + 128);

    std::uint8_t b[4];
    vek::put_be16(b, 0xa1b2);
    EXPECT_EQ(to_hex(b, 2), "a1b2");
    EXPECT_EQ(vek::get_be16(b), 0xa1b2);
    vek::put_be32(b, 0xdeadbeefu);
    EXPECT_EQ(to_hex(b, 4), "deadbeef");
    EXPECT_EQ(vek::get_be32(b), 0xdeadbeefu);
}

TEST_F(Framing, CountedStrings) {
    for (std::size_t n : {0u, 1u, 23u, 255u, 300u}) {
        SCOPED_TRACE("length " + std::to_string(n));
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('A' + i % 26);
        // The conversion works in place: the count takes the first byte and the text moves up by
        // one, which fits because the terminating zero gives the buffer n + 1 bytes.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        vek::to_counted(buf.data());
        // The count is a single byte, so 300 characters are cut to 255.
        std::size_t kept = std::min<std::size_t>(n, 255);
        EXPECT_EQ(static_cast<unsigned char>(buf[0]), kept);
        EXPECT_EQ(std::string(buf.data() + 1, kept), text.substr(0, kept));
        vek::from_counted(buf.data());
        EXPECT_EQ(std::string(buf.data()), text.substr(0, kept));
    }
}

TEST_F(Framing, IntegerWireFormAgainstOpenSsl) {
    struct {
        const char* value;  // big-endian hex, "" for zero
        const char* wire;
    } fixed[] = {
        {"", "0000"},  // bit count 0, no magnitude
        {"01", "000101"},
        {"80", "000880"},
        {"0100", "00090100"},
        {"ffffffff", "0020ffffffff"},
        {"0100000000", "00210100000000"},
    };
    for (const auto& c : fixed) {
        SCOPED_TRACE(c.wire);
        vek::mpi v;
        mpi_from_be(v, from_hex(c.value));
        std::uint8_t wire[vek::MPI_WIRE_MAX];
        std::size_t n = vek::mpi_to_wire(wire, v);
        EXPECT_EQ(to_hex(wire, 2 + n), c.wire);
        vek::mpi back;
        // Filled with junk first, so the comparison of the full array shows that the reader clears
        // the units above the value.
        for (auto& u : back) u = 0xdeadbeef;
        bytes w = from_hex(c.wire);
        // The result is the number of units used, rounded up from the bit count: 33 bits give (33
        // + 31) / 32 = 2, and zero gives 0.
        EXPECT_EQ(vek::mpi_from_wire(back, w.data(), w.size()), static_cast<int>((vek::get_be16(w.data()) + 31) / 32));
        EXPECT_EQ(0, std::memcmp(back, v, sizeof(vek::mp_unit) * vek::MPI_MAX_UNITS));
    }

    std::mt19937 rng(31);
    for (int i = 0; i < 100; ++i) {
        int bits = std::uniform_int_distribution<int>(1, vek::MPI_MAX_BITS)(rng);
        bytes be = random_be(rng, bits);
        BIGNUM* bn = BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr);
        bytes oracle(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, oracle.data());
        SCOPED_TRACE("bits " + std::to_string(bits));
        // Confirms that random_be made the length it was asked for; the later checks rely on it.
        ASSERT_EQ(BN_num_bits(bn), bits);

        vek::mpi v;
        mpi_from_be(v, be);
        std::uint8_t wire[vek::MPI_WIRE_MAX];
        std::size_t n = vek::mpi_to_wire(wire, v);
        EXPECT_EQ(vek::get_be16(wire), bits);
        EXPECT_EQ(to_hex(wire + 2, n), to_hex(oracle));
        BN_free(bn);

        vek::mpi back;
        EXPECT_EQ(vek::mpi_from_wire(back, wire, 2 + n), (bits + 31) / 32);
        EXPECT_EQ(0, std::memcmp(back, v, sizeof back));
    }
}

TEST_F(Framing, FromWireRespectsPrecisionAndBufferEnd) {
    std::mt19937 rng(1024);
    bytes be = random_be(rng, 1024);
    bytes wire = {0x04, 0x00};
    wire.insert(wire.end(), be.begin(), be.end());

    vek::mpi v;
    for (auto& u : v) u = 0x5a5a5a5a;
    // 31 units hold 992 bits, too few for 1024, so the integer is refused. 32 units hold it
    // exactly.
    vek::select_precision(31);
    EXPECT_EQ(vek::mpi_from_wire(v, wire.data(), wire.size()), vek::MPI_WIRE_TOO_LARGE);
    EXPECT_EQ(v[0], 0x5a5a5a5au);  // left unchanged
    vek::select_precision(32);
    EXPECT_EQ(vek::mpi_from_wire(v, wire.data(), wire.size()), 32);
    vek::mpi want;
    mpi_from_be(want, be);
    // Compares 32 units, the selected precision; those above it are not looked at.
    EXPECT_EQ(0, std::memcmp(v, want, 32 * sizeof(vek::mp_unit)));

    // One byte short in the magnitude, then too short even for the bit count.
    EXPECT_EQ(vek::mpi_from_wire(v, wire.data(), wire.size() - 1), vek::MPI_WIRE_TRUNCATED);
    EXPECT_EQ(vek::mpi_from_wire(v, wire.data(), 1), vek::MPI_WIRE_TRUNCATED);
}

TEST_F(Framing, LoadIntegerMalformedInputs) {
    struct {
        std::string file;  // hex
        // Tells load_integer that the value is a modulus, whose size becomes the new precision:
        // 1024 bits give 32 units. The precision changes only after a complete read, and it may
        // shrink but not grow beyond the current one.
        bool sets_precision;
        int precision;
        // Bytes taken from the file, bit count included, or -1. A 1024-bit value gives 2 + 128 =
        // 130.
        long expected;
        int precision_after;
        const char* what;
    } cases[] = {
        {"", false, 258, -1, 258, "empty file"},
        {"00", false, 258, -1, 258, "bit count cut short"},
        {"0010ab", false, 258, -1, 258, "magnitude one byte short"},
        {"0000", false, 258, 2, 258, "zero: bit count only"},
        {"0000", true, 258, 2, 258, "zero does not set the precision"},
        {"0009"
         "0100",
         false, 258, 4, 258, "nine bits, two bytes"},
        {"0401" + std::string(258, 'f'), false, 32, -1, 32, "1025 bits above a 32-unit precision"},
        {"2041" + std::string(2 * 1033, 'f'), true, 258, -1, 258, "modulus of 8257 bits"},
        {"0400" + std::string(256, 'f'), true, 258, 130, 32, "1024-bit modulus sets 32 units"},
        {"0800" + std::string(512, 'f'), true, 32, -1, 32, "2048-bit modulus above a 32-unit precision"},
        {"0400" + std::string(256, 'f'), true, 64, 130, 32, "modulus narrows a wider precision"},
        {"0400" + std::string(254, 'f'), true, 258, -1, 258, "short modulus leaves the precision"},
        {"2040" + std::string(2 * 1032, 'f'), true, 258, 1034, 258, "largest modulus, 8256 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vek::select_precision(c.precision);
        temp_stream in(from_hex(c.file));
        vek::mpi v;
        EXPECT_EQ(vek::load_integer(v, in.f, c.sets_precision, nullptr, nullptr), c.expected);
        EXPECT_EQ(vek::precision_units, c.precision_after);
        if (c.expected > 0) {
            std::uint8_t wire[vek::MPI_WIRE_MAX];
            std::size_t n = vek::mpi_to_wire(wire, v);
            EXPECT_EQ(to_hex(wire, 2 + n), c.file);
        }
    }
}

TEST_F(Framing, SecretIntegersRoundTripWithChecksum) {
    std::mt19937 rng(77);
    std::uint8_t key[16];
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    // The sizes cover whole and partial top bytes, zero, and a value of one byte.
    std::vector<bytes> values = {random_be(rng, 1021), random_be(rng, 512), random_be(rng, 509), {}, random_be(rng, 7)};
    temp_stream file;

    // Writer: a random block through the cipher first (as a key writer does),
    // then the integers, each resynchronised.
    vek::cfb_context ctx;
    vek::cfb_start(ctx, key);
    std::uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    vek::cfb_encrypt(ctx, block, block, 8);
    ASSERT_EQ(std::fwrite(block, 1, 8, file.f), 8u);
    std::uint16_t written_sum = 0;
    unsigned plain_sum = 0;
    for (const auto& be : values) {
        vek::mpi v;
        mpi_from_be(v, be);
        std::uint8_t wire[vek::MPI_WIRE_MAX];
        std::size_t n = vek::mpi_to_wire(wire, v);
        // The checksum runs over the plain wire form, bit count included, and not over the
        // encrypted bytes. The total is kept wide here and cut to 16 bits for the comparison.
        plain_sum += vek::checksum16(wire, 2 + n);
        EXPECT_EQ(vek::store_integer(v, file.f, &ctx, &written_sum), static_cast<long>(2 + n));
    }
    vek::cfb_end(ctx);
    EXPECT_EQ(written_sum, static_cast<std::uint16_t>(plain_sum));

    // On disk: bit counts in the clear, magnitudes not.
    bytes disk = file.contents();
    std::size_t at = 8;
    for (const auto& be : values) {
        int bits = 0;
        if (!be.empty()) {
            // Works out the bit count from the bytes: 1021 bits are 127 full bytes and 5 bits in
            // the top one, 8 * 127 + 5.
            bits = 8 * static_cast<int>(be.size() - 1);
            for (unsigned top = be[0]; top != 0; top >>= 1) ++bits;
        }
        EXPECT_EQ(vek::get_be16(&disk[at]), bits);
        // A very short magnitude could encrypt to itself by chance, so only longer ones are
        // compared.
        if (be.size() > 4) {
            EXPECT_NE(to_hex(&disk[at + 2], be.size()), to_hex(be));
        }
        at += 2 + be.size();
    }
    // The 8-byte block, five bit counts and 257 magnitude bytes make 275, with nothing left over.
    EXPECT_EQ(at, disk.size());

    // Reader: the same steps with a fresh context give back every value.
    std::rewind(file.f);
    vek::cfb_start(ctx, key);
    ASSERT_EQ(std::fread(block, 1, 8, file.f), 8u);
    // The block must be decrypted before the integers, as it was encrypted before them, to bring
    // the cipher to the same state. Its last byte, 8, shows that the key fits.
    vek::cfb_decrypt(ctx, block, block, 8);
    EXPECT_EQ(block[7], 8);
    std::uint16_t read_sum = 0;
    for (const auto& be : values) {
        vek::mpi v, want;
        mpi_from_be(want, be);
        EXPECT_EQ(vek::load_integer(v, file.f, false, &ctx, &read_sum), static_cast<long>(2 + be.size()));
        EXPECT_EQ(0, std::memcmp(v, want, sizeof v));
    }
    vek::cfb_end(ctx);
    EXPECT_EQ(read_sum, written_sum);

    // A wrong key reads garbage magnitudes, which the checksum exposes.
    std::rewind(file.f);
    key[0] ^= 1;
    vek::cfb_start(ctx, key);
    ASSERT_EQ(std::fread(block, 1, 8, file.f), 8u);
    vek::cfb_decrypt(ctx, block, block, 8);
    std::uint16_t wrong_sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        vek::mpi v;
        // Still succeeds with the wrong key: the bit counts are in the clear, so the right number
        // of bytes is read and only the values are wrong.
        EXPECT_GT(vek::load_integer(v, file.f, false, &ctx, &wrong_sum), 0);
    }
    vek::cfb_end(ctx);
    EXPECT_NE(wrong_sum, written_sum);
}

TEST_F(Framing, StoreIntegerShortWrite) {
    std::FILE* ro = std::fopen("/dev/null", "rb");
    ASSERT_NE(ro, nullptr);
    vek::mpi v;
    mpi_from_be(v, from_hex("0102030405"));
    EXPECT_EQ(vek::store_integer(v, ro, nullptr, nullptr), -1);
    std::fclose(ro);
}

TEST_F(Framing, ReadFileHead) {
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X
    // characters.
    char name[] = "/tmp/vek-head-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\xa3\x01xyz", 5), 5);
    close(fd);
    std::uint8_t buf[8];
    // A filler other than zero, so that clearing the rest of the buffer can be seen.
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(vek::read_file_head(name, buf, sizeof buf), 5);
    EXPECT_EQ(to_hex(buf, sizeof buf), "a30178797a000000");  // cleared past the data
    EXPECT_EQ(vek::read_file_head(name, buf, 1), 1);
    EXPECT_EQ(buf[0], 0xa3);
    std::remove(name);
    // With the file removed the result is -1, distinct from any byte count.
    EXPECT_EQ(vek::read_file_head(name, buf, sizeof buf), -1);
}
