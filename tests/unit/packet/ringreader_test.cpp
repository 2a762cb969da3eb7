// The windowed keyring reader against a plain model of the file, on a
// regular file (read at offsets) and on a pipe (read in sequence), and the
// key IDs a walk takes from the wire form against those of the integers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/mpi.h"
#include "key_fixture.h"
#include "packet/keys.h"
#include "packet/ringreader.h"

namespace {

using keytest::bytes;
using keytest::from_hex;
using vek::keyring_reader;

// A file over three windows long whose bytes tell their offsets apart.
bytes pattern(std::size_t size) {
    bytes b(size);
    // Within 251 bytes the values all differ, as 131 is odd. The term i / 251 breaks the period of
    // 256: offset 0 holds 0, while offset 256 holds 1, so data from a window shifted by 256 is
    // noticed.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
    return b;
}

class RingReader : public ::testing::Test {
  protected:
    keytest::scratch_dir dir;
};

TEST_F(RingReader, RandomOperationsAgreeWithTheFile) {
    const bytes content = pattern(3 * keyring_reader::WINDOW_SIZE + 1234);
    const std::string path = dir.path("ring.vek");
    keytest::write_file(path, content);
    keyring_reader r;
    ASSERT_TRUE(r.open(path.c_str()));
    const long size = static_cast<long>(content.size());
    long at = 0;  // the model's offset
    // A fixed seed, so that a failing step number can be reproduced.
    std::mt19937 rng(12345);
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step << " at " << at);
        const long before = r.tell();
        const int op = static_cast<int>(rng() % 7);
        // Mostly short steps, now and then one across the window.
        const std::size_t n = rng() % 8 == 0 ? rng() % keyring_reader::MAX_TAKE : rng() % 300;
        // A seek may leave the offset up to 99 bytes past the end, where nothing is left and not a
        // negative number.
        const long left = size > at ? size - at : 0;
        switch (op) {
            case 0: {
                const int c = r.get();
                EXPECT_EQ(c, at < size ? content[static_cast<std::size_t>(at)] : EOF);
                if (at < size) ++at;
                break;
            }
            case 1:
                EXPECT_EQ(r.peek(), at < size ? content[static_cast<std::size_t>(at)] : EOF);
                break;
            case 2: {
                // One byte more than asked for, so that the buffer is not empty when n is 0.
                std::vector<std::uint8_t> got(n + 1);
                const std::size_t count = r.read(got.data(), n);
                const std::size_t expected = static_cast<std::size_t>(left) < n ? static_cast<std::size_t>(left) : n;
                ASSERT_EQ(count, expected);
                EXPECT_EQ(std::memcmp(got.data(), content.data() + at, count), 0);
                at += static_cast<long>(count);
                break;
            }
            case 3: {
                // All or nothing, unlike read(): if fewer than n bytes are left it gives null and
                // the offset stays, which the check after the switch confirms. Taking 0 bytes
                // gives a pointer even at the end.
                const std::uint8_t* p = r.take(n);
                if (static_cast<long>(n) <= left) {
                    ASSERT_NE(p, nullptr);
                    EXPECT_EQ(std::memcmp(p, content.data() + at, n), 0);
                    at += static_cast<long>(n);
                } else {
                    EXPECT_EQ(p, nullptr);
                    EXPECT_EQ(r.available(n), static_cast<std::size_t>(left));
                }
                break;
            }
            case 4: {
                const long far = rng() % 2 == 0 ? static_cast<long>(n) : static_cast<long>(rng() % 200000);
                const bool all = far <= left;
                EXPECT_EQ(r.skip(far), all);
                // A skip that does not fit ends at the file size, also when a seek had put the
                // offset beyond it.
                at = all ? at + far : size;
                break;
            }
            case 5: {
                // Near the offset (inside the window) or anywhere, also past the end.
                const long target = rng() % 2 == 0 ? std::max(0L, at - static_cast<long>(rng() % 5000))
                                                   : static_cast<long>(rng() % (static_cast<unsigned>(size) + 100));
                ASSERT_EQ(r.seek(target), 0);
                at = target;
                break;
            }
            default: {
                // What the window holds, taken as a copy takes it.
                const std::size_t run = r.window_run();
                // A run of 0 means the end of the file and nothing else, so a copy loop can stop
                // on it.
                EXPECT_EQ(run > 0, left > 0);
                ASSERT_LE(static_cast<long>(run), left);
                const std::size_t part = run < n ? run : n;
                const std::uint8_t* p = r.take(part);
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(std::memcmp(p, content.data() + at, part), 0);
                at += static_cast<long>(part);
                break;
            }
        }
        ASSERT_EQ(r.tell(), at) << "op " << op << " n " << n << " from " << before;
    }
    // A negative target is refused, but neither this nor the many reads at the end of the file
    // count as a read failure.
    EXPECT_EQ(r.seek(-1), -1);
    EXPECT_FALSE(r.failed());
}

TEST_F(RingReader, APipeIsReadInSequenceAndLookedBackAtWithinTheWindow) {
    const bytes content = pattern(2 * keyring_reader::WINDOW_SIZE + 77);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe holds only a limited amount, so writing and reading have to go on at the same time; a
    // single thread could block in write() for good.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = write(fds[1], content.data() + done, std::min<std::size_t>(4096, content.size() - done));
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // The reader sees the end of the file only after the write end is closed.
        close(fds[1]);
    });
    keyring_reader r;
    ASSERT_TRUE(r.open(("/dev/fd/" + std::to_string(fds[0])).c_str()));
    // The reader opened the pipe through its own descriptor, so this one is no longer needed.
    close(fds[0]);
    long at = 0;
    while (at + 1000 < static_cast<long>(content.size())) {
        const std::uint8_t* p = r.take(700);
        ASSERT_NE(p, nullptr) << at;
        EXPECT_EQ(std::memcmp(p, content.data() + at, 700), 0);
        // A look back at what was just read.
        ASSERT_EQ(r.seek(at + 10), 0);
        EXPECT_EQ(r.get(), content[static_cast<std::size_t>(at + 10)]);
        ASSERT_EQ(r.seek(at + 1000), 0);  // forward, by reading
        at += 1000;
        EXPECT_EQ(r.tell(), at);
    }
    // The refused seek must leave the offset alone, as the skip below counts from `at` to reach
    // the end exactly.
    EXPECT_EQ(r.seek(0), -1);  // long gone from the window
    EXPECT_TRUE(r.skip(static_cast<long>(content.size()) - at));
    EXPECT_EQ(r.get(), EOF);
    writer.join();
}

TEST_F(RingReader, AStreamIsReadFromItsStartAndKeepsItsOffset) {
    const std::string path = dir.path("key.vek");
    keytest::write_file(path, pattern(5000));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 1234, SEEK_SET), 0);
    {
        keyring_reader r;
        ASSERT_TRUE(r.open_stream(f));
        EXPECT_EQ(r.tell(), 0);
        EXPECT_EQ(r.get(), pattern(1)[0]);
        EXPECT_TRUE(r.skip(4000));
    }
    EXPECT_EQ(std::ftell(f), 1234);
    EXPECT_EQ(std::fgetc(f), pattern(5000)[1234]);
    std::fclose(f);
}

TEST_F(RingReader, KeyIdsFromTheWireAgreeWithTheIntegers) {
    // Foreign keyrings, and certificates whose moduli are short, carry
    // leading zero bytes or break the limits.
    std::vector<bytes> rings;
    for (const char* file : {"keyring-both.vek", "alice/pubring.vek", "alice/secring.vek", "bob/pubring.vek"})
        rings.push_back(keytest::read_file(keytest::foreign(file)));
    auto certificate = [](const bytes& integers) {
        bytes body = from_hex("03 6B2B4D80 0000 01");
        body.insert(body.end(), integers.begin(), integers.end());
        const bytes head{0x99, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
        return keytest::operator+(head, body);
    };
    rings.push_back(certificate(from_hex("0010 EC4B 0005 11")));                  // 16 bits: key ID 0000...EC4B
    rings.push_back(certificate(from_hex("0018 00EC4B 0005 11")));                // a leading zero byte
    rings.push_back(certificate(from_hex("0048 0102030405060708F1 0002 03")));    // 9 bytes, the ID its last 8
    rings.push_back(certificate(from_hex("2041 01 0002 03")));                    // above the limit, cut short
    rings.push_back(certificate(from_hex("0010 EC4B 0041 010203040506070809")));  // e wider than n
    rings.push_back(certificate(from_hex("0010 EC4B 0005 11 00")));               // a byte too many
    rings.push_back(certificate(from_hex("0010 EC")));                            // n cut short
    for (std::size_t i = 0; i < rings.size(); ++i) {
        // Indexes 0 to 3 are the foreign files, 4 to 10 the certificates built above, in that
        // order.
        SCOPED_TRACE(i);
        const std::string path = dir.path("r" + std::to_string(i));
        keytest::write_file(path, rings[i]);
        keyring_reader by_integers, by_wire;
        ASSERT_TRUE(by_integers.open(path.c_str()));
        ASSERT_TRUE(by_wire.open(path.c_str()));
        for (int packet = 0;; ++packet) {
            vek::select_precision(vek::MPI_MAX_UNITS);
            int ctb_a = 0, ctb_b = 0, bits = -1;
            vek::mpi n, e;
            std::uint8_t id[vek::KEYFRAGSIZE] = {};
            const int a = vek::parse_keyring_packet(by_integers, nullptr, {.ctb = &ctb_a, .n = n, .e = e});
            // Reading n as an integer sets the global precision to its width; it is kept here
            // because the next line replaces it and n has to be evaluated at that width later.
            const int precision = vek::precision_units;
            // Any value that no key here would set serves, so that a change by the second reader
            // shows up.
            vek::select_precision(77);
            const int b =
                vek::parse_keyring_packet(by_wire, nullptr, {.ctb = &ctb_b, .key_id = id, .modulus_bits = &bits});
            EXPECT_EQ(vek::precision_units, 77);  // the wire form sets no precision
            ASSERT_EQ(a, b) << packet;
            ASSERT_EQ(ctb_a, ctb_b);
            EXPECT_EQ(by_integers.tell(), by_wire.tell());
            // A malformed packet has been passed whole, so the walk goes on behind it; any other
            // failure ends it, the end of the file included.
            if (a != 0 && a != vek::KEYRING_MALFORMED) break;
            if (a == 0 && vek::is_key_certificate(ctb_a)) {
                vek::select_precision(precision);
                std::uint8_t expected[vek::KEYFRAGSIZE];
                vek::key_id_of_modulus(n, expected);
                EXPECT_EQ(std::memcmp(id, expected, sizeof id), 0);
                // The size has to follow the value, not the written bit count: if 0018 00EC4B is
                // accepted, both sides must give 16 and not 24.
                EXPECT_EQ(bits, vek::mpi_bits(n));
            }
        }
    }
    // The walk leaves the global precision at 77, which must not reach the tests that follow.
    vek::select_precision(vek::MPI_MAX_UNITS);
}

}  // namespace
