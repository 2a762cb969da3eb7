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

}  // namespace vek
