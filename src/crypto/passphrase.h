// Turning a pass phrase into the 16-byte IDEA key that protects
// conventionally encrypted messages and secret keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/idea.h"

namespace vek {

// key_out = MD5 of exactly the `length` phrase bytes: no character-set
// mapping, no trimming, no terminator. The caller wipes the phrase; nothing
// of it is left behind here.
void passphrase_to_key(const std::uint8_t* bytes, std::size_t length,
                       std::uint8_t key_out[IDEA_KEY_SIZE]);

// True when `key` is the key of the empty pass phrase (MD5 of no bytes),
// whichever way it was given: such a key protects nothing.
[[nodiscard]] bool passphrase_key_is_empty(const std::uint8_t key[IDEA_KEY_SIZE]);

// Entry modes of ask_passphrase.
inline constexpr int PASSPHRASE_SHOWN = 0;   // echoed as typed, asked once
inline constexpr int PASSPHRASE_HIDDEN = 1;  // hidden, asked once
inline constexpr int PASSPHRASE_TWICE = 2;   // hidden, asked twice until both match

// Longest pass phrase read from the keyboard, in bytes.
inline constexpr std::size_t PASSPHRASE_MAX_LENGTH = 253;

// Asks for a pass phrase on the keyboard ("\nEnter pass phrase: " on the
// message stream, read_line with echo only in mode 0); mode 2 asks again and
// repeats the whole entry until both match. The SHOWPASS setting turns every
// request into mode 0. Returns 1 with key_out = passphrase_to_key of the
// phrase, or 0 for an empty phrase (key_out untouched). `input_ended`, when
// given, is set to true when the end of input came before an entry was
// typed (then 0 is returned at once, without asking again), else to false.
// Both entry buffers and the random pool's record of the last keys are
// wiped before it returns. Ctrl-C is a user break. In BATCHMODE nothing is
// read; that, and an end of input without a terminal, prints the one line
// NO_PASSPHRASE_SOURCES_LINE naming the ways to give a pass phrase in
// advance and returns 0 with the input ended.
[[nodiscard]] int ask_passphrase(std::uint8_t key_out[IDEA_KEY_SIZE], int mode, bool* input_ended = nullptr);

// The line shown when a pass phrase is needed and cannot be asked for.
extern const char NO_PASSPHRASE_SOURCES_LINE[];

}  // namespace vek
