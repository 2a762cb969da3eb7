#include "keymgmt/keyindex.h"

#include <cstdlib>
#include <cstring>

#include "packet/keys.h"
#include "platform/fileops.h"
#include "support/globals.h"
#include "support/memory.h"
#include "support/names.h"
#include "support/translate.h"

namespace vek {

namespace {

struct index_entry {
    index_entry* next;
    std::uint8_t id[KEYFRAGSIZE];
    long position;
};

struct index_block {
    index_block* next;
    std::size_t used;
    index_entry entries[KEY_INDEX_BLOCK];
};

// Buckets by the first two key ID bytes: with one byte a keyring of 100 000
// keys puts some 400 keys in each list, and every key added to the index
// walks its list for a duplicate.
constexpr std::size_t BUCKETS = 65536;

struct key_index {
    keyring_reader* file = nullptr;   // the reader below while open
    index_entry** buckets = nullptr;  // BUCKETS lists while open
    index_block* blocks = nullptr;
};

key_index current;
keyring_reader index_reader;

std::size_t bucket_of(const std::uint8_t id[KEYFRAGSIZE]) { return static_cast<std::size_t>(id[0]) << 8 | id[1]; }

index_entry* new_entry() {
    if (current.blocks == nullptr || current.blocks->used == KEY_INDEX_BLOCK) {
        auto* block = static_cast<index_block*>(alloc_or_die(sizeof(index_block)));
        block->next = current.blocks;
        block->used = 0;
        current.blocks = block;
    }
    return &current.blocks->entries[current.blocks->used++];
}

index_entry* find(const std::uint8_t id[KEYFRAGSIZE]) {
    for (index_entry* e = current.buckets[bucket_of(id)]; e != nullptr; e = e->next)
        if (std::memcmp(e->id, id, KEYFRAGSIZE) == 0) return e;
    return nullptr;
}

}  // namespace

int gpk_open(char* path, std::size_t capacity) {
    if (current.file != nullptr) {
        std::fputs("gpk_open: already open\n", message_stream);
        return -1;
    }
    if (!file_exists(path)) (void)add_extension_if_none(path, capacity, ".vek");
    if (!index_reader.open(path)) return -1;
    keyring_reader& f = index_reader;
    current.file = &f;
    current.buckets = static_cast<index_entry**>(alloc_or_die(BUCKETS * sizeof(index_entry*)));
    for (std::size_t i = 0; i < BUCKETS; ++i) current.buckets[i] = nullptr;
    int ctb = EOF;
    std::uint8_t id[KEYFRAGSIZE];
    const keyring_fields fields{.ctb = &ctb, .key_id = id};
    for (;;) {
        const long position = f.tell();
        const int status = parse_keyring_packet(f, nullptr, fields);
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) {
            std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), path);
            key_index_close();
            return -1;
        }
        if (status != 0 || !is_key_certificate(ctb)) continue;
        if (find(id) != nullptr) std::fprintf(message_stream, "Warning: duplicate key in keyring '%s'\n", path);
        index_entry* entry = new_entry();
        std::memcpy(entry->id, id, KEYFRAGSIZE);
        entry->position = position;
        entry->next = current.buckets[bucket_of(id)];
        current.buckets[bucket_of(id)] = entry;
    }
    return 0;
}

void key_index_close() {
    while (current.blocks != nullptr) {
        index_block* next = current.blocks->next;
        std::free(current.blocks);
        current.blocks = next;
    }
    index_reader.close();
    std::free(static_cast<void*>(current.buckets));
    current = key_index{};
}

long key_index_lookup(const std::uint8_t id[KEYFRAGSIZE]) {
    const index_entry* e = current.file != nullptr ? find(id) : nullptr;
    return e != nullptr ? e->position : -1;
}

keyring_reader* key_index_file() { return current.file; }

int key_index_read(const std::uint8_t id[KEYFRAGSIZE], long* position, long* length, std::uint32_t* created,
                   std::uint16_t* validity, char* user_id, mp_unit* n, mp_unit* e) {
    const long at = key_index_lookup(id);
    if (at < 0) return -1;
    keyring_reader& f = *current.file;
    if (f.seek(at) != 0) return KEYRING_MALFORMED;
    mpi scratch_n;
    const keyring_fields cert{.created = created, .validity = validity, .n = n != nullptr ? n : scratch_n, .e = e};
    const int result = parse_keyring_packet(f, nullptr, cert);
    if (result < KEYRING_EOF && result != KEYRING_MALFORMED && result != KEYRING_UNSUPPORTED) return result;
    if (position != nullptr) *position = at;
    if (length != nullptr) *length = f.tell() - at;
    int ctb = EOF;
    char scratch_uid[USER_ID_BUFFER];
    const keyring_fields next{.ctb = &ctb, .user_id = user_id != nullptr ? user_id : scratch_uid};
    for (;;) {
        const int status = parse_keyring_packet(f, nullptr, next);
        if (status == KEYRING_EOF) return KEYRING_BAD_LENGTH;
        if (status < KEYRING_EOF && status != KEYRING_MALFORMED && status != KEYRING_UNSUPPORTED) return status;
        if (is_key_certificate(ctb)) return KEYRING_BAD_LENGTH;
        if (ctb == CTB_USER_ID_BYTE && status == 0) return result;
    }
}

}  // namespace vek
