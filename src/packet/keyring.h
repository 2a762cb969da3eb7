// Finding keys in keyrings, and opening a secret key's private part.
//
// A search names one keyring file and either a key ID (all 8 bytes are
// compared) or a search string: a user ID fragment, matched in any case, or
// "0x" (or "0X") and hex digits, matched anywhere in the key's 8-digit key
// ID text. User ID searches pass over disabled keys unless told otherwise.
// Pass phrases are used only as their 16-byte keys, from the run's lists,
// in the order and with the effects support/passphrases.h gives for a
// secret key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "crypto/mpi.h"
#include "packet/keys.h"
#include "platform/wipe.h"
#include "support/globals.h"

namespace vek {

// Flags of keyring_find_key and secret_key_unlock.
inline constexpr int FIND_QUIET = 0x01;             // no message, no prompt: -1 at once
inline constexpr int FIND_SHOW = 0x02;              // describe the key found
inline constexpr int FIND_REFUSE_REVOKED = 0x04;    // pass over revoked keys, with a message
inline constexpr int FIND_INCLUDE_DISABLED = 0x08;  // user ID searches see disabled keys
inline constexpr int UNLOCK_ALWAYS_ASK = 0x10;      // secret_key_unlock: ask even if a key works
inline constexpr int FIND_SECRET_RING = 0x20;       // the fallback prompt asks for a secret key file
inline constexpr int FIND_MARK_REVOKED = 0x40;      // return revoked keys with KEY_REVOKED

// Results besides 0 and the keyring reader's codes.
inline constexpr int KEY_NOT_FOUND = -1;
inline constexpr int KEY_REVOKED = -23;

// Where a key was found: the offset of its certificate's type byte and the
// certificate's whole length (type byte and length field included).
struct key_location {
    long position = 0;
    long length = 0;
};

// True when `search` selects the user ID `user_id`. An absent or empty
// search string matches everything; an absent or empty user ID nothing.
// With the key's ID `key_id`: a case-folded substring test, and "0x"/"0X"
// followed by hex digits is looked for in the key ID text. Without it:
// equality of the case-folded texts. Texts longer than 255 bytes are cut.
[[nodiscard]] bool search_string_matches(const char* user_id, const char* search, const std::uint8_t* key_id);

// A search string made ready once, for a walk that tests it against many
// user IDs: user_id_search_matches(ready, user_id, key_id) answers as
// search_string_matches(user_id, search, key_id) does.
struct user_id_search {
    char folded[USER_ID_BUFFER] = "";  // ASCII letters lower-cased, cut to 255 bytes
    std::size_t length = 0;            // of `folded`
    bool everything = true;            // absent or empty: matches every user ID
    bool by_key_id = false;            // "0x" or "0X" and hex digits
};
void prepare_user_id_search(user_id_search& ready, const char* search);
[[nodiscard]] bool user_id_search_matches(const user_id_search& ready, const char* user_id, const std::uint8_t* key_id);

// Finds a key in the keyring `path` (`path_capacity` bytes; ".vek" is added
// to a name without extension that does not exist, and the user may type
// another name there when the key is not found). With `key_id` the key of
// that ID is wanted, otherwise `user_id` holds the search string. On
// success `user_id` (USER_ID_BUFFER bytes; may be null with a key ID)
// receives the matching user ID (the first one for a key ID search), and
// `where`, `created`, `validity`, `n`, `e` (each may be null) are filled;
// the precision is n's. Returns 0; -1 not found, no file, or abandoned;
// -23 revoked (FIND_MARK_REVOKED); -4 or -6 found but damaged or
// unsupported; another reader code after "Could not read key from file".
[[nodiscard]] int keyring_find_key(int flags, char* path, std::size_t path_capacity, key_location* where,
                                   const std::uint8_t* key_id, std::uint32_t* created, std::uint16_t* validity,
                                   char* user_id, mp_unit* n, mp_unit* e);

// Everything secret_key_unlock hands out. Each pointer may be null; d, p, q
// and u are full mpi arrays. `passphrase_key` receives the 16-byte key that
// opened the key (PASSPHRASE_KEY_SIZE bytes), `used_passphrase` whether one
// was needed.
struct unlocked_key {
    std::uint32_t* created = nullptr;
    std::uint16_t* validity = nullptr;
    std::uint8_t* passphrase_key = nullptr;
    bool* used_passphrase = nullptr;
    mp_unit* n = nullptr;
    mp_unit* e = nullptr;
    mp_unit* d = nullptr;
    mp_unit* p = nullptr;
    mp_unit* q = nullptr;
    mp_unit* u = nullptr;
};

// A secret key taken out of the secret keyring for one operation: its parts,
// dates and user ID, with `fields()` the record secret_key_unlock fills.
// Wiped when it goes out of scope; not copyable.
struct secret_key {
    mpi n{}, e{}, d{}, p{}, q{}, u{};
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    char user_id[USER_ID_BUFFER] = "";
    secret_key() = default;
    secret_key(const secret_key&) = delete;
    secret_key& operator=(const secret_key&) = delete;
    ~secret_key() {
        for (mp_unit* x : {n, e, d, p, q, u}) wipe(x, sizeof(mpi));
    }
    unlocked_key fields() {
        return {.created = &created, .validity = &validity, .n = n, .e = e, .d = d, .p = p, .q = q, .u = u};
    }
};

// Finds a secret key (in `path`, or the SECRING setting when null; by
// `key_id`, or by the search string in `user_id`, which receives the user
// ID found) and opens its private part: with the listed pass-phrase keys
// first (unless UNLOCK_ALWAYS_ASK), then by asking up to three times (never
// in BATCHMODE). A listed or typed key that works becomes a known key
// (passphrase_succeeded, passphrase_remember). Flags FIND_QUIET, FIND_SHOW and FIND_INCLUDE_DISABLED
// pass to the search. Returns 0; -5 with "No passphrase; secret key
// unavailable." when no pass phrase opened it; -1 (bad pass phrase in
// BATCHMODE, damaged key, not a secret key) or the search's result.
// Every cipher context and local key copy is wiped.
[[nodiscard]] int secret_key_unlock(int flags, const char* path, const std::uint8_t* key_id, char* user_id,
                                    const unlocked_key& out);

// In the keyring `path`, the first user ID of the key at `key_position`
// that `search` selects: any one beginning with "0x" selects the first user
// ID; otherwise a case-folded substring test, or with `exact` a case-folded
// equality. Returns 0 with the packet's position and total length, -1 when
// there is none (or no file), or the reader code of a damaged packet.
[[nodiscard]] int find_user_id_in_key(const char* path, long key_position, const char* search, bool exact,
                                      long* position, long* length);

// Under the user ID packet at `user_id_position` in keyring `path`, the
// first signature made by `signer` (8-byte key ID). Returns 0 with its
// position, total length and creation time, -1 when there is none (or no
// file), or the reader code of a damaged packet.
[[nodiscard]] int find_signature_by_signer(const char* path, long user_id_position,
                                           const std::uint8_t signer[KEYFRAGSIZE], std::uint32_t* created,
                                           long* position, long* length);

}  // namespace vek
