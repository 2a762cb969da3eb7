#define OPENSSL_SUPPRESS_DEPRECATED  // MD5_Transform is the oracle for the stir
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/cfb.h"
#include "crypto/randgen.h"
#include "crypto/random.h"
#include "platform/terminal.h"
#include "support/globals.h"
#include "unit/support/scratch.h"

using namespace vek;
using bytes = std::vector<std::uint8_t>;

namespace {

// The stir computed independently: OpenSSL's MD5 transform as the block
// function, words read little-endian and written back big-endian.
struct reference_pool {
    std::uint8_t pool[RANDPOOLSIZE] = {};
    std::uint32_t key[16] = {};

    static std::uint32_t le(const std::uint8_t* p) {
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }

    void pass(std::uint32_t* w, std::uint32_t v[4]) {
        std::uint8_t block[64];
        for (int j = 0; j < 16; ++j)
            for (int b = 0; b < 4; ++b) block[4 * j + b] = static_cast<std::uint8_t>(key[j] >> (8 * b));
        for (int i = 0; i < 384; i += 4) {
            MD5_CTX c;
            MD5_Init(&c);
            c.A = v[0], c.B = v[1], c.C = v[2], c.D = v[3];
            MD5_Transform(&c, block);
            v[0] = c.A, v[1] = c.B, v[2] = c.C, v[3] = c.D;
            for (int j = 0; j < 4; ++j) v[j] = w[i + j] ^= v[j];
        }
        std::memcpy(key, w, sizeof key);
    }

    void stir() {
        std::uint32_t w[384];
        for (int i = 0; i < 384; ++i) w[i] = le(pool + 4 * i);
        std::uint32_t v[4] = {w[380], w[381], w[382], w[383]};
        pass(w, v);
        pass(w, v);
        for (int i = 0; i < 384; ++i)
            for (int b = 0; b < 4; ++b) pool[4 * i + b] = static_cast<std::uint8_t>(w[i] >> (24 - 8 * b));
    }

    bytes handed_out() const { return bytes(pool + STIR_KEY_SIZE, pool + RANDPOOLSIZE); }
};

bytes draw(std::size_t n) {
    bytes out(n);
    pool_take(out.data(), n);
    return out;
}

bytes pattern(std::size_t n, unsigned salt) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + salt * 7 + (i >> 8));
    return b;
}

bytes generator_bytes(std::size_t n) {
    bytes out(n);
    for (auto& b : out) b = generator_byte();
    return out;
}

std::string as_string(const bytes& b) { return std::string(b.begin(), b.end()); }
bytes as_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes cfb_of(const bytes& key16, const bytes& in) {
    cfb_context ctx;
    cfb_start(ctx, key16.data());
    bytes out(in.size());
    cfb_encrypt(ctx, in.data(), out.data(), in.size());
    cfb_end(ctx);
    return out;
}

class RandomTest : public ::testing::Test {
  protected:
    vektest::scratch_dir dir;
    std::string seed_path = dir / "randseed.bin";

    void SetUp() override {
        random_reset_for_tests();
        reset_settings();
        std::snprintf(settings.RANDSEED, sizeof settings.RANDSEED, "%s", seed_path.c_str());
        set_terminal_fd_for_tests(-1);  // no keyboard: the system source stands in
        message_stream = stderr;
    }
    void TearDown() override {
        random_reset_for_tests();
        reset_settings();
    }
};

// ---------------------------------------------------------------- the pool

TEST_F(RandomTest, FirstDrawStirsAndSkipsTheStirKey) {
    reference_pool ref;
    ref.stir();
    EXPECT_EQ(draw(RANDPOOLSIZE - STIR_KEY_SIZE), ref.handed_out());
    // Drawn through to the end: the next draw stirs again with the carried key.
    ref.stir();
    EXPECT_EQ(draw(RANDPOOLSIZE - STIR_KEY_SIZE), ref.handed_out());
}

TEST_F(RandomTest, AddedBytesAreStirredBeforeTheNextDraw) {
    bytes in = pattern(1000, 1);
    pool_add(in.data(), in.size());
    reference_pool ref;
    std::memcpy(ref.pool, in.data(), in.size());
    ref.stir();
    EXPECT_EQ(draw(10), bytes(ref.pool + 64, ref.pool + 74));

    // Adding after a draw makes the next draw stir again, from byte 64.
    std::uint8_t one = 0x5A;
    pool_add(&one, 1);
    ref.pool[0] ^= one;
    ref.stir();
    EXPECT_EQ(draw(4), bytes(ref.pool + 64, ref.pool + 68));
}

TEST_F(RandomTest, FillingThePoolStirsWhileAdding) {
    reference_pool ref;
    bytes full = pattern(RANDPOOLSIZE, 2);
    std::memcpy(ref.pool, full.data(), RANDPOOLSIZE);
    ref.stir();
    pool_add(full.data(), full.size());  // stirs at the end; nothing added after it
    EXPECT_EQ(draw(RANDPOOLSIZE - STIR_KEY_SIZE), ref.handed_out());

    random_reset_for_tests();
    reference_pool ref2;
    bytes more = pattern(RANDPOOLSIZE + 3, 3);
    std::memcpy(ref2.pool, more.data(), RANDPOOLSIZE);
    ref2.stir();
    for (int i = 0; i < 3; ++i) ref2.pool[i] ^= more[RANDPOOLSIZE + i];
    ref2.stir();
    pool_add(more.data(), more.size());
    EXPECT_EQ(draw(8), bytes(ref2.pool + 64, ref2.pool + 72));
}

TEST_F(RandomTest, StirNowStirsFourTimesOverTheSample) {
    // Deterministic mode adds nothing for the sample, so four plain stirs remain.
    std::uint8_t seed = 9;
    random_set_deterministic_for_tests(&seed, 1);
    stir_now();
    bytes a = draw(16);
    random_set_deterministic_for_tests(&seed, 1);
    for (int i = 0; i < 4; ++i) pool_stir();
    EXPECT_EQ(draw(16), a);
}

// ---------------------------------------------------------------- noise and credit

TEST_F(RandomTest, KeyCreditAndTheThreeRepeatRule) {
    struct step {
        unsigned code;
        bool credited;
    };
    const std::vector<std::vector<step>> cases = {
        {{'a', true}, {'a', true}, {'a', false}, {'a', false}},  // key held down
        {{'a', true}, {'a', true}, {'b', true}, {'a', true}, {'a', true}, {'a', false}},
        {{'a', true}, {'b', true}, {'a', true}, {'b', true}},                 // alternating
        {{256 + 72, true}, {256 + 72, true}, {256 + 72, false}, {72, true}},  // extended keys
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        random_reset_for_tests();
        unsigned total = 0;
        for (std::size_t i = 0; i < cases[c].size(); ++i) {
            int bits = noise_for_key(cases[c][i].code);
            if (cases[c][i].credited) {
                EXPECT_GE(bits, 1) << "case " << c << " key " << i;
                EXPECT_LE(bits, 8) << "case " << c << " key " << i;
            } else {
                EXPECT_EQ(bits, 0) << "case " << c << " key " << i;
            }
            total += static_cast<unsigned>(bits);
        }
        EXPECT_EQ(true_random_bits(), total) << "case " << c;
    }
}

TEST_F(RandomTest, KeyNoiseChangesThePool) {
    // Same key, same state otherwise: the clock and system bytes make the
    // drawn bytes differ between two runs of the same sequence.
    (void)noise_for_key('q');
    bytes a = draw(32);
    random_reset_for_tests();
    (void)noise_for_key('q');
    EXPECT_NE(draw(32), a);
}

TEST_F(RandomTest, AccountIsCappedAtThePoolSize) {
    gather_random_bits(RANDPOOLBITS - 4);
    for (unsigned k = 0; k < 4; ++k) (void)noise_for_key('a' + k);
    EXPECT_EQ(true_random_bits(), RANDPOOLBITS);
}

// ---------------------------------------------------------------- the account

TEST_F(RandomTest, GatheringWithoutAKeyboardCreditsSilently) {
    struct gather_case {
        unsigned stock;    // bits gathered first
        unsigned pending;  // request_random_bits_later
        unsigned count;
        unsigned expected;
    };
    const gather_case cases[] = {
        {0, 0, 100, 100},
        {0, 0, 20000, RANDPOOLBITS},  // above the pool: treated as the pool size
        {300, 0, 100, 300},           // enough in stock: nothing gathered
        {0, 50, 100, 150},            // pending bits are added
        {0, 12000, 1000, RANDPOOLBITS},
    };
    for (const auto& c : cases) {
        random_reset_for_tests();
        if (c.stock) gather_random_bits(c.stock);
        request_random_bits_later(c.pending);
        testing::internal::CaptureStderr();
        gather_random_bits(c.count);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(true_random_bits(), c.expected) << c.count << " with " << c.pending << " pending";
        // The pending bits were gathered once and are gone.
        gather_random_bits(0);
        EXPECT_EQ(true_random_bits(), c.expected);
    }
}

TEST_F(RandomTest, TrueRandomByteGathersPendingBitsFirst) {
    request_random_bits_later(40);
    request_random_bits_later(24);
    EXPECT_EQ(true_random_bits(), 0u);
    (void)true_random_byte();
    EXPECT_EQ(true_random_bits(), 64u);
    consume_random_bits(64);
    (void)true_random_byte();  // nothing pending any more
    EXPECT_EQ(true_random_bits(), 0u);
}

TEST_F(RandomTest, ConsumeDebitsTheAccount) {
    gather_random_bits(100);
    consume_random_bits(60);
    EXPECT_EQ(true_random_bits(), 40u);
    consume_random_bits(40);
    EXPECT_EQ(true_random_bits(), 0u);
}

using RandomDeathTest = RandomTest;

TEST_F(RandomDeathTest, ConsumingMoreThanTheAccountIsAnInternalError) {
    gather_random_bits(10);
    EXPECT_EXIT(consume_random_bits(11), ::testing::ExitedWithCode(127), "trueRandBits >= count.*random");
}

// ---------------------------------------------------------------- generator and seed file

TEST_F(RandomTest, MissingSeedFileSeedsTheGeneratorFromThePool) {
    EXPECT_EQ(seed_file_read(nullptr), -1);
    bytes a = generator_bytes(64);
    EXPECT_EQ(seed_file_read(nullptr), 0);  // keyed now
    EXPECT_NE(a, bytes(64, 0));
    // Keyed from the pool, which holds system randomness: a second run differs.
    random_reset_for_tests();
    EXPECT_NE(generator_bytes(64), a);
    // No seed file was found or made, so the exit step writes none.
    random_seed_at_exit();
    EXPECT_FALSE(vektest::exists(seed_path));
}

TEST_F(RandomTest, SeedFileIsKeyAndSeedThenPoolMaterial) {
    bytes file = pattern(SEED_FILE_SIZE, 4);
    vektest::write_file(seed_path, as_string(file));
    ASSERT_EQ(seed_file_read(nullptr), 0);
    bytes from_file = generator_bytes(100);

    // The same generator keyed by hand from bytes 0-23, drawing on a pool
    // that holds bytes 24 onwards.
    random_reset_for_tests();
    pool_add(file.data() + 24, file.size() - 24);
    rand_gen gen;
    rand_gen_start(gen, file.data(), file.data() + 16);
    bytes by_hand(100);
    for (auto& b : by_hand) b = rand_gen_byte(gen, pool_take);
    EXPECT_EQ(from_file, by_hand);
}

TEST_F(RandomTest, ReadingUnderAContextEncryptsTheWholeFileAsOneStream) {
    bytes file = pattern(SEED_FILE_SIZE, 5);
    bytes key = pattern(16, 6);
    vektest::write_file(seed_path, as_string(file));
    cfb_context ctx;
    cfb_start(ctx, key.data());
    ASSERT_EQ(seed_file_read(&ctx), 0);
    cfb_end(ctx);
    bytes under_context = generator_bytes(64);

    random_reset_for_tests();
    vektest::write_file(seed_path, as_string(cfb_of(key, file)));
    ASSERT_EQ(seed_file_read(nullptr), 0);
    EXPECT_EQ(generator_bytes(64), under_context);
}

TEST_F(RandomTest, ShortSeedFileKeysTheGeneratorButReportsFailure) {
    vektest::write_file(seed_path, "0123456789");
    EXPECT_EQ(seed_file_read(nullptr), -1);
    EXPECT_EQ(seed_file_read(nullptr), 0);  // loaded nevertheless
    // It was found, so the exit step replaces it with a full one.
    random_seed_at_exit();
    EXPECT_EQ(vektest::read_file(seed_path).size(), SEED_FILE_SIZE);
}

TEST_F(RandomTest, ExitRewritesAFoundSeedFilePrivatelyAndWhole) {
    bytes file = pattern(SEED_FILE_SIZE, 7);
    vektest::write_file(seed_path, as_string(file));
    ASSERT_EQ(chmod(seed_path.c_str(), 0644), 0);
    random_seed_at_exit();
    std::string now = vektest::read_file(seed_path);
    EXPECT_EQ(now.size(), SEED_FILE_SIZE);
    EXPECT_NE(as_bytes(now), file);
    EXPECT_EQ(vektest::mode_of(seed_path), 0600u);
    EXPECT_FALSE(vektest::exists(seed_path + ".new"));

    // The rewritten file is the generator's output: the same start gives the
    // same file.
    random_reset_for_tests();
    vektest::write_file(seed_path, as_string(file));
    random_seed_at_exit();
    EXPECT_EQ(vektest::read_file(seed_path), now);
}

TEST_F(RandomTest, SeedFileWrittenUnderAContextIsTheEncryptedStream) {
    bytes file = pattern(SEED_FILE_SIZE, 8);
    bytes key = pattern(16, 9);
    vektest::write_file(seed_path, as_string(file));
    ASSERT_EQ(seed_file_read(nullptr), 0);
    seed_file_write(nullptr);
    bytes plain = as_bytes(vektest::read_file(seed_path));

    random_reset_for_tests();
    vektest::write_file(seed_path, as_string(file));
    ASSERT_EQ(seed_file_read(nullptr), 0);
    cfb_context ctx;
    cfb_start(ctx, key.data());
    seed_file_write(&ctx);
    cfb_end(ctx);
    bytes encrypted = as_bytes(vektest::read_file(seed_path));
    ASSERT_EQ(encrypted.size(), SEED_FILE_SIZE);
    EXPECT_EQ(encrypted, cfb_of(key, plain));

    // Written under a session key: the plain rewrites of this run leave it.
    seed_file_write(nullptr);
    random_seed_at_exit();
    EXPECT_EQ(as_bytes(vektest::read_file(seed_path)), encrypted);
}

TEST_F(RandomTest, SeedFileWriteFailureIsSilentAndKeepsTheOldFile) {
    std::snprintf(settings.RANDSEED, sizeof settings.RANDSEED, "%s", (dir / "no/such/dir/seed").c_str());
    seed_generator_from_pool(nullptr);
    testing::internal::CaptureStderr();
    seed_file_write(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A file beside the seed file that this run did not make (a crashed
    // run's, or one another run is writing at this moment) neither stops
    // the rewrite nor is touched by it.
    std::snprintf(settings.RANDSEED, sizeof settings.RANDSEED, "%s", seed_path.c_str());
    vektest::write_file(seed_path + ".new", "another run's");
    seed_file_write(nullptr);
    EXPECT_EQ(vektest::read_file(seed_path).size(), SEED_FILE_SIZE);
    EXPECT_EQ(vektest::read_file(seed_path + ".new"), "another run's");
}

TEST_F(RandomTest, RunsRewritingTheSeedFileAtOnceNeverInstallAShortOne) {
    vektest::write_file(seed_path, as_string(pattern(SEED_FILE_SIZE, 12)));
    ASSERT_EQ(seed_file_read(nullptr), 0);
    constexpr int WRITERS = 4, WRITES = 40;
    std::vector<pid_t> writers;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < WRITES; ++i) seed_file_write(nullptr);
            _exit(0);
        }
        writers.push_back(pid);
    }
    // Meanwhile the seed file, whenever it is looked at, is whole.
    std::size_t short_seen = 0, looks = 0;
    for (std::size_t running = writers.size(); running > 0;) {
        struct stat st;
        if (stat(seed_path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) != SEED_FILE_SIZE) ++short_seen;
        ++looks;
        int status;
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            --running;
        } else if (done < 0) {
            break;
        }
    }
    EXPECT_EQ(short_seen, 0u) << "in " << looks << " looks";
    EXPECT_EQ(vektest::read_file(seed_path).size(), SEED_FILE_SIZE);
    // Every run's own temporary file and the lock file are gone.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"randseed.bin"});
}

TEST_F(RandomTest, RandomFileHoldsTheRequestedCount) {
    for (long count : {0L, 1L, 255L, 256L, 1000L}) {
        std::string name = dir / ("random" + std::to_string(count));
        ASSERT_EQ(random_file_write(name.c_str(), count, nullptr), 0);
        EXPECT_EQ(vektest::read_file(name).size(), static_cast<std::size_t>(count));
    }
    EXPECT_EQ(random_file_write((dir / "missing/dir/file").c_str(), 10, nullptr), -1);

    // Under a context the file is the generator stream encrypted.
    bytes file = pattern(SEED_FILE_SIZE, 10);
    bytes key = pattern(16, 11);
    std::string a = dir / "a", b = dir / "b";
    for (int round = 0; round < 2; ++round) {
        random_reset_for_tests();
        vektest::write_file(seed_path, as_string(file));
        cfb_context ctx;
        cfb_start(ctx, key.data());
        ASSERT_EQ(random_file_write(round == 0 ? a.c_str() : b.c_str(), 600, round == 0 ? nullptr : &ctx), 0);
        cfb_end(ctx);
    }
    EXPECT_EQ(as_bytes(vektest::read_file(b)), cfb_of(key, as_bytes(vektest::read_file(a))));
}

// ---------------------------------------------------------------- session keys

TEST_F(RandomTest, SessionKeyWithoutSeedFileGathersAndMakesOne) {
    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    message_stream = messages;
    std::uint8_t material[CFB_KEY_MATERIAL_SIZE] = {};
    EXPECT_EQ(make_session_key(material, 0), SESSION_KEY_LENGTH);
    message_stream = stderr;
    std::rewind(messages);
    char text[100] = {};
    EXPECT_GT(std::fread(text, 1, sizeof text - 1, messages), 0u);
    std::fclose(messages);
    EXPECT_STREQ(text, "Preparing random session key...");
    EXPECT_GE(true_random_bits(), 192u);
    EXPECT_NE(bytes(material, material + 24), bytes(24, 0));
    EXPECT_EQ(vektest::read_file(seed_path).size(), SEED_FILE_SIZE);
    EXPECT_EQ(vektest::mode_of(seed_path), 0600u);
}

TEST_F(RandomTest, SessionKeyFillsFromTheGivenPosition) {
    bytes file = pattern(SEED_FILE_SIZE, 12);
    vektest::write_file(seed_path, as_string(file));
    std::uint8_t material[CFB_KEY_MATERIAL_SIZE];
    std::memset(material, 0xEE, sizeof material);
    EXPECT_EQ(make_session_key(material, 16), SESSION_KEY_LENGTH);
    EXPECT_EQ(bytes(material, material + 16), bytes(16, 0xEE));      // the pass-phrase key stays
    EXPECT_NE(bytes(material + 16, material + 24), bytes(8, 0xEE));  // the prefix is made
    // The seed file was rewritten, under the session key.
    EXPECT_NE(as_bytes(vektest::read_file(seed_path)), file);
    EXPECT_EQ(vektest::read_file(seed_path).size(), SEED_FILE_SIZE);
}

TEST_F(RandomTest, SessionKeyDependsOnSeedFileAndRandomizer) {
    bytes file = pattern(SEED_FILE_SIZE, 13);
    auto key_with = [&](std::uint8_t randomizer_byte) {
        random_reset_for_tests();
        vektest::write_file(seed_path, as_string(file));
        std::uint8_t randomizer[RANDOMIZER_SIZE];
        std::memset(randomizer, randomizer_byte, sizeof randomizer);
        set_randomizer(randomizer);
        std::uint8_t material[CFB_KEY_MATERIAL_SIZE] = {};
        EXPECT_EQ(make_session_key(material, 0), SESSION_KEY_LENGTH);
        return std::make_pair(bytes(material, material + 24), vektest::read_file(seed_path));
    };
    auto a = key_with(1);
    auto again = key_with(1);
    auto b = key_with(2);
    EXPECT_EQ(a, again);            // nothing else went in: same file, same digest
    EXPECT_NE(a.first, b.first);    // the digest salts the key
    EXPECT_NE(a.second, b.second);  // and the seed file that follows
}

// ---------------------------------------------------------------- test hook

TEST_F(RandomTest, DeterministicModeRepeatsForTheSameSeed) {
    const std::uint8_t seed_a[] = {1, 2, 3}, seed_b[] = {1, 2, 4};
    auto run = [](const std::uint8_t* seed, std::size_t n) {
        random_set_deterministic_for_tests(seed, n);
        gather_random_bits(RANDPOOLBITS);
        consume_random_bits(RANDPOOLBITS);
        gather_random_bits(512);  // credits without asking
        EXPECT_EQ(true_random_bits(), 512u);
        bytes out = generator_bytes(32);
        for (int i = 0; i < 32; ++i) out.push_back(true_random_byte());
        (void)noise_for_key('x');
        stir_now();
        out.push_back(pool_byte());
        return out;
    };
    bytes a = run(seed_a, 3);
    EXPECT_EQ(run(seed_a, 3), a);
    EXPECT_NE(run(seed_b, 3), a);
    random_seed_at_exit();  // never touches the seed file in this mode
    EXPECT_FALSE(vektest::exists(seed_path));
}

}  // namespace
