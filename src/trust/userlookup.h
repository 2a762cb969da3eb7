// The memory pool of the trust maintenance, the list of keyrings that name
// signers, and the table that maps a key ID to its key's first user ID.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector>

#include "packet/keys.h"
#include "packet/ringreader.h"

namespace vek {

// Requests to the pool are smaller than this (the pool serves fixed-size
// records and user IDs).
inline constexpr std::size_t ALLOC_UNIT = 4000;
// Bytes of one block of the pool: every allocation is carved from the
// current block, and a keyring of many keys needs few blocks.
inline constexpr std::size_t POOL_BLOCK = 64 * 1024;
// At most this many keyrings in the keyring list.
inline constexpr int MAXKR = 8;

// A pool of POOL_BLOCK-byte blocks, all freed together.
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
// read are passed over. The table is made when the first name is looked up
// (from the keyrings listed at this call, as they are then): a run that
// looks nothing up reads no keyring for it. Returns 0 (also when built
// already).
int user_lookup_build();

// The same for a caller that then looks up the signers of the first
// keyring's signatures in file order (a listing of every key with its
// signatures): the walk that makes the table notes them in that order, so
// that those lookups are answered from the next entries, with the names
// after them fetched ahead. Lookups in any other order are answered as ever.
int user_lookup_build_in_file_order();

// The first user ID of the key `key_id` (8 bytes): from the table when it
// was built, else by searching the listed keyrings one by one ("Searching
// %s for user name." in verbose mode). nullptr when none has it. The text
// stays valid until user_lookup_close.
[[nodiscard]] const char* user_lookup(const std::uint8_t key_id[KEYFRAGSIZE]);

// Makes the table now if it was asked for and not made yet, for lookups
// in no particular order (threads side by side). True when lookups are
// answered from the table (user_lookup_in_table may be asked); false also
// when making it now would show a message out of its place (a packet its
// walk cannot read): it is then made on the first lookup, as ever.
[[nodiscard]] bool user_lookup_ready();

// The first user ID of the key `key_id` from the table alone, once
// user_lookup_ready has said so: it changes nothing, and threads may ask
// side by side.
[[nodiscard]] const char* user_lookup_in_table(const std::uint8_t key_id[KEYFRAGSIZE]);

// The names of the signers a listing meets, in file order. By default each
// is looked up as user_lookup does; `from_table` (once user_lookup_ready has
// said so), from the table alone, which threads may ask side by side. A
// helper thread that lists a span of the keyring (list_in_spans) names the
// signers of the span ahead first (gather): their slots in the table are
// fetched ahead and their texts read in one sweep, so that the listing,
// which then finds them by where their signatures lie, waits for no memory.
class signer_names {
  public:
    explicit signer_names(bool from_table) : from_table_(from_table) {}

    // Notes the signers of the signatures from where `ring` stands to where
    // the span ending at `until` ends (or to the first packet that does not
    // step cleanly), names them from the table, and goes back.
    void gather(keyring_reader& ring, long until);

    // The name of `signer`, whose signature lies at `position`, or nullptr.
    [[nodiscard]] const char* name(long position, const std::uint8_t signer[KEYFRAGSIZE]);

  private:
    bool from_table_;
    std::vector<long> at_;
    std::vector<std::uint64_t> keys_;
    std::vector<const char*> names_;
    std::size_t next_ = 0;
};

// Empties the keyring list and the table and frees their memory
// ("Closing user lookup hash table." in verbose mode, when it was built).
// What user_lookup_gather gathered stays.
void user_lookup_close();

// A walk that reads every packet of the keyring `path` for its own ends
// can gather the table on the way, saving user_lookup_build a walk of its
// own: begin with user_lookup_gather_begin, hand each packet that
// parse_keyring_packet read (with its type byte and result; not those of
// results -1, -2, -3) to user_lookup_gather_packet, and end with
// user_lookup_gather_end. The next user_lookup_build then takes the table
// gathered when the keyring list holds `path` alone, and builds as ever
// otherwise. A gathering that did not end, or that a build did not take,
// is dropped by user_lookup_gather_drop or the next begin.
void user_lookup_gather_begin(const char* path);

// A packet of the walk: its type byte `ctb`, the result `status` of
// parse_keyring_packet, the key ID `key_id` of a key certificate, the
// signer's `signer_key_id` of a signature. Returns true when the packet is
// a user ID whose text the table wants: the caller then hands it to
// user_lookup_gather_user_id before the next packet.
[[nodiscard]] bool user_lookup_gather_packet(int ctb, int status, const std::uint8_t key_id[KEYFRAGSIZE],
                                             const std::uint8_t signer_key_id[KEYFRAGSIZE]);

// The text of the user ID that user_lookup_gather_packet asked for.
void user_lookup_gather_user_id(const char* text);

// The walk went through the whole keyring: the table gathered may be taken.
void user_lookup_gather_end();

// The table gathered whole from the keyring `from` stands for `to`, a copy
// of it byte for byte (the user IDs and signers are the same). false, with
// nothing changed, when no whole table of `from` was gathered.
[[nodiscard]] bool user_lookup_gather_move(const char* from, const char* to);

// Drops what was gathered.
void user_lookup_gather_drop();

}  // namespace vek
