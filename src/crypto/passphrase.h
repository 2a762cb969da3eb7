// Turning a pass phrase into the 16-byte IDEA key that protects
// conventionally encrypted messages and secret keys. The lists of keys and
// the entry dialogue are in support/passphrases.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/idea.h"
#include "support/passphrases.h"

namespace vek {

static_assert(PASSPHRASE_KEY_SIZE == IDEA_KEY_SIZE);

// key_out = MD5 of exactly the `length` phrase bytes: no character-set
// mapping, no trimming, no terminator. The caller wipes the phrase; nothing
// of it is left behind here.
void passphrase_to_key(const std::uint8_t* bytes, std::size_t length, std::uint8_t key_out[IDEA_KEY_SIZE]);

// True when `key` is the key of the empty pass phrase (MD5 of no bytes),
// whichever way it was given: such a key protects nothing.
[[nodiscard]] bool passphrase_key_is_empty(const std::uint8_t key[IDEA_KEY_SIZE]);

// Asks for a pass phrase (enter_passphrase, in `mode`) and makes its key.
// Returns 1 with key_out = passphrase_to_key of the phrase, or 0 for an
// empty phrase (key_out untouched). `input_ended`, when given, is set as
// enter_passphrase sets it. The typed phrase and the random pool's record
// of the last keys are wiped before it returns. Ctrl-C is a user break.
[[nodiscard]] int ask_passphrase(std::uint8_t key_out[IDEA_KEY_SIZE], int mode, bool* input_ended = nullptr);

// Makes the key of a phrase given in advance (`length` bytes at `phrase`),
// adds it to the lists as `source` says (passphrase_add) and wipes the key.
// Returns 0, or PASSPHRASE_LIST_FAILED after "Out of memory." on standard
// error. The caller blanks the phrase.
[[nodiscard]] int take_given_passphrase(passphrase_source source, const char* phrase, std::size_t length);

}  // namespace vek
