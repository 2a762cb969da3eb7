#include "trust/userlookup.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "packet/framing.h"
#include "packet/keyring.h"
#include "packet/ringspans.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/memory.h"
#include "support/translate.h"
#include "trust/idtable.h"

namespace vek {

struct mem_pool::block {
    block* next;
    alignas(std::max_align_t) unsigned char data[POOL_BLOCK - alignof(std::max_align_t)];
};

namespace {

[[noreturn]] void internal_error(const char* condition, int line) {
    std::fprintf(stderr, "\nInternal error: \"%s\" does not hold (module keymaint, line %d)\n", condition, line);
    exitVEK(127);
}

constexpr std::size_t ALIGNMENT = alignof(std::max_align_t);
constexpr std::size_t BLOCK_DATA = sizeof(mem_pool::block::data);

// A keyring holds a signature in some tens of bytes or more (and a key in
// some hundreds: keys_expected_in).
constexpr std::size_t BYTES_PER_SIGNATURE = 96;

// Sweeps over many key IDs fetch the slots of the IDs this far ahead while
// they look at one.
constexpr std::size_t AHEAD = 16;

// A key ID and the text its key is named by.
struct named_key {
    std::uint64_t key;
    const char* text;
};

// The first user ID after each key certificate of a walk, in walk order:
// the table takes the first of each key ID, as entering them one by one
// while walking, each when its key ID is new, would. Entered in one sweep
// afterwards, the slots can be fetched ahead.
struct first_user_ids {
    std::vector<named_key> entries;
    mem_pool* texts = nullptr;  // where the texts are kept
    bool wanted = false;        // the current key has no user ID yet
    std::uint64_t key = 0;
};

// One packet of the walk, with its type byte and reader result: true when
// it is a user ID to collect.
bool wants_user_id(first_user_ids& c, int ctb, int status, const std::uint8_t* id) {
    if (is_key_certificate(ctb)) {
        c.wanted = status == 0;
        if (status == 0) c.key = key_id_value(id);
        return false;
    }
    return c.wanted && ctb == CTB_USER_ID_BYTE && status == 0;
}

void collect_user_id(first_user_ids& c, const char* text) {
    const char* stored = store_str(*c.texts, text);
    if (stored != nullptr) c.entries.push_back({c.key, stored});
    c.wanted = false;
}

// The table: key IDs, their texts and the pool that holds these.
struct user_table {
    id_table<const char*> ids;
    mem_pool texts;
};

void free_table(user_table& t) {
    id_table_free(t.ids);
    pool_free(t.texts);
}

// Enters what `c` collected that `t` does not hold yet.
void enter_collected(user_table& t, first_user_ids& c) {
    const std::vector<named_key>& e = c.entries;
    for (std::size_t i = 0; i < e.size(); ++i) {
        if (i + AHEAD < e.size()) id_table_prefetch(t.ids, e[i + AHEAD].key);
        auto& slot = id_table_slot(t.ids, e[i].key);
        if (slot.value == nullptr) slot.value = e[i].text;
    }
    c.entries.clear();
}

// The signers of a walk's signatures in file order, each with its text
// from the table. A listing that walks the same keyring asks the table for
// them in this order: following it, the table answers from the next
// entries, and the texts of those after them are fetched ahead. Any other
// question is answered from the table as ever.
struct signer_order {
    std::vector<named_key> signers;
    std::size_t next = 0;
};

// Entries from `next` on that a walk may pass over without asking (such
// as compromise certificates, or the signatures of a secret key in a
// public keyring), and still be followed.
constexpr std::size_t ORDER_SLACK = 64;

// The order of the signers `keys`, with their texts from `t`.
void resolve_order(signer_order& o, const std::vector<std::uint64_t>& keys, const user_table& t) {
    std::vector<named_key>& s = o.signers;
    s.resize(keys.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i + AHEAD < s.size()) id_table_prefetch(t.ids, keys[i + AHEAD]);
        s[i] = {keys[i], id_table_find(t.ids, keys[i])};
    }
    for (std::size_t i = 0; i < AHEAD && i < s.size(); ++i)
        if (s[i].text != nullptr) __builtin_prefetch(s[i].text);
    o.next = 0;
}

// The entry of `key` at or shortly after the next, or none.
const named_key* follow_order(signer_order& o, std::uint64_t key) {
    const std::vector<named_key>& s = o.signers;
    const std::size_t end = std::min(s.size(), o.next + ORDER_SLACK);
    for (std::size_t i = o.next; i < end; ++i) {
        if (s[i].key != key) continue;
        o.next = i + 1;
        if (i + AHEAD < s.size() && s[i + AHEAD].text != nullptr) __builtin_prefetch(s[i + AHEAD].text);
        return &s[i];
    }
    return nullptr;
}

struct lookup_state {
    mem_pool strings;  // keyring names and the texts of searches
    const char* keyrings[MAXKR] = {};
    int keyring_count = 0;
    bool built = false;
    // Asked for and not made yet: it is made from the first `pending_count`
    // keyrings of the list when the first name is looked up.
    bool pending = false;
    int pending_count = 0;
    bool in_file_order = false;  // the signers of the first keyring are noted for a walk in file order
    user_table table;
    signer_order order;  // when the table was gathered
};
lookup_state lookup;

// What a walk of one keyring gathers for the next build.
struct gather_state {
    char path[SETTING_PATH_CAPACITY] = "";
    bool active = false;  // begun, not ended or dropped
    bool ended = false;   // the walk went through the whole keyring
    first_user_ids collected;
    mem_pool texts;
    std::vector<std::uint64_t> signers;  // of the signatures, in file order
};
gather_state gathered;

std::size_t file_size_of(const char* path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::size_t>(size);
}

std::size_t expected_keys(const char* path) { return keys_expected_in(static_cast<long>(file_size_of(path))); }

// Collects the first user ID of every key of `path` whose key ID is not in
// the table yet.
// With `signers`, the signers of the keyring's signatures are noted there
// in file order.
void collect_keyring(const char* path, first_user_ids& c, std::vector<std::uint64_t>* signers = nullptr) {
    keyring_reader f;
    if (!f.open(path)) return;
    int ctb = EOF;
    char uid[USER_ID_BUFFER];
    std::uint8_t id[KEYFRAGSIZE];
    // User IDs are read only while one is wanted; everything else is stepped over.
    const keyring_fields with_user_id{.ctb = &ctb, .user_id = uid, .key_id = id};
    const keyring_fields without{.ctb = &ctb, .key_id = id};
    for (;;) {
        int c0 = f.peek();
        if (c0 == EOF) break;
        int status;
        if (is_key_certificate(c0) || (c.wanted && c0 == CTB_USER_ID_BYTE)) {
            status = parse_keyring_packet(f, nullptr, c.wanted ? with_user_id : without);
        } else {
            if (signers != nullptr && is_signature_ctb(c0)) {
                if (const std::uint8_t* by = signer_in_place(f.in_window(0), f.held()))
                    signers->push_back(key_id_value(by));
            }
            status = keyring_skip_packet(f);
            ctb = c0;
        }
        if (status == KEYRING_EOF || status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) break;
        if (wants_user_id(c, ctb, status, id)) collect_user_id(c, uid);
        // A key the table names already is not wanted.
        if (c.wanted && is_key_certificate(ctb) && lookup.table.ids.count != 0 &&
            id_table_find(lookup.table.ids, c.key) != nullptr)
            c.wanted = false;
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
    if (pool.blocks == nullptr || pool.used + rounded > BLOCK_DATA) add_block(pool);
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
    if (pool.blocks == nullptr || pool.used + length > BLOCK_DATA) add_block(pool);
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

namespace {

// Makes the table asked for by user_lookup_build; with `in_order`, the
// order of the signers gathered too.
void build_table(bool in_order = true) {
    lookup.pending = false;
    lookup.built = true;
    free_table(lookup.table);
    if (gathered.ended && lookup.pending_count == 1 && std::strcmp(lookup.keyrings[0], gathered.path) == 0) {
        id_table_start(lookup.table.ids, gathered.collected.entries.size());
        enter_collected(lookup.table, gathered.collected);
        lookup.table.texts = gathered.texts;
        gathered.texts = mem_pool{};
        if (in_order) resolve_order(lookup.order, gathered.signers, lookup.table);
        user_lookup_gather_drop();
        return;
    }
    user_lookup_gather_drop();
    std::size_t expected = 0;
    for (int i = 0; i < lookup.pending_count; ++i) expected += expected_keys(lookup.keyrings[i]);
    id_table_start(lookup.table.ids, expected);
    first_user_ids c;
    c.texts = &lookup.table.texts;
    std::vector<std::uint64_t> signers;
    for (int i = 0; i < lookup.pending_count; ++i) {
        c.entries.reserve(expected_keys(lookup.keyrings[i]));
        const bool note_signers = i == 0 && lookup.in_file_order && in_order;
        if (note_signers) signers.reserve(file_size_of(lookup.keyrings[i]) / BYTES_PER_SIGNATURE);
        collect_keyring(lookup.keyrings[i], c, note_signers ? &signers : nullptr);
        enter_collected(lookup.table, c);
    }
    if (lookup.in_file_order && in_order) resolve_order(lookup.order, signers, lookup.table);
}

}  // namespace

int user_lookup_build_in_file_order() {
    if (lookup.built || lookup.pending) return 0;
    lookup.in_file_order = true;
    return user_lookup_build();
}

int user_lookup_build() {
    if (lookup.built || lookup.pending) return 0;
    // Many runs that ask for the table look nothing up (-ka of keys without
    // signatures): it is made on the first lookup, from the keyrings listed now.
    lookup.pending = true;
    lookup.pending_count = lookup.keyring_count;
    return 0;
}

const char* user_lookup(const std::uint8_t key_id[KEYFRAGSIZE]) {
    if (lookup.pending) build_table();
    if (lookup.built) {
        const std::uint64_t key = key_id_value(key_id);
        if (const named_key* k = follow_order(lookup.order, key)) return k->text;
        return id_table_find(lookup.table.ids, key);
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

bool user_lookup_ready() {
    if (!lookup.pending) return lookup.built;
    // A walk of its own that meets a packet it cannot read shows a message,
    // which belongs where the first name is looked up: the table is then
    // made again there.
    bool shown = false;
    {
        const withheld_format_reports quiet;
        build_table(false);
        shown = quiet.any();
    }
    if (!shown) return true;
    free_table(lookup.table);
    lookup.built = false;
    lookup.pending = true;
    return false;
}

const char* user_lookup_in_table(const std::uint8_t key_id[KEYFRAGSIZE]) {
    return id_table_find(lookup.table.ids, key_id_value(key_id));
}

namespace {

// The names of the `count` key IDs `keys` from the table, into `names`:
// the slots are fetched ahead, and the texts found are read in one sweep
// (independent loads, many in flight at once).
void names_in_table(const std::uint64_t* keys, const char** names, std::size_t count) {
    const id_table<const char*>& ids = lookup.table.ids;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + AHEAD < count) id_table_prefetch(ids, keys[i + AHEAD]);
        names[i] = id_table_find(ids, keys[i]);
    }
    unsigned char touched = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (names[i] != nullptr) touched |= static_cast<unsigned char>(*names[i]);
    asm volatile("" : : "r"(touched));
}

}  // namespace

void signer_names::gather(keyring_reader& ring, long until) {
    const long from = ring.tell();
    while (!span_ends_here(ring, until)) {
        const int ctb = ring.peek();
        if (ctb == EOF) break;
        if (is_signature_ctb(ctb)) {
            if (const std::uint8_t* by = signer_in_place(ring.in_window(0), ring.held())) {
                at_.push_back(ring.tell());
                keys_.push_back(key_id_value(by));
            }
        }
        if (keyring_skip_packet(ring) != 0) break;
    }
    names_.resize(keys_.size());
    names_in_table(keys_.data(), names_.data(), keys_.size());
    (void)ring.seek(from);
}

const char* signer_names::name(long position, const std::uint8_t signer[KEYFRAGSIZE]) {
    while (next_ < at_.size() && at_[next_] < position) ++next_;
    if (next_ < at_.size() && at_[next_] == position && keys_[next_] == key_id_value(signer)) return names_[next_++];
    return from_table_ ? user_lookup_in_table(signer) : user_lookup(signer);
}

void user_lookup_close() {
    if (lookup.built || lookup.pending) {
        if (settings.diagnostics) std::fputs(translate("\nClosing user lookup hash table."), message_stream);
        lookup.built = false;
        lookup.pending = false;
    }
    lookup.in_file_order = false;
    free_table(lookup.table);
    lookup.order = signer_order{};
    pool_free(lookup.strings);
    lookup.keyring_count = 0;
}

void user_lookup_gather_begin(const char* path) {
    user_lookup_gather_drop();
    std::snprintf(gathered.path, sizeof gathered.path, "%s", path);
    gathered.active = true;
    gathered.collected.texts = &gathered.texts;
    gathered.collected.entries.reserve(expected_keys(path));
    gathered.signers.reserve(file_size_of(path) / BYTES_PER_SIGNATURE);
}

bool user_lookup_gather_packet(int ctb, int status, const std::uint8_t key_id[KEYFRAGSIZE],
                               const std::uint8_t signer_key_id[KEYFRAGSIZE]) {
    if (!gathered.active) return false;
    if (is_signature_ctb(ctb) && status == 0) gathered.signers.push_back(key_id_value(signer_key_id));
    return wants_user_id(gathered.collected, ctb, status, key_id);
}

void user_lookup_gather_user_id(const char* text) {
    if (gathered.active && gathered.collected.wanted) collect_user_id(gathered.collected, text);
}

void user_lookup_gather_end() {
    if (gathered.active) gathered.ended = true;
}

bool user_lookup_gather_move(const char* from, const char* to) {
    if (!gathered.ended || std::strcmp(gathered.path, from) != 0 || std::strlen(to) >= sizeof gathered.path)
        return false;
    std::snprintf(gathered.path, sizeof gathered.path, "%s", to);
    return true;
}

void user_lookup_gather_drop() {
    pool_free(gathered.texts);
    gathered.collected = first_user_ids{};
    gathered.signers = std::vector<std::uint64_t>{};
    gathered.path[0] = '\0';
    gathered.active = gathered.ended = false;
}

}  // namespace vek
