#include "crypto/passphrase.h"

#include "crypto/md5.h"

namespace vek {

static_assert(IDEA_KEY_SIZE == MD5_DIGEST_SIZE, "a pass-phrase key is one MD5 digest");

void passphrase_to_key(const std::uint8_t* bytes, std::size_t length,
                       std::uint8_t key_out[IDEA_KEY_SIZE]) {
    md5_buffer(bytes, length, key_out);
}

}  // namespace vek
