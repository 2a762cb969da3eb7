// Hostile files as users meet them: huge or empty keyrings, packet lengths
// of 4 GiB, an armor of 100 000 parts, layers nested 10 000 deep, integers
// wider than any key, control characters in user IDs and recorded names.
// Each gets a clear message and a status, ends without a crash and without
// hanging, and nothing it prints can move the cursor or retitle the window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

using vektest::has;

namespace {

// Builds oversized, truncated and deeply nested packets, armor parts and keyrings byte by byte and
// feeds them to the programs. The small builders feed one another: literal() goes into
// compressed(), which nested() repeats, and write_parts() uses radix64() and crc24() for its
// armor. Each row of the table in the test pairs a setup function with arguments, an exit status
// and a piece of the expected output. The loop after it gives every row a fresh key directory with
// Alice's keyrings before the setup runs, so a setup may replace them.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Low byte first, the order of the length fields in a stored deflate block: 0x1234 gives 34 12.
std::string le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A packet with a 2-byte length field.
std::string packet2(unsigned char ctb, const std::string& body) {
    // The size is cut to 16 bits, so a body must stay within 65535 bytes. The longest one here is
    // the session key packet with 1 + 8 + 3 + 8192 = 8204 bytes.
    return std::string(1, static_cast<char>(ctb)) + be16(static_cast<unsigned>(body.size())) + body;
}

// A literal packet (1-byte length) holding `data` under the recorded `name`.
std::string literal(const std::string& data, const std::string& name = "") {
    std::string body(1, 'b');
    // The name length is one byte, and the name follows it directly; the four zero bytes after
    // that are the date field.
    body += static_cast<char>(name.size());
    body += name;
    body.append(4, '\0');
    body += data;
    // "hello" without a name gives AC, then 11 (mode 1, name length 1, date 4, data 5), then the
    // body. The length is a single byte, so name and data together may take at most 249 bytes.
    return std::string("\xAC", 1) + static_cast<char>(body.size()) + body;
}

// A compressed packet around `inner`, the stream made of stored blocks.
std::string compressed(const std::string& inner) {
    // The low two bits of A3 mean a packet without a length, which runs to the end of the data, so
    // a layer can be put around another without counting bytes. The 01 selects ZIP, a raw deflate
    // stream.
    std::string out("\xA3\x01", 2);
    // The test for at == 0 lets empty input through once, so that the stream still gets its final
    // block.
    for (std::size_t at = 0; at < inner.size() || at == 0;) {
        const std::size_t n = std::min<std::size_t>(65535, inner.size() - at);
        const bool last = at + n >= inner.size();
        // The block header byte: bit 0 marks the last block, and the type bits left at zero mean
        // stored data.
        out += static_cast<char>(last ? 1 : 0);
        // The length is followed by its ones' complement, which an inflater checks: 5 bytes give
        // 05 00 FA FF.
        out += le16(static_cast<unsigned>(n)) + le16(static_cast<unsigned>(n ^ 0xFFFF));
        out.append(inner, at, n);
        at += n;
        if (last) break;
    }
    return out;
}

// A layer adds 7 bytes, 2 for the packet and 5 for the block, as long as the inner data fits one
// block, so 10 000 layers make a file of only about 73 kB. With the literal inside, nested(31) is
// 32 layers, the most that the expected message allows.
std::string nested(int depth) {
    std::string d = literal("hello");
    for (int i = 0; i < depth; ++i) d = compressed(d);
    return d;
}

// Radix-64 and the armor's CRC-24, written from the format.
std::string radix64(const std::string& data) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        std::uint32_t v = 0;
        // Missing bytes at the end count as zero, so the digits of a short last group still line
        // up from the top of the 24 bits.
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
        // A group of n bytes gives n + 1 digits and then '='. The single byte 0x41 becomes
        // 0x410000, whose first two digits are both 16, hence "QQ==".
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}
std::uint32_t crc24(const std::string& data) {
    std::uint32_t crc = 0xB704CE;
    for (unsigned char b : data) {
        crc ^= static_cast<std::uint32_t>(b) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            // The polynomial has bit 24 set itself, so this also clears the bit that was just
            // shifted out. Empty data returns the start value B704CE.
            if ((crc & 0x1000000u) != 0) crc ^= 0x1864CFBu;
        }
    }
    return crc & 0xFFFFFFu;
}

// The name of the part file after `name`, as the reader looks for it: the
// number at the end raised by one, a '1' in place of the character before
// it once all its digits were nines (msg.asc, msg.as1 ... msg.as9, msg.a10).
std::string next_part_name(std::string name) {
    std::size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) {
        --i;
        // Any digit below nine ends the carry: msg.a19 first becomes msg.a10 here and then msg.a20
        // on the next turn.
        if (name[i] != '9') {
            ++name[i];
            return name;
        }
        name[i] = '0';
    }
    // The character before the digits gives way even if it is the dot: msg.999 is followed by
    // msg1000, and part 100 000 is named ms99999.
    name[i - 1] = '1';
    return name;
}

// An armored literal packet split into `parts` part files of one 48-byte
// line each, of which the first `present` are written.
void write_parts(const vektest::KeyDir& dir, int parts, int present) {
    const std::size_t data_length = static_cast<std::size_t>(parts) * 48 - 10;
    std::string body(1, 'b');
    body.append(5, '\0');
    // The varying bytes make the parts differ from their neighbours, so parts joined in the wrong
    // order would change the data.
    for (std::size_t i = 0; i < data_length; ++i) body += static_cast<char>(i * 7);
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    const std::string payload = std::string("\xAE", 1) + static_cast<char>(length >> 24) +
                                static_cast<char>(length >> 16) + static_cast<char>(length >> 8) +
                                static_cast<char>(length) + body;
    std::string name = "msg.asc";
    // Only `present` files are written while the tag goes on announcing `parts`; with 3 of 100 000
    // the reader has to miss section 4.
    for (int k = 1; k <= present; ++k) {
        // The payload is 5 header bytes, 6 bytes of mode, name length and date, and parts * 48 -
        // 10 bytes of data, that is parts * 48 + 1. The last part takes all that remains, so
        // nothing is dropped.
        const std::string mine =
            payload.substr(static_cast<std::size_t>(k - 1) * 48, k < parts ? 48 : std::string::npos);
        // The checksum covers this part's bytes alone, not the whole message.
        const std::uint32_t c = crc24(mine);
        const std::string sum{static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
        const std::string tag = "PART " + std::to_string(k) + "/" + std::to_string(parts) + "-----\n";
        dir.write(name, "-----BEGIN VEK MESSAGE, " + tag + "\n" + radix64(mine) + "\n=" + radix64(sum) +
                            "\n-----END VEK MESSAGE, " + tag);
        name = next_part_name(name);
    }
}

// A sparse file of `size` zero bytes.
void write_zeros(const vektest::KeyDir& dir, const std::string& name, off_t size) {
    const int fd = ::open(dir.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failing ASSERT leaves only this helper and not the test that called it, and it compiles
    // only in a function returning void.
    ASSERT_GE(fd, 0);
    // Extending an empty file this way writes no data, so 1 GiB takes hardly any disk space where
    // the file system supports holes.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// The fixture key of Alice with its user ID replaced by 255 control
// characters, escape sequences among them.
std::string ring_with_control_user_id() {
    const std::string ring = vektest::fixture("alice/pubring.vek");
    std::string uid;
    // i % 31 + 1 stays within 1 to 31, so each byte is a control character and none is NUL; every
    // seventh is an escape.
    for (int i = 0; i < 255; ++i) uid += static_cast<char>(i % 7 == 0 ? 0x1B : i % 31 + 1);
    // Cuts out the 35 bytes from 0x93 up to 0xB6, the old user ID packet, and puts in one with the
    // one-byte length 255. Both offsets belong to this fixture and must change with it.
    return ring.substr(0, 0x93) + "\xB4\xFF" + uid + ring.substr(0xB6);
}

// Nothing printed but line ends, tabs and bells is a control character.
bool shows_no_control_characters(const std::string& text) {
    // The loop variable is unsigned because bytes from 0x80 up would be negative in a signed char
    // and count as below 0x20.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n' && c != '\t' && c != '\a' && c != '\r') || c == 0x7F) return false;
    return true;
}

// `says` has to appear somewhere in the combined output, and `status` is the exact exit status. A
// row that ends before `binary` runs vek; only the sorting row names another program.
struct hostile_case {
    const char* what;
    std::function<void(const vektest::KeyDir&)> setup;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    const char* says;
    const char* binary = VEK_BIN;
};

// The largest value of a 4-byte length field, 4 294 967 295, in files that really hold only a few
// bytes after it.
const std::string FOUR_GIB("\xFF\xFF\xFF\xFF", 4);
const std::string ALICE_ID = "\xB6\x29\xD5\xB7\x09\x0A\xC5\xED";

}  // namespace

TEST(HostileFiles, EachGetsAClearMessageAndAStatusInBoundedTime) {
    const std::vector<hostile_case> cases = {
        {"1 GiB keyring of zeros, encrypting to a key in it",
         [](const vektest::KeyDir& d) {
             // Replaces the ring that holds Alice's key, so the search for 'alice' has to get
             // through the zeros and find nothing.
             write_zeros(d, "pubring.vek", off_t{1} << 30);
             d.write("f.txt", "text\n");
         },
         {"-e", "f.txt", "alice"},
         {},
         21,
         "Cannot find the public key matching userid 'alice'"},
        {"1 GiB keyring of zeros, checking a signature",
         [](const vektest::KeyDir& d) {
             write_zeros(d, "pubring.vek", off_t{1} << 30);
             d.write("s.vek", vektest::fixture("signed-binary.vek"));
         },
         {"s.vek", "-o", "out.bin"},
         {},
         0,
         "Can't find the right public key"},
        {"1 GiB keyring of zeros, listed",
         [](const vektest::KeyDir& d) { write_zeros(d, "pubring.vek", off_t{1} << 30); },
         {"-kv"},
         {},
         15,
         "Could not read key from file"},
        {"1 GiB keyring of zeros, checked",
         [](const vektest::KeyDir& d) { write_zeros(d, "pubring.vek", off_t{1} << 30); },
         {"-kc"},
         {},
         17,
         "Could not read key from file"},
        {"1 GiB keyring of zeros, sorted",
         [](const vektest::KeyDir& d) { write_zeros(d, "zeros.vek", off_t{1} << 30); },
         {"+k", "zeros.vek"},
         {},
         3,
         "is not a VEK 2.x keyring",
         VEKSORT_BIN},
        {"literal packet of 4 GiB",
         [](const vektest::KeyDir& d) { d.write("p.vek", "\xAE" + FOUR_GIB + std::string("b\0\0\0\0\0abc", 9)); },
         {"p.vek", "-o", "out.bin"},
         {},
         3,
         "Literal data packet in 'p.vek' is damaged"},
        {"encrypted packet of 4 GiB",
         [](const vektest::KeyDir& d) { d.write("p.vek", "\xA6" + FOUR_GIB + std::string(20, 'x')); },
         {"-z", "pw", "p.vek", "-o", "out.bin"},
         {},
         32,
         "You need a pass phrase to decrypt this file."},
        {"signature packet of 4 GiB",
         [](const vektest::KeyDir& d) { d.write("p.vek", "\x8A" + FOUR_GIB + std::string("\x03\x05\x00", 3)); },
         {"p.vek", "-o", "out.bin"},
         {},
         30,
         "Badly-formed or corrupted signature certificate"},
        {"compressed packet of 4 GiB",
         [](const vektest::KeyDir& d) { d.write("p.vek", "\xA2" + FOUR_GIB + "\x01"); },
         {"p.vek", "-o", "out.bin"},
         {},
         33,
         "Decompression error"},
        {"armor of 100 000 parts",
         [](const vektest::KeyDir& d) { write_parts(d, 100000, 100000); },
         {"msg.asc", "-o", "out.bin"},
         {},
         0,
         "Plaintext filename: out.bin"},
        {"armor of 100 000 parts with the fourth missing",
         [](const vektest::KeyDir& d) { write_parts(d, 100000, 3); },
         {"msg.asc", "-o", "out.bin"},
         {},
         1,
         "Can't find section 4."},
        {"compressed packets nested 10 000 deep",
         [](const vektest::KeyDir& d) { d.write("n.vek", nested(10000)); },
         {"n.vek", "-o", "out.bin"},
         {},
         3,
         "holds more than 32 nested layers"},
        {"compressed packets nested 31 deep, as deep as a message may go",
         [](const vektest::KeyDir& d) { d.write("n.vek", nested(31)); },
         {"n.vek", "-o", "out.bin"},
         {},
         0,
         "Plaintext filename: out.bin"},
        {"session key of 65535 bits",
         [](const vektest::KeyDir& d) {
             // FF FF announces 65535 bits, and the 8192 bytes that go with it are all there, so
             // the integer is too wide but not cut short. Alice's key ID makes the packet one for
             // a secret key on the ring.
             d.write("s.vek", packet2(0x85, "\x03" + ALICE_ID + "\x01\xFF\xFF" + std::string(8192, '\x01')) +
                                  std::string("\xA6\x00\x10", 3) + std::string(16, '\0'));
         },
         {"s.vek", "-o", "out.bin"},
         {{"VEKPASS", "alice pass"}},
         31,
         "is not a cipher file"},
        {"signature integer of 8257 bits",
         [](const vektest::KeyDir& d) {
             // 20 41 is 8257 bits, which takes (8257 + 7) / 8 = 1033 bytes, again all present.
             d.write("s.vek",
                     packet2(0x89, std::string("\x03\x05\x00", 3) + std::string(12, '\0') +
                                       std::string("\x01\x01\x00\x00\x20\x41", 6) + std::string(1033, '\x01')) +
                         literal("hi"));
         },
         {"s.vek", "-o", "out.bin"},
         {},
         30,
         "Badly-formed or corrupted signature certificate"},
        {"public key with a modulus of 8257 bits",
         [](const vektest::KeyDir& d) {
             const std::string uid = "Big Key <big@example.org>";
             // The same width as a modulus, followed by a well-formed exponent (5 bits, value 17)
             // and user ID, so the modulus is the only odd thing about the key.
             d.write("pubring.vek", packet2(0x99, std::string("\x03\x00\x00\x00\x00\x00\x00\x01\x20\x41", 10) +
                                                      std::string(1033, '\x01') + std::string("\x00\x05\x11", 3)) +
                                        "\xB4" + static_cast<char>(uid.size()) + uid);
             d.write("f.txt", "text\n");
         },
         {"-e", "f.txt", "big"},
         {},
         21,
         "Cannot find the public key matching userid 'big'"},
        {"user ID of 255 control characters",
         [](const vektest::KeyDir& d) {
             d.write("pubring.vek", ring_with_control_user_id());
             d.write("s.vek", vektest::fixture("signed-binary.vek"));
         },
         {"s.vek", "-o", "out.bin"},
         {},
         0,
         "Good signature from user \"???"},
        {"recorded name with new lines and escape sequences, kept with -p",
         [](const vektest::KeyDir& d) { d.write("l.vek", literal("payload", "evil\nname\x1B[2J\x1B]0;t\a\r.txt")); },
         {"-p", "l.vek"},
         {},
         0,
         "Plaintext filename: evil?name?[2J?]0;t??.txt"},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        vektest::KeyDir dir;
        vektest::give_seed(dir);
        dir.write("pubring.vek", vektest::fixture("alice/pubring.vek"));
        dir.write("secring.vek", vektest::fixture("alice/secring.vek"), 0600);
        // Runs after the fixture rings are in place, since several setups write their own
        // pubring.vek over them.
        c.setup(dir);
        // The time limit is what turns a hang into a failure, reported through timed_out below.
        vektest::Options opt{.args = c.args, .env = c.env, .terminal = false, .timeout_seconds = 60};
        vektest::Run r = vektest::run(dir, c.binary, opt);
        EXPECT_FALSE(r.timed_out) << r.all();
        // Output can be very long with these files, so a failure shows only its first 2000 bytes.
        EXPECT_EQ(r.status, c.status) << r.all().substr(0, 2000);
        EXPECT_TRUE(has(r.all(), c.says)) << r.all().substr(0, 2000);
        EXPECT_TRUE(shows_no_control_characters(r.all())) << r.all().substr(0, 2000);
        vektest::expect_no_temporary_files(dir);
    }
}
