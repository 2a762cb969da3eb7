// Describing one key to the user: the lines shown when a search finds a
// key, when keys are added, edited or certified, and the key fingerprint.
#pragma once

#include <cstdint>
#include <cstdio>

#include "packet/ringreader.h"

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "packet/keys.h"
#include "support/listline.h"

namespace vek {

// Flags of describe_key.
inline constexpr int DESCRIBE_TRUST = 0x01;        // trust sentences
inline constexpr int DESCRIBE_SIGNATURES = 0x02;   // one line per certification
inline constexpr int DESCRIBE_FINGERPRINT = 0x04;  // the fingerprint line
inline constexpr int DESCRIBE_ONE_LINE = 0x08;     // one summary line instead
inline constexpr int DESCRIBE_UPDATED = 0x10;      // only "Updated keyID: 0x..."

// The fingerprint of a key: MD5 over the magnitude bytes of n, then of e,
// most significant first, without their bit counts.
void key_fingerprint(const mp_unit* n, const mp_unit* e, std::uint8_t fingerprint[MD5_DIGEST_SIZE]);

// Prints "Key fingerprint =" (right-aligned in 29 columns when `padded`),
// bytes 0-7 as " %02X", one more blank, bytes 8-15, and a newline.
void print_fingerprint(const std::uint8_t fingerprint[MD5_DIGEST_SIZE], bool padded);

// Appends the line of print_fingerprint to `line`, with `label` (its
// `label_length` bytes) for the translation of "Key fingerprint =": for
// listings, which translate the label once.
void put_fingerprint_line(line_buffer& line, const char* label, std::size_t label_length,
                          const std::uint8_t fingerprint[MD5_DIGEST_SIZE], bool padded);

// Prints the first user ID of the key `signer` in the open keyring `f` and
// a newline, or "(KeyID: %s)" when the keyring has no such key. The file
// offset and the precision are restored.
void print_signer_name(keyring_reader& f, const std::uint8_t signer[KEYFRAGSIZE]);

// Describes the key at `key_position` of the open keyring `f` on
// message_stream: its first user ID, size, key ID and date, what is wrong
// with it (damaged, revoked, disabled, out of use, one use only), its other
// user IDs, and as `flags` ask its fingerprint and certifications, or one
// summary line, or the update notice. Returns 0; -1 after a warning when
// the key has no user ID; or the reader code (-2, -3) that stopped it. The
// file offset and the precision are restored.
[[nodiscard]] int describe_key(keyring_reader& f, long key_position, int flags);

}  // namespace vek
