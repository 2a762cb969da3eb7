/*
 * Maps key IDs to certificate offsets in one keyring file and reads a certificate, with its first
 * user ID, back through that map. gpk_open scans the file once and fills the table; lookups and
 * reads then use the table and the reader, which stays open until key_index_close. The state is
 * shared by the whole program, so a second gpk_open is refused until the first index is closed,
 * and each read moves the common file offset.
 */
#include "keymgmt/keyindex.h"

#include <vector>

#include "packet/keys.h"
#include "platform/fileops.h"
#include "support/globals.h"
#include "support/names.h"
#include "support/translate.h"
#include "trust/idtable.h"

namespace vek {

namespace {

struct key_index {
    // Non-null exactly while an index exists; gpk_open and the lookups test this, not the reader.
    keyring_reader* file = nullptr;  // the reader below while open
    // Key ID -> certificate offset + 1 (0 marks an empty slot).
    id_table<long> positions;
};

key_index current;
keyring_reader index_reader;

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
    id_table_start(current.positions, keys_expected_in(f.size()));
    // The certificates are gathered in file order and entered in one sweep
    // that fetches the slots a few keys ahead: a table over a large keyring
    // does not fit the cache.
    struct found {
        std::uint64_t id;
        long position;
    };
    std::vector<found> certificates;
    certificates.reserve(keys_expected_in(f.size()));
    auto enter = [&] {
        constexpr std::size_t AHEAD = 8;
        for (std::size_t i = 0; i < certificates.size(); ++i) {
            if (i + AHEAD < certificates.size()) id_table_prefetch(current.positions, certificates[i + AHEAD].id);
            auto& slot = id_table_slot(current.positions, certificates[i].id);
            if (slot.value != 0) std::fprintf(message_stream, "Warning: duplicate key in keyring '%s'\n", path);
            // Of two certificates with one key ID the later one is found.
            slot.value = certificates[i].position + 1;
        }
    };
    int ctb = EOF;
    std::uint8_t id[KEYFRAGSIZE];
    const keyring_fields fields{.ctb = &ctb, .key_id = id};
    for (;;) {
        if (keyring_pass_to_certificate(f) > 0) continue;
        // Taken before the parse, which moves the reader past the packet.
        const long position = f.tell();
        const int status = parse_keyring_packet(f, nullptr, fields);
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) {
            enter();  // the warnings come before the failure, as the keys were read
            std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), path);
            // current.file is already set by now, so without this close the next gpk_open would be
            // refused as already open.
            key_index_close();
            return -1;
        }
        // A certificate that is malformed or unsupported is left out of the index, and the scan
        // goes on behind it.
        if (status == 0 && is_key_certificate(ctb)) certificates.push_back({key_id_value(id), position});
    }
    enter();
    return 0;
}

void key_index_close() {
    index_reader.close();
    id_table_free(current.positions);
    current = key_index{};
}

long key_index_lookup(const std::uint8_t id[KEYFRAGSIZE]) {
    if (current.file == nullptr) return -1;
    // An absent ID gives 0 and so -1; a certificate at offset 0 is stored as 1 and comes back as
    // 0.
    return id_table_find(current.positions, key_id_value(id)) - 1;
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
    // A malformed or unsupported certificate does not stop the search for its user ID; its status
    // is kept and returned at the end.
    if (result < KEYRING_EOF && result != KEYRING_MALFORMED && result != KEYRING_UNSUPPORTED) return result;
    if (position != nullptr) *position = at;
    // The parse has left the reader just behind the certificate, so this must be computed before
    // the loop reads on.
    if (length != nullptr) *length = f.tell() - at;
    int ctb = EOF;
    char scratch_uid[USER_ID_BUFFER];
    const keyring_fields next{.ctb = &ctb, .user_id = user_id != nullptr ? user_id : scratch_uid};
    for (;;) {
        const int status = parse_keyring_packet(f, nullptr, next);
        if (status == KEYRING_EOF) return KEYRING_BAD_LENGTH;
        if (status < KEYRING_EOF && status != KEYRING_MALFORMED && status != KEYRING_UNSUPPORTED) return status;
        if (is_key_certificate(ctb)) return KEYRING_BAD_LENGTH;
        // A user ID that did not read cleanly is passed over, and a later one of the same key may
        // still be taken.
        if (ctb == CTB_USER_ID_BYTE && status == 0) return result;
    }
}

}  // namespace vek
