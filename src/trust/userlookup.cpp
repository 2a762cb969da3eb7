#include "trust/userlookup.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "packet/keyring.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/memory.h"
#include "support/translate.h"

namespace vek {

struct mem_pool::block {
    block* next;
    alignas(std::max_align_t) unsigned char data[ALLOC_UNIT];
};

namespace {

[[noreturn]] void internal_error(const char* condition, int line) {
    std::fprintf(stderr, "\nInternal error: \"%s\" does not hold (module keymaint, line %d)\n", condition, line);
    exitVEK(127);
}

constexpr std::size_t ALIGNMENT = alignof(std::max_align_t);

// The table's buckets are chosen by the first two bytes of a key ID, which
// are as good as random: a keyring of many keys keeps short chains.
constexpr std::size_t LOOKUP_BUCKETS = 1u << 16;
constexpr std::size_t ENTRIES_PER_BLOCK = 250;

struct lookup_entry {
    lookup_entry* next;
    std::uint8_t key_id[KEYFRAGSIZE];
    const char* user_id;
};

struct lookup_block {
    lookup_block* next;
    std::size_t used;
    lookup_entry entries[ENTRIES_PER_BLOCK];
};

struct lookup_state {
    mem_pool strings;  // keyring names and user IDs
    const char* keyrings[MAXKR] = {};
    int keyring_count = 0;
    lookup_entry** buckets = nullptr;  // LOOKUP_BUCKETS, when built
    lookup_block* blocks = nullptr;
};
lookup_state lookup;

std::size_t bucket_of(const std::uint8_t id[KEYFRAGSIZE]) { return static_cast<std::size_t>(id[0]) << 8 | id[1]; }

lookup_entry* find_entry(const std::uint8_t id[KEYFRAGSIZE]) {
    for (lookup_entry* e = lookup.buckets[bucket_of(id)]; e != nullptr; e = e->next)
        if (std::memcmp(e->key_id, id, KEYFRAGSIZE) == 0) return e;
    return nullptr;
}

void add_entry(const std::uint8_t id[KEYFRAGSIZE], const char* user_id) {
    if (lookup.blocks == nullptr || lookup.blocks->used == ENTRIES_PER_BLOCK) {
        auto* b = static_cast<lookup_block*>(alloc_or_die(sizeof(lookup_block)));
        b->next = lookup.blocks;
        b->used = 0;
        lookup.blocks = b;
    }
    lookup_entry* e = &lookup.blocks->entries[lookup.blocks->used++];
    std::memcpy(e->key_id, id, KEYFRAGSIZE);
    e->user_id = user_id;
    std::size_t b = bucket_of(id);
    e->next = lookup.buckets[b];
    lookup.buckets[b] = e;
}

// Enters the first user ID of every key of `path` not in the table yet.
void enter_keyring(const char* path) {
    keyring_reader f;
    if (!f.open(path)) return;
    int ctb = EOF;
    char uid[USER_ID_BUFFER];
    std::uint8_t id[KEYFRAGSIZE];
    bool wanted = false;  // the current key is new to the table and has no user ID yet
    for (;;) {
        // User IDs are read only while one is wanted; everything else is stepped over.
        const keyring_fields fields{.ctb = &ctb, .user_id = wanted ? uid : nullptr, .key_id = id};
        int c = f.peek();
        if (c == EOF) break;
        int status;
        if (is_key_certificate(c) || (wanted && c == CTB_USER_ID_BYTE)) {
            status = parse_keyring_packet(f, nullptr, fields);
        } else {
            status = keyring_skip_packet(f);
            ctb = c;
        }
        if (status == KEYRING_EOF || status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) break;
        if (is_key_certificate(ctb)) {
            wanted = false;
            if (status != 0) continue;
            wanted = find_entry(id) == nullptr;
        } else if (wanted && ctb == CTB_USER_ID_BYTE && status == 0) {
            const char* stored = store_str(lookup.strings, uid);
            if (stored != nullptr) add_entry(id, stored);
            wanted = false;
        }
    }
    f.close();
}

void add_block(mem_pool& pool) {
    auto* b = static_cast<mem_pool::block*>(alloc_or_die(sizeof(mem_pool::block)));
    b->next = pool.blocks;
    pool.blocks = b;
    pool.used = 0;
    ++pool.block_count;
}

}  // namespace

void* pool_alloc(mem_pool& pool, std::size_t size) {
    if (size >= ALLOC_UNIT) internal_error("pool request < ALLOC_UNIT", __LINE__);
    const std::size_t rounded = (size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    pool.used = (pool.used + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;  // after packed strings
    if (pool.blocks == nullptr || pool.used + rounded > ALLOC_UNIT) add_block(pool);
    void* p = pool.blocks->data + pool.used;
    pool.used += rounded;
    std::memset(p, 0, size);
    return p;
}

char* store_str(mem_pool& pool, const char* text) {
    const std::size_t length = std::strlen(text) + 1;
    if (length >= ALLOC_UNIT) {
        std::fputs("store_str: string too long\n", stderr);
        return nullptr;
    }
    // Strings are not records: they need no alignment, so they are packed.
    if (pool.blocks == nullptr || pool.used + length > ALLOC_UNIT) add_block(pool);
    char* p = reinterpret_cast<char*>(pool.blocks->data + pool.used);
    std::memcpy(p, text, length);
    pool.used += length;
    return p;
}

void pool_free(mem_pool& pool) {
    while (pool.blocks != nullptr) {
        mem_pool::block* next = pool.blocks->next;
        std::free(pool.blocks);
        pool.blocks = next;
    }
    pool.used = 0;
    pool.block_count = 0;
}

long pool_kilobytes(const mem_pool& pool) {
    return static_cast<long>(pool.block_count * sizeof(mem_pool::block) / 1024);
}

void keyring_list_add(const char* path) {
    if (path == nullptr) path = settings.PUBRING;
    for (int i = 0; i < lookup.keyring_count; ++i)
        if (std::strcmp(lookup.keyrings[i], path) == 0) return;
    if (lookup.keyring_count >= MAXKR) internal_error("keyring count < MAXKR", __LINE__);
    const char* stored = store_str(lookup.strings, path);
    if (stored != nullptr) lookup.keyrings[lookup.keyring_count++] = stored;
}

int user_lookup_build() {
    if (lookup.buckets != nullptr) return 0;
    lookup.buckets = static_cast<lookup_entry**>(alloc_or_die(LOOKUP_BUCKETS * sizeof(lookup_entry*)));
    for (std::size_t i = 0; i < LOOKUP_BUCKETS; ++i) lookup.buckets[i] = nullptr;
    for (int i = 0; i < lookup.keyring_count; ++i) enter_keyring(lookup.keyrings[i]);
    return 0;
}

const char* user_lookup(const std::uint8_t key_id[KEYFRAGSIZE]) {
    if (lookup.buckets != nullptr) {
        const lookup_entry* e = find_entry(key_id);
        return e != nullptr ? e->user_id : nullptr;
    }
    const int saved_precision = precision_units;
    const char* found = nullptr;
    for (int i = 0; i < lookup.keyring_count && found == nullptr; ++i) {
        if (settings.diagnostics)
            std::fprintf(message_stream, translate("\nSearching %s for user name."), lookup.keyrings[i]);
        char path[SETTING_PATH_CAPACITY];
        std::snprintf(path, sizeof path, "%s", lookup.keyrings[i]);
        char uid[USER_ID_BUFFER] = "";
        if (keyring_find_key(FIND_QUIET, path, sizeof path, nullptr, key_id, nullptr, nullptr, uid, nullptr, nullptr) ==
            0)
            found = store_str(lookup.strings, uid);
    }
    select_precision(saved_precision);
    return found;
}

void user_lookup_close() {
    if (lookup.buckets != nullptr) {
        if (settings.diagnostics) std::fputs(translate("\nClosing user lookup hash table."), message_stream);
        std::free(static_cast<void*>(lookup.buckets));
        lookup.buckets = nullptr;
    }
    while (lookup.blocks != nullptr) {
        lookup_block* next = lookup.blocks->next;
        std::free(lookup.blocks);
        lookup.blocks = next;
    }
    pool_free(lookup.strings);
    lookup.keyring_count = 0;
}

}  // namespace vek
