// The memory pool of the trust maintenance, the list of keyrings that name
// signers, and the table that maps a key ID to its key's first user ID.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet/keys.h"

namespace vek {

// Blocks of the pool; every allocation is carved from the current block.
inline constexpr std::size_t ALLOC_UNIT = 4000;
// At most this many keyrings in the keyring list.
inline constexpr int MAXKR = 8;

// A pool of ALLOC_UNIT-byte blocks, all freed together.
struct mem_pool {
    struct block;
    block* blocks = nullptr;  // newest first
    std::size_t used = 0;     // bytes taken from the newest block
    std::size_t block_count = 0;
};

// `size` zeroed bytes from `pool` (aligned for any record). A request of
// ALLOC_UNIT bytes or more is a fatal internal error; running out of
// memory ends the run (alloc_or_die).
[[nodiscard]] void* pool_alloc(mem_pool& pool, std::size_t size);

// A copy of `text` in `pool`, or nullptr after "store_str: string too
// long" on standard error when it needs ALLOC_UNIT bytes or more.
[[nodiscard]] char* store_str(mem_pool& pool, const char* text);

// Frees every block of `pool` and empties it.
void pool_free(mem_pool& pool);

// Kilobytes taken by `pool` (whole blocks), rounded down.
[[nodiscard]] long pool_kilobytes(const mem_pool& pool);

// Adds `path` (nullptr: the PUBRING setting) to the keyring list unless it
// is there already. A ninth name is a fatal internal error.
void keyring_list_add(const char* path);

// Builds the user lookup table from the keyrings of the list, in list order:
// the first user ID of each key not yet in the table. Files that cannot be
// read are passed over. Returns 0 (also when built already).
int user_lookup_build();

// The first user ID of the key `key_id` (8 bytes): from the table when it
// was built, else by searching the listed keyrings one by one ("Searching
// %s for user name." in verbose mode). nullptr when none has it. The text
// stays valid until user_lookup_close.
[[nodiscard]] const char* user_lookup(const std::uint8_t key_id[KEYFRAGSIZE]);

// Empties the keyring list and the table and frees their memory
// ("Closing user lookup hash table." in verbose mode, when it was built).
void user_lookup_close();

}  // namespace vek
