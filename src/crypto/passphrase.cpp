/*
 * Hashes pass phrases into IDEA keys, typed ones for the caller and given ones for the key lists,
 * wiping each local copy of phrase or key before returning.
 */
#include "crypto/passphrase.h"

#include <cstdio>
#include <cstring>

#include "crypto/md5.h"
#include "crypto/random.h"
#include "platform/wipe.h"

namespace vek {

// The digest is written straight into the key buffer, so the sizes must match.
static_assert(IDEA_KEY_SIZE == MD5_DIGEST_SIZE, "a pass-phrase key is one MD5 digest");

void passphrase_to_key(const std::uint8_t* bytes, std::size_t length, std::uint8_t key_out[IDEA_KEY_SIZE]) {
    md5_buffer(bytes, length, key_out);
}

bool passphrase_key_is_empty(const std::uint8_t key[IDEA_KEY_SIZE]) {
    static const std::uint8_t no_bytes[1] = {};
    std::uint8_t empty[IDEA_KEY_SIZE];
    passphrase_to_key(no_bytes, 0, empty);
    return std::memcmp(key, empty, sizeof empty) == 0;
}

int ask_passphrase(std::uint8_t key_out[IDEA_KEY_SIZE], int mode, bool* input_ended) {
    char phrase[PASSPHRASE_ENTRY_SIZE];
    bool ended = false;
    const std::size_t length = enter_passphrase(phrase, mode, &ended);
    int made = 0;
    // Ended input yields no key, even if some characters were read.
    if (!ended && length > 0) {
        passphrase_to_key(reinterpret_cast<const std::uint8_t*>(phrase), length, key_out);
        made = 1;
    }
    wipe(phrase, sizeof phrase);
    forget_typed_keys();
    if (input_ended != nullptr) *input_ended = ended;
    return made;
}

// Unlike ask_passphrase, length 0 is accepted here and adds the empty phrase's key.
int take_given_passphrase(passphrase_source source, const char* phrase, std::size_t length) {
    std::uint8_t key[PASSPHRASE_KEY_SIZE];
    passphrase_to_key(reinterpret_cast<const std::uint8_t*>(phrase), length, key);
    const int added = passphrase_add(source, key);
    // Wiped before the result is tested, so failure leaves no key behind either.
    wipe(key, sizeof key);
    if (added < 0) std::fputs("\n\aOut of memory.\n", stderr);
    return added;
}

}  // namespace vek
