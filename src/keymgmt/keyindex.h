// The key index: where each key certificate of one keyring file lies, by
// key ID. Only one index exists at a time; its file stays open while it
// does. A table of key IDs (trust/idtable.h) sized from the file; of two
// certificates with one key ID the later one in the file is found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/mpi.h"
#include "packet/keys.h"

namespace vek {

// Indexes every key certificate of the keyring `path` (`capacity` bytes)
// that reads without error; ".vek" is added first to a name without
// extension that does not exist. A key ID seen twice prints "Warning:
// duplicate key in keyring" (untranslated) and is indexed again. Returns 0;
// -1 after "gpk_open: already open" while an index exists, when the file
// cannot be opened, or after "Could not read key from file" for a packet
// that is no keyring packet or has a bad length (the file is closed).
[[nodiscard]] int gpk_open(char* path, std::size_t capacity);

// Releases the index and closes its file. Nothing when none is open.
void key_index_close();

// The position of the certificate with key ID `id`, or -1.
[[nodiscard]] long key_index_lookup(const std::uint8_t id[KEYFRAGSIZE]);

// The file the index was built from, or nullptr when none is open.
[[nodiscard]] keyring_reader* key_index_file();

// Reads the indexed certificate of `id` (each output may be null: position,
// whole length, creation time, validity, n, e) and then the packets after
// it up to its first user ID, which goes to `user_id` (USER_ID_BUFFER
// bytes). Returns -1 when `id` is not indexed; otherwise the certificate's
// read result (0, -4, -6), or -3 when another certificate (or the end of
// the file) comes before any user ID, or a worse read result at once. The
// file offset afterwards is unspecified.
[[nodiscard]] int key_index_read(const std::uint8_t id[KEYFRAGSIZE], long* position, long* length,
                                 std::uint32_t* created, std::uint16_t* validity, char* user_id, mp_unit* n,
                                 mp_unit* e);

}  // namespace vek
