// The pass phrases of the run, held only as the 16-byte keys made from them
// (crypto/passphrase.h makes them), and the one rule for which key serves
// whom. Also the dialogue that asks for a phrase at the keyboard.
//
// Two lists, filled at start-up and during the run:
// - the known keys: VEKPASS, the key of a secret key made in this run, and
//   every key that opened a secret key. They are kept for the whole run.
// - the given keys: each -z value and then the VEKPASSFD line, in
//   command-line order. Each serves once.
//
// The consumers and the operation each uses:
// - conventional encryption takes the first given key
//   (passphrase_take_given);
// - conventional decryption tries each given key in order
//   (passphrase_candidates_for(passphrase_use::message)); the one that opens
//   the message is used up (passphrase_succeeded), the others stay;
// - whatever opens a secret key (signing, decryption, key certification and
//   the other key commands, all through secret_key_unlock) tries each known
//   key and then each given key (passphrase_use::secret_key); a given key
//   that opens it becomes known (passphrase_succeeded), and so does a key
//   typed for it (passphrase_remember);
// - key generation makes the new key's pass phrase known
//   (passphrase_add_known).
// Consumers never walk or move the nodes themselves; exitVEK and the break
// handler wipe every key (passphrases_wipe).
#pragma once

#include <cstddef>

namespace vek {

// Length of the IDEA key made from a pass phrase (the MD5 of the phrase).
inline constexpr std::size_t PASSPHRASE_KEY_SIZE = 16;

// Failure code of the list operations: memory ran out, or the list is empty.
inline constexpr int PASSPHRASE_LIST_FAILED = -1;

// One pass-phrase key. Nodes are heap-allocated and owned by their list.
struct passphrase_node {
    unsigned char key[PASSPHRASE_KEY_SIZE];
    passphrase_node* next;
};

// The known keys, most recent first, and the given keys in their order.
// Only this module (and tests looking at them) walks the nodes.
extern passphrase_node* env_pass_phrases;
extern passphrase_node* given_pass_phrases;

// ------------------------------------------------------------------ intake

// Where a key given before the run came from.
enum class passphrase_source { environment, option, descriptor };

// Adds the key of a phrase given in advance: VEKPASS's at the front of the
// known keys, a -z value's or the VEKPASSFD line's at the end of the given
// keys. Returns 0, or PASSPHRASE_LIST_FAILED when memory ran out (nothing
// added).
[[nodiscard]] int passphrase_add(passphrase_source source, const unsigned char key[PASSPHRASE_KEY_SIZE]);

// Puts `key` at the front of the known keys. Returns 0 or
// PASSPHRASE_LIST_FAILED.
[[nodiscard]] int passphrase_add_known(const unsigned char key[PASSPHRASE_KEY_SIZE]);

// A key typed that opened a secret key: put at the front of the known keys
// unless it is on either list already. Returns 0 or PASSPHRASE_LIST_FAILED.
[[nodiscard]] int passphrase_remember(const unsigned char key[PASSPHRASE_KEY_SIZE]);

// ------------------------------------------------------------------ consumers

// Takes the first given key off its list into `key`, wiping the node.
// Returns 0, or PASSPHRASE_LIST_FAILED (`key` untouched) when there is none.
[[nodiscard]] int passphrase_take_given(unsigned char key[PASSPHRASE_KEY_SIZE]);

// What a consumer opens with the keys it tries.
enum class passphrase_use {
    message,     // a conventionally encrypted message: the given keys
    secret_key,  // a secret key: the known keys, then the given keys
};

// A walk over the keys one consumer tries, in order. Owned by the caller;
// the lists must not change during the walk except through it.
struct passphrase_candidates {
    passphrase_use use = passphrase_use::message;
    passphrase_node** at = nullptr;  // the link to the key handed out last
    bool in_given = false;           // `at` is in the given list
    bool ended = false;              // no more keys, or one succeeded
};

// Starts a walk for `use`.
[[nodiscard]] passphrase_candidates passphrase_candidates_for(passphrase_use use);

// Copies the next key of the walk into `key` and returns true; false when
// none is left.
[[nodiscard]] bool passphrase_next(passphrase_candidates& walk, unsigned char key[PASSPHRASE_KEY_SIZE]);

// The key the walk handed out last opened what it was tried on. For a
// message a given key is used up (wiped and freed); for a secret key a
// given key moves to the front of the known keys; a known key stays where
// it is. The walk ends.
void passphrase_succeeded(passphrase_candidates& walk);

// ------------------------------------------------------------------ the end

// Overwrites every key of both lists with zeros, keeping the nodes. Safe to
// call from the exit path and the break handler at any time.
void passphrases_wipe();

// Wipes and frees every node of both lists.
void passphrases_clear();

// ------------------------------------------------------------------ primitives

// Puts a copy of `key` at the front (push) or the back (append) of `*list`.
// Returns 0, or PASSPHRASE_LIST_FAILED when memory ran out (the list is then
// unchanged).
[[nodiscard]] int passphrase_push_front(passphrase_node** list, const unsigned char key[PASSPHRASE_KEY_SIZE]);
[[nodiscard]] int passphrase_append(passphrase_node** list, const unsigned char key[PASSPHRASE_KEY_SIZE]);

// Takes the first node off `*list`, copies its key into `key` and wipes and
// frees the node. Returns 0, or PASSPHRASE_LIST_FAILED (and leaves `key`
// untouched) when empty.
[[nodiscard]] int passphrase_take_first(passphrase_node** list, unsigned char key[PASSPHRASE_KEY_SIZE]);

// Overwrites the key of every node of `list` with zeros, keeping the nodes.
void passphrase_wipe_all(passphrase_node* list);

// Wipes and frees every node of `*list` and leaves it empty.
void passphrase_free_all(passphrase_node** list);

// ------------------------------------------------------------------ entry

// Entry modes of enter_passphrase (and ask_passphrase).
inline constexpr int PASSPHRASE_SHOWN = 0;   // echoed as typed, asked once
inline constexpr int PASSPHRASE_HIDDEN = 1;  // hidden, asked once
inline constexpr int PASSPHRASE_TWICE = 2;   // hidden, asked twice until both match

// Longest pass phrase read from the keyboard, in bytes, and the size of a
// buffer that holds one with its terminator.
inline constexpr std::size_t PASSPHRASE_MAX_LENGTH = 253;
inline constexpr std::size_t PASSPHRASE_ENTRY_SIZE = 256;

// Asks for a pass phrase on the keyboard ("\nEnter pass phrase: " on the
// message stream, read_line with echo only in mode 0) into `phrase`; mode 2
// asks again and repeats the whole entry until both match. The SHOWPASS
// setting turns every request into mode 0. Hidden entry in filter mode or
// quiet mode ends with a line end. Returns the phrase's length (0 for an
// empty one). `input_ended` is set to true when the end of input came
// before an entry was typed (then it returns at once, without asking
// again), else to false. The second entry is wiped; the caller wipes
// `phrase`. Ctrl-C is a user break. In BATCHMODE nothing is read; that, and
// an end of input without a terminal, prints NO_PASSPHRASE_SOURCES_LINE,
// which names the ways to give a pass phrase in advance, and ends the input.
[[nodiscard]] std::size_t enter_passphrase(char phrase[PASSPHRASE_ENTRY_SIZE], int mode, bool* input_ended);

// The line shown when a pass phrase is needed and cannot be asked for.
extern const char NO_PASSPHRASE_SOURCES_LINE[];

}  // namespace vek
