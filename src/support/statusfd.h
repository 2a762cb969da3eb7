// Verdict lines for scripts: with STATUSFD set, one line per result goes to
// that descriptor, in a versioned form a program can parse:
//
//   line    = "[VEK:1] " keyword [ " " fields ] LF
//   GOODSIG   <keyid> <created> <user id>   good signature
//   BADSIG    <keyid> <created> <user id>   signature does not match the data
//   EXPKEYSIG <keyid> <created> <user id>   made when the key was expired or not yet valid
//   REVKEYSIG <keyid> <created> <user id>   good signature by a revoked key
//   NOKEY     <keyid>                       signer's key not in the keyring
//   VALIDITY  <keyid> undefined|untrusted|marginal|complete
//   DIGEST    MD5                           the digest a good signature rests on
//   DECRYPTED                               a layer of encryption was removed
//   NOTSIGNED                               the decrypted data carried no signature
//   ERROR     <status>                      the run ends with that exit status
//
// <keyid> is the 16 upper-case hexadecimal digits of the 64-bit key ID,
// <created> the signature's time in seconds since 1970 UTC. The user ID is
// the rest of the line with every byte below 0x20, 0x7F and '%' written as
// '%' and two upper-case hexadecimal digits, so no user ID can end a line or
// start one of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek {

inline constexpr std::size_t STATUS_KEY_ID_SIZE = 8;

// The legitimacy of the signer's user ID as the trust warnings last read
// it: 0 undefined .. 3 complete.
inline constexpr int STATUS_LEGITIMACY_UNKNOWN = 0;

// True when verdict lines are written (STATUSFD names a descriptor).
[[nodiscard]] bool status_enabled();

// Checks the STATUSFD descriptor once the settings are read: one that is not
// open for writing turns the lines off, with a warning on standard error.
void status_check_descriptor();

// Writes `user_id` escaped as described above into `out` (`capacity` bytes,
// at least 1), cut at a whole escape when it does not fit.
void status_escape_user_id(const char* user_id, char* out, std::size_t capacity);

// Writes "[VEK:1] <keyword>" and, when `fields` is not null, " <fields>".
void status_line(const char* keyword, const char* fields);

// A signature verdict line (GOODSIG, BADSIG, EXPKEYSIG, REVKEYSIG).
void status_signature(const char* keyword, const std::uint8_t key_id[STATUS_KEY_ID_SIZE], std::uint32_t created,
                      const char* user_id);

// "NOKEY <keyid>".
void status_no_key(const std::uint8_t key_id[STATUS_KEY_ID_SIZE]);

// "VALIDITY <keyid> <word>" for a legitimacy of 0..3.
void status_validity(const std::uint8_t key_id[STATUS_KEY_ID_SIZE], int legitimacy);

// "ERROR <status>" for a run ending with a status other than 0.
void status_exit(int exit_status);

// The trust warnings record here the legitimacy they read for a key, for
// the VALIDITY line of the verdict that follows; status_take_legitimacy
// returns it (STATUS_LEGITIMACY_UNKNOWN when none was recorded) and forgets it.
void status_note_legitimacy(int legitimacy);
[[nodiscard]] int status_take_legitimacy();

}  // namespace vek
