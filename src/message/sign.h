// Signing a prepared file with the user's secret key: a signed message
// (signature packet, then a literal packet holding the data) or the
// signature packet alone (detached and clear-signed forms).
#pragma once

#include <cstdint>

#include "crypto/md5.h"

namespace vek {

inline constexpr int SIGN_FAILED = -1;

// Signs the whole file `infile` and writes `outfile` (created, or truncated
// keeping its mode): one signature packet of class 0x01 for `mode` 't',
// 0x00 otherwise; then, unless `signature_only`, a literal packet header
// (binary layout: mode byte `mode`, the counted `recorded_name` with '\'
// written as '/', a zero timestamp) unless `input_is_packets`, and the
// input's bytes unchanged. The secret key is the one `user_id` selects in
// the secret keyring (empty: the first key there); it must be on the
// public keyring too. A key marked for encryption only is refused, and
// when its user ID holds "ENCR" the search is made again with the first
// "ENCR" replaced by "SIGN". Keys not yet valid or expired are refused.
// Prints its own messages. Returns 0 or SIGN_FAILED. On success the digest
// that was signed becomes the session-key randomizer (set_randomizer) and
// is kept for kept_message_digest.
[[nodiscard]] int signfile(bool input_is_packets, bool signature_only, const char* user_id, const char* infile,
                           const char* outfile, char mode, const char* recorded_name);

// True once a signature has been made in this run, with the digest it
// signed copied to `digest` (may be null). A following encryption takes it
// as the randomizer of its session key instead of digesting the file.
[[nodiscard]] bool kept_message_digest(std::uint8_t* digest);

}  // namespace vek
