// Copying keys out of a keyring into a key file for other people (-kx,
// -kxa): certificates, user IDs and signatures travel; trust packets and
// comments stay behind.
#pragma once

#include <cstddef>

namespace vek {

// Results of extract_keys besides 0 and -1.
inline constexpr int EXTRACT_NOT_FOUND = 1;

// Extracts the key that `search` selects (null, empty or "*": every key but
// the disabled ones) from the keyring `ring` (`ring_capacity` bytes; ".vek"
// added to a name without extension) into the key file `output` (null or
// empty: asked for, never in BATCHMODE; ".vek" added to a name without
// extension). With `armor` the keys are written as ASCII armor into the
// name with ".asc", a single key with its listing above the armor. One key
// for a target that is a keyring already is appended to it, under its
// rewrite lock, unless the target holds that key ID ("Key ID ... is already
// included"); any other existing target is overwritten only after a
// question (or with FORCE). Returns 0; EXTRACT_NOT_FOUND after "Key not
// found in key ring"; -1 when declined, asked in BATCHMODE, or on a read,
// write or armor failure (an append that fails is undone).
[[nodiscard]] int extract_keys(const char* search, const char* output, char* ring, std::size_t ring_capacity,
                               bool armor);

// extract_keys into the temporary file `output` for standard output: the
// target is written afresh, without questions. Same results.
[[nodiscard]] int extract_keys_to_temp(const char* search, const char* output, char* ring, std::size_t ring_capacity);

}  // namespace vek
