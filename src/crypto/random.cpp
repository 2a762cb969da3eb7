#include "crypto/random.h"

#include <cstdio>
#include <cstring>

#include "crypto/md5.h"
#include "crypto/randgen.h"
#include "platform/clock.h"
#include "platform/fileops.h"
#include "platform/osrandom.h"
#include "platform/terminal.h"
#include "platform/wipe.h"
#include "support/byteorder.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/names.h"
#include "support/rewritelock.h"
#include "support/translate.h"
#include "support/typing.h"

namespace vek {

namespace {

constexpr std::size_t POOL_WORDS = RANDPOOLSIZE / 4;  // 384
constexpr std::size_t STIR_BLOCK_WORDS = 4;           // one MD5 state
constexpr std::size_t OS_BYTES_PER_SAMPLE = 16;
constexpr unsigned MAX_CREDIT_PER_KEY = 8;
constexpr unsigned NO_KEY = ~0u;  // history slot that matches no key code
constexpr unsigned SESSION_GATHER_BITS = 192;
constexpr std::size_t GEN_SEED_BYTES = IDEA_KEY_SIZE + IDEA_BLOCK_SIZE;  // 24
constexpr std::size_t FILE_PIECE = 256;

struct random_state {
    std::uint8_t pool[RANDPOOLSIZE];
    std::size_t add_position;
    std::size_t take_position;
    std::uint8_t stir_key[STIR_KEY_SIZE];  // sixteen words, least significant byte first

    unsigned true_rand_bits;
    unsigned pending_bits;
    unsigned last_keys[2];  // [0] most recent credited code
    std::uint32_t previous_r;

    rand_gen gen;
    bool seed_loaded;
    bool seed_saved_with_key;
    // The seed file is to be written back at exit: it was read or written in
    // this run, or the generator was seeded from the pool on purpose (key
    // generation without a seed file), not merely as a fallback.
    bool seed_file_seen;

    std::uint8_t randomizer[RANDOMIZER_SIZE];
    bool deterministic;
};

random_state state = {{}, 0, RANDPOOLSIZE, {}, 0, 0, {NO_KEY, NO_KEY}, 0, {}, false, false, false, {}, false};

void reset_state() {
    wipe(&state, sizeof state);
    state.take_position = RANDPOOLSIZE;
    state.last_keys[0] = NO_KEY;
    state.last_keys[1] = NO_KEY;
}

// One cipher-feedback pass over the words with md5_compress keyed by the
// stir key; `v` carries the feedback from block to block and across passes.
void stir_pass(std::uint32_t* words, std::uint32_t v[STIR_BLOCK_WORDS]) {
    for (std::size_t i = 0; i < POOL_WORDS; i += STIR_BLOCK_WORDS) {
        md5_compress(v, state.stir_key);
        for (std::size_t j = 0; j < STIR_BLOCK_WORDS; ++j) {
            words[i + j] ^= v[j];
            v[j] = words[i + j];
        }
    }
    for (std::size_t j = 0; j < STIR_KEY_SIZE / 4; ++j) put_le32(state.stir_key + 4 * j, words[j]);
}

void add_word(std::uint32_t v) {
    std::uint8_t bytes[4];
    put_le32(bytes, v);
    pool_add(bytes, sizeof bytes);
    wipe(bytes, sizeof bytes);
}

unsigned bit_length(std::uint32_t v) {
    unsigned n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// a + b, but never above what the pool can hold.
unsigned capped_sum(unsigned a, unsigned b) {
    std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
    return sum > RANDPOOLBITS ? RANDPOOLBITS : static_cast<unsigned>(sum);
}

void credit(unsigned bits) { state.true_rand_bits = capped_sum(state.true_rand_bits, bits); }

// Fills `missing` bits from the operating system's source and credits them.
// Returns false when the source failed (nothing is credited then).
bool credit_from_os(unsigned missing) {
    secret_bytes<FILE_PIECE> buffer;
    while (missing > 0) {
        unsigned bits = missing < 8 * FILE_PIECE ? missing : 8 * FILE_PIECE;
        std::size_t bytes = (bits + 7) / 8;
        if (os_random_bytes(buffer, bytes) != 0) return false;
        pool_add(buffer, bytes);
        credit(bits);
        missing -= bits;
    }
    wipe(buffer, sizeof buffer);
    return true;
}

// The internal check of the module: reports the failed condition with the
// module and line, then ends the run.
[[noreturn]] void check_failed(const char* condition, int line) { fail_internal_check(condition, "random", line); }

// Reads up to `length` bytes, retrying short reads; returns the count.
std::size_t read_full(std::FILE* f, std::uint8_t* buffer, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        std::size_t n = std::fread(buffer + done, 1, length - done, f);
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Writes `count` generator bytes to `f` in pieces of FILE_PIECE, each
// encrypted under `ctx` when given. Returns true when all were written.
bool write_generator_bytes(std::FILE* f, long count, cfb_context* ctx) {
    std::uint8_t piece[FILE_PIECE];
    bool ok = true;
    while (count > 0) {
        std::size_t n = count < static_cast<long>(FILE_PIECE) ? static_cast<std::size_t>(count) : FILE_PIECE;
        for (std::size_t i = 0; i < n; ++i) piece[i] = generator_byte();
        if (ctx != nullptr) cfb_encrypt(*ctx, piece, piece, n);
        if (std::fwrite(piece, 1, n, f) != n) {
            ok = false;
            break;
        }
        count -= static_cast<long>(n);
    }
    wipe(piece, sizeof piece);
    return ok;
}

// Makes sure the next byte drawn from the generator does not come from an
// unkeyed generator: the seed file keys it, or failing that the pool (with
// a fresh sample, so the key always holds operating-system randomness).
void key_generator_from_pool(cfb_context* ctx) {
    std::uint8_t material[GEN_SEED_BYTES];
    for (std::size_t i = 0; i < GEN_SEED_BYTES; ++i) material[i] = true_random_byte();
    if (ctx != nullptr) cfb_encrypt(*ctx, material, material, GEN_SEED_BYTES);
    rand_gen_start(state.gen, material, material + IDEA_KEY_SIZE);
    state.seed_loaded = true;
    wipe(material, sizeof material);
}

void ensure_generator_keyed() {
    if (state.seed_loaded) return;
    (void)seed_file_read(nullptr);
    if (state.seed_loaded) return;
    (void)noise_sample();
    key_generator_from_pool(nullptr);
}

}  // namespace

// ---------------------------------------------------------------- the pool

void pool_add(const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        state.pool[state.add_position++] ^= bytes[i];
        if (state.add_position >= RANDPOOLSIZE) pool_stir();
    }
    if (state.add_position > 0) state.take_position = RANDPOOLSIZE;
}

void pool_take(std::uint8_t* buffer, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (state.take_position >= RANDPOOLSIZE) pool_stir();
        buffer[i] = state.pool[state.take_position++];
    }
}

std::uint8_t pool_byte() {
    std::uint8_t b;
    pool_take(&b, 1);
    return b;
}

void pool_stir() {
    std::uint32_t words[POOL_WORDS];
    for (std::size_t i = 0; i < POOL_WORDS; ++i) words[i] = get_le32(state.pool + 4 * i);
    std::uint32_t v[STIR_BLOCK_WORDS];
    for (std::size_t j = 0; j < STIR_BLOCK_WORDS; ++j) v[j] = words[POOL_WORDS - STIR_BLOCK_WORDS + j];
    stir_pass(words, v);
    stir_pass(words, v);
    wipe(v, sizeof v);
    for (std::size_t i = 0; i < POOL_WORDS; ++i) put_be32(state.pool + 4 * i, words[i]);
    wipe(words, sizeof words);
    state.add_position = 0;
    state.take_position = STIR_KEY_SIZE;
}

// ---------------------------------------------------------------- noise

std::uint32_t noise_sample() {
    if (state.deterministic) return 0;
    add_word(static_cast<std::uint32_t>(process_clock_ns()));
    add_word(calendar_time());
    std::uint32_t r = static_cast<std::uint32_t>(monotonic_ns());
    add_word(r);
    std::uint8_t os[OS_BYTES_PER_SAMPLE];
    if (os_random_bytes(os, sizeof os) == 0) pool_add(os, sizeof os);
    wipe(os, sizeof os);
    std::uint32_t d = r - state.previous_r;
    state.previous_r = r;
    return d;
}

int noise_for_key(unsigned key_code) {
    std::uint32_t d = noise_sample();
    add_word(key_code);
    if (key_code == state.last_keys[0] && key_code == state.last_keys[1]) return 0;
    state.last_keys[1] = state.last_keys[0];
    state.last_keys[0] = key_code;
    unsigned bits = bit_length(d);
    if (bits > MAX_CREDIT_PER_KEY) bits = MAX_CREDIT_PER_KEY;
    credit(bits);
    return static_cast<int>(bits);
}

void forget_typed_keys() {
    wipe(state.last_keys, sizeof state.last_keys);
    state.last_keys[0] = NO_KEY;
    state.last_keys[1] = NO_KEY;
}

// ---------------------------------------------------------------- the account

void gather_random_bits(unsigned count) {
    unsigned target = capped_sum(count, state.pending_bits);
    state.pending_bits = 0;
    if (state.true_rand_bits >= target) return;

    if (state.deterministic) {
        state.true_rand_bits = target;
        return;
    }
    if (!terminal_present()) {
        // No keyboard to type on: the operating system's source stands in.
        if (!credit_from_os(target - state.true_rand_bits))
            check_failed("operating-system random source works", __LINE__);
        return;
    }

    // The keyboard: each key's timing is credited until the account holds
    // the target; the dialogue itself (prompt, countdown, echo) is typing's.
    typing_begin(target - state.true_rand_bits);
    while (state.true_rand_bits < target) {
        const int code = typing_next_key(target - state.true_rand_bits);
        if (code == TYPING_KEYS_ENDED) {
            // The terminal stopped delivering keys: finish from the system source.
            if (!credit_from_os(target - state.true_rand_bits))
                check_failed("operating-system random source works", __LINE__);
            break;
        }
        typing_mark(noise_for_key(static_cast<unsigned>(code)) > 0);
    }
    typing_end();
}

void request_random_bits_later(unsigned count) { state.pending_bits = capped_sum(state.pending_bits, count); }

void consume_random_bits(unsigned count) {
    if (!(state.true_rand_bits >= count)) check_failed("trueRandBits >= count", __LINE__);
    state.true_rand_bits -= count;
}

unsigned true_random_bits() { return state.true_rand_bits; }

std::uint8_t true_random_byte() {
    if (state.pending_bits != 0) gather_random_bits(0);
    return pool_byte();
}

void stir_now() {
    (void)noise_sample();
    for (int i = 0; i < 4; ++i) pool_stir();
}

// ---------------------------------------------------------------- the generator

std::uint8_t generator_byte() {
    ensure_generator_keyed();
    return rand_gen_byte(state.gen, pool_take);
}

void seed_generator_from_pool(cfb_context* ctx) {
    key_generator_from_pool(ctx);
    state.seed_file_seen = true;
}

int seed_file_read(cfb_context* ctx) {
    if (state.seed_loaded) return 0;
    if (state.deterministic || settings.RANDSEED[0] == '\0') return RANDOM_FILE_FAILED;
    std::FILE* f = std::fopen(settings.RANDSEED, "rb");
    if (f == nullptr) return RANDOM_FILE_FAILED;
    state.seed_file_seen = true;

    std::uint8_t buffer[FILE_PIECE];
    std::size_t n = read_full(f, buffer, GEN_SEED_BYTES);
    // A file too short to key the generator still keys it, completed from
    // the pool, but counts as unreadable.
    for (std::size_t i = n; i < GEN_SEED_BYTES; ++i) buffer[i] = pool_byte();
    if (ctx != nullptr) cfb_encrypt(*ctx, buffer, buffer, GEN_SEED_BYTES);
    rand_gen_start(state.gen, buffer, buffer + IDEA_KEY_SIZE);
    state.seed_loaded = true;
    int result = 0;
    if (n < GEN_SEED_BYTES) {
        result = RANDOM_FILE_FAILED;
    } else {
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
            if (ctx != nullptr) cfb_encrypt(*ctx, buffer, buffer, n);
            pool_add(buffer, n);
        }
    }
    std::fclose(f);
    wipe(buffer, sizeof buffer);
    return result;
}

void seed_file_write(cfb_context* ctx) {
    if (!state.seed_loaded || state.deterministic) return;
    if (ctx != nullptr) {
        state.seed_saved_with_key = true;
    } else if (state.seed_saved_with_key) {
        return;
    }
    const char* name = settings.RANDSEED;
    if (name[0] == '\0') return;
    (void)ensure_home_directory();
    // Runs that end at the same moment each write a copy of their own under
    // a name no other run uses, beside the seed file so that the last step
    // is a rename; the lock keeps their installs apart. A file this run did
    // not make is never removed: another run may be writing it.
    rewrite_lock lock;
    if (lock_for_rewrite(lock, name) != 0) return;
    char temp_name[SETTING_PATH_CAPACITY + 8];
    if (std::snprintf(temp_name, sizeof temp_name, "%s.XXXXXX", name) >= static_cast<int>(sizeof temp_name)) return;
    std::FILE* f = create_unique_private_stream(temp_name, "wb");
    if (f == nullptr) return;
    bool ok = write_generator_bytes(f, static_cast<long>(SEED_FILE_SIZE), ctx);
    ok = sync_stream(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(temp_name, name) == 0) {
        state.seed_file_seen = true;
        (void)sync_directory_of(name);
    } else {
        std::remove(temp_name);
    }
}

int random_file_write(const char* name, long count, cfb_context* ctx) {
    std::FILE* f = open_for_writing(name, 0600);
    if (f == nullptr) return RANDOM_FILE_FAILED;
    bool ok = write_generator_bytes(f, count, ctx);
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : RANDOM_FILE_FAILED;
}

void random_seed_at_exit() {
    if (state.deterministic) return;
    if (seed_file_read(nullptr) == 0 && state.seed_file_seen) seed_file_write(nullptr);
}

// ---------------------------------------------------------------- session keys

void set_randomizer(const std::uint8_t digest[RANDOMIZER_SIZE]) {
    std::memcpy(state.randomizer, digest, RANDOMIZER_SIZE);
}

int make_session_key(std::uint8_t material[CFB_KEY_MATERIAL_SIZE], int first) {
    if (first < 0) first = 0;
    if (first > static_cast<int>(CFB_KEY_MATERIAL_SIZE)) first = static_cast<int>(CFB_KEY_MATERIAL_SIZE);
    cfb_context ctx;
    cfb_start(ctx, state.randomizer);
    wipe(state.randomizer, sizeof state.randomizer);
    if (seed_file_read(&ctx) != 0) {
        if (!settings.quiet) {
            std::fputs(translate("Preparing random session key..."), message_stream);
            std::fflush(message_stream);
        }
        gather_random_bits(SESSION_GATHER_BITS);
        seed_generator_from_pool(&ctx);
    }
    for (std::size_t i = static_cast<std::size_t>(first); i < CFB_KEY_MATERIAL_SIZE; ++i) {
        std::uint8_t g = generator_byte();
        material[i] = g ^ true_random_byte();
    }

    cfb_start(ctx, material);
    std::uint8_t check[CFB_PREFIX_SIZE];
    std::memcpy(check, material, 8);
    check[8] = material[6];
    check[9] = material[7];
    cfb_encrypt(ctx, check, check, sizeof check);
    cfb_resync(ctx);
    seed_file_write(&ctx);
    cfb_end(ctx);
    wipe(check, sizeof check);
    return SESSION_KEY_LENGTH;
}

// ---------------------------------------------------------------- tests only

void random_reset_for_tests() { reset_state(); }

void random_set_deterministic_for_tests(const std::uint8_t* seed, std::size_t length) {
    reset_state();
    state.deterministic = true;
    pool_add(seed, length);
    state.true_rand_bits = RANDPOOLBITS;
    seed_generator_from_pool(nullptr);
}

}  // namespace vek
