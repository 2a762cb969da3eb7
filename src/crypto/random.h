// The random module: a 1536-byte pool fed with keystroke timing and clocks,
// with an account of the unpredictable bits it holds; the IDEA byte
// generator keyed from the seed file (or from the pool when there is none);
// the seed file itself; and the session key maker.
//
// All state is process-wide and single-threaded. Nothing here prints except
// gather_random_bits (its typing dialogue) and make_session_key (one
// progress line); write failures of the seed file are silent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/cfb.h"

namespace vek {

inline constexpr std::size_t RANDPOOLSIZE = 1536;           // bytes of the pool
inline constexpr unsigned RANDPOOLBITS = RANDPOOLSIZE * 8;  // 12288: the account's ceiling
inline constexpr std::size_t STIR_KEY_SIZE = 64;            // pool bytes that key the next stir
inline constexpr std::size_t SEED_FILE_SIZE = 1560;         // bytes the seed file is written with
inline constexpr std::size_t RANDOMIZER_SIZE = 16;          // digest that salts a session key
inline constexpr int SESSION_KEY_LENGTH = 16;               // make_session_key's result
inline constexpr int RANDOM_FILE_FAILED = -1;               // a seed or random file not read or written

// ---------------------------------------------------------------- the pool

// XORs `length` bytes into the pool at the add position, which advances; on
// reaching the end of the pool it is stirred (add position back to 0) and
// adding goes on. When anything was added since the last stir, the next
// draw stirs first.
void pool_add(const std::uint8_t* bytes, std::size_t length);

// Copies `length` bytes out of the pool from the take position onwards,
// stirring whenever the position reaches the end (it then restarts at 64:
// the first 64 bytes key the next stir and are never handed out). Has the
// signature of rand_gen_input, so it feeds the generator directly.
void pool_take(std::uint8_t* buffer, std::size_t length);

// One byte drawn as pool_take draws it.
[[nodiscard]] std::uint8_t pool_byte();

// The mixing step: encrypts the pool in place, twice over, in 16-byte cipher
// feedback with md5_compress (keyed by the stir key) as the block function;
// after each pass the pool's first 64 bytes become the stir key. Sets the
// add position to 0 and the take position to 64.
void pool_stir();

// ---------------------------------------------------------------- noise

// Adds the process CPU clock, the calendar time and R (the low 32 bits of
// CLOCK_MONOTONIC in nanoseconds) to the pool, four bytes each, plus 16
// bytes of operating-system randomness (never credited). Returns R minus the
// previous sample's R, modulo 2^32. The front end calls it once at start-up.
std::uint32_t noise_sample();

// noise_sample, then mixes the key code (as a 32-bit value) into the pool.
// Credits the bit length of the timer difference, at most 8, unless the code
// equals both of the last two credited codes (then 0 and the history stays).
// The account never exceeds RANDPOOLBITS. Returns the bits credited (0..8).
// Called by read_line for every key.
int noise_for_key(unsigned key_code);

// Forgets the last two credited key codes (wiped; the history then matches
// no key), so that the end of a pass phrase just typed does not stay in
// memory for the rest of the run. The pool and the account are unchanged.
void forget_typed_keys();

// ---------------------------------------------------------------- the account

// Makes sure at least count + the pending bits (capped at RANDPOOLBITS) are
// in the account, and clears the pending bits. With a keyboard, asks the
// user to type (the dialogue goes to standard error; Ctrl-C is a user break)
// until enough bits are credited. With no keyboard, fills the missing bits
// from the operating system's random source and credits them, silently.
// Prints and reads nothing when the account holds enough already.
void gather_random_bits(unsigned count);

// Adds `count` to the pending bits, which the next true_random_byte gathers.
void request_random_bits_later(unsigned count);

// Takes `count` bits off the account. More than the account holds is an
// internal error: the program stops with "trueRandBits >= count" (module
// random) and the usual exit clean-up.
void consume_random_bits(unsigned count);

// The bits the account holds now (0..RANDPOOLBITS).
[[nodiscard]] unsigned true_random_bits();

// One unpredictable byte: gathers the pending bits first when there are any
// (gather_random_bits(0)), then draws a pool byte. Does not debit the
// account: callers consume_random_bits for what they use.
[[nodiscard]] std::uint8_t true_random_byte();

// noise_sample, then four pool_stirs.
void stir_now();

// ---------------------------------------------------------------- the generator

// The next byte of the IDEA generator. When it has not been keyed in this
// run, it is keyed from the seed file first (seed_file_read without a
// context); when there is none, from the pool as it stands. Fresh pool bytes
// are mixed into every block it makes.
[[nodiscard]] std::uint8_t generator_byte();

// Keys the generator from 24 true_random_bytes (encrypted under `ctx` with
// cfb_encrypt when it is not null): bytes 0-15 are the key, 16-23 the seed.
// Marks the generator loaded and wipes the 24 bytes. The exit path then
// writes a seed file even when none existed at start.
void seed_generator_from_pool(cfb_context* ctx);

// Keys the generator from the seed file (settings.RANDSEED) unless it is
// loaded already (then 0 at once). The first 24 bytes, encrypted under `ctx`
// when given, key the generator, which then counts as loaded; the rest is
// mixed into the pool in pieces of 256 (each encrypted under `ctx` when
// given). Returns 0, or RANDOM_FILE_FAILED when the file cannot be opened
// (generator not keyed) or holds fewer than 24 bytes (keyed from the bytes
// read, padded with pool bytes).
[[nodiscard]] int seed_file_read(cfb_context* ctx);

// Rewrites the seed file with 1560 generator bytes, encrypted under `ctx`
// when given. Does nothing when the generator is not loaded, or when `ctx`
// is null and the file was already written under a context in this run.
// Writes a new private file (mode 0600) under a temporary name of its own
// beside the seed file and renames it into place while holding the seed
// file's lock (support/rewritelock.h), so the seed file is never short and
// runs that end together never install each other's unfinished files; a
// file that could not be written in full is removed and the old seed file
// stays. Failures are silent, except a lock that another run holds for too
// long, which the lock reports.
void seed_file_write(cfb_context* ctx);

// Writes `count` generator bytes (each piece encrypted under `ctx` when
// given) to the file `name`, created (mode 0600) or truncated. Returns 0
// when every byte was written and the file closed without error,
// RANDOM_FILE_FAILED otherwise (the caller prints the message).
[[nodiscard]] int random_file_write(const char* name, long count, cfb_context* ctx);

// The front end's exit step: when the seed file was loaded in this run or
// can be loaded now, writes it back without a context (so a seed file
// already rewritten under a session key is left as it is). Does nothing
// when there is no seed file and the generator was never keyed.
void random_seed_at_exit();

// ---------------------------------------------------------------- session keys

// Sets the 16-byte randomizer that salts the next session key (the MD5 of
// the signed data, or of the first 4096 bytes of the file to be encrypted).
// A randomizer never set is all zero.
void set_randomizer(const std::uint8_t digest[RANDOMIZER_SIZE]);

// Fills bytes `first`..23 of the 24-byte key material with
// generator_byte ^ true_random_byte. The generator is keyed from the seed
// file read under a context keyed by the randomizer (or, without a seed
// file, after "Preparing random session key..." and 192 gathered bits, from
// the pool); the randomizer is wiped. Afterwards the seed file is rewritten
// under a context keyed by material bytes 0-15, advanced by the 10-byte
// check prefix and resynchronised. first = 0: all 24 bytes random;
// first = 16: only the 8 prefix bytes. Returns SESSION_KEY_LENGTH.
int make_session_key(std::uint8_t material[CFB_KEY_MATERIAL_SIZE], int first);

// ---------------------------------------------------------------- tests only

// Resets the pool, the account, the key history, the randomizer and the
// generator to their start-of-run state (all zero, not loaded, seed file not
// yet written), and turns off the deterministic mode.
void random_reset_for_tests();

// Deterministic mode for tests and benchmarks: resets as above, mixes
// `seed` into the pool, credits RANDPOOLBITS, keys the generator from the
// pool, and from then on mixes no clock or operating-system randomness in
// (noise_sample adds nothing and returns 0) and gather_random_bits credits
// what is missing without asking or printing. The same seed repeats the
// same bytes. The seed file is neither read nor written while it is on;
// random_reset_for_tests turns it off.
void random_set_deterministic_for_tests(const std::uint8_t* seed, std::size_t length);

}  // namespace vek
