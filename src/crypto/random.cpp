#include "crypto/random.h"

namespace vek {

// The pool does not exist yet: the key is accepted and credited nothing
// until the pool fills this in.
int noise_for_key(unsigned key_code) {
  (void)key_code;
  return 0;
}

}  // namespace vek
