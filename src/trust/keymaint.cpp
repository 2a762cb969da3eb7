#include "trust/keymaint.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

#include "crypto/mpi.h"
#include "packet/framing.h"
#include "packet/keyring.h"
#include "support/ask.h"
#include "support/byteorder.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/listline.h"
#include "support/memory.h"
#include "support/pager.h"
#include "support/printable.h"
#include "support/rewritelock.h"
#include "support/tempfiles.h"
#include "support/translate.h"
#include "trust/idtable.h"
#include "trust/trustbyte.h"
#include "trust/trustlist.h"
#include "trust/userlookup.h"

namespace vek {

namespace {

[[noreturn]] void internal_error(const char* condition, int line) {
    std::fprintf(stderr, "\nInternal error: \"%s\" does not hold (module keymaint, line %d)\n", condition, line);
    exitVEK(127);
}

// ---- Records ------------------------------------------------------------
//
// The records of a pass live in arrays and name each other by 32-bit index
// (index 0 names no record), so that they are small and the walks over
// them read little memory. Pass 1 makes the records of the keys in file
// order, 1 to file_keys; pass 2 adds those of signers that are not on the
// keyring. The user IDs of a key are consecutive in their array, and so are
// the signatures on one user ID, in file order: a key names its first user
// ID and their count, a user ID its first signature and their count. Each
// record keeps the trust byte as the file has it and the offset of its
// trust packet, so that pass 3 compares and rewrites from the records
// without reading the keyring again. The trust bytes of keys and
// signatures that pass 2 works out, and the depths it reaches keys at,
// are kept apart in small arrays: its walk along the signatures, in no
// order that the file gives, reads little memory besides.

using record_index = std::uint32_t;
constexpr record_index NO_RECORD = 0;

struct key_record {
    std::uint64_t pk_keyid;
    record_index userids;  // the first of its user IDs
    std::uint32_t userid_count;
    std::uint32_t trust_at;   // offset of its trust packet
    std::uint8_t file_trust;  // as read
};

struct key_state {
    std::uint8_t trust;
    std::uint8_t depth;  // depth at which pass 2 reached the key (0 also: not reached)
};

struct userid_record {
    record_index key;
    record_index sigs;  // the first signature on it
    std::uint32_t sig_count;
    std::uint32_t trust_at;
    std::uint8_t trust;
    std::uint8_t file_trust;
};

struct sig_record {
    std::uint32_t signer_high;  // the signer's key ID, in halves that keep the record small
    std::uint32_t signer_low;
    record_index userid;  // the user ID signed
    std::uint32_t trust_at;
    std::uint8_t file_trust;
};

std::uint64_t signer_of(const sig_record& s) { return static_cast<std::uint64_t>(s.signer_high) << 32 | s.signer_low; }

// An array of records in blocks of 8192 that never move: growing copies
// nothing, and a reference to a record stays valid for the whole pass.
template <typename T>
struct record_array {
    static constexpr int SHIFT = 13;
    static constexpr std::uint32_t PER_BLOCK = 1u << SHIFT;
    std::vector<T*> blocks;
    std::uint32_t count = 1;  // index 0 is no record

    record_array() = default;
    record_array(const record_array&) = delete;
    record_array& operator=(const record_array&) = delete;
    ~record_array() {
        for (T* b : blocks) std::free(static_cast<void*>(b));
    }
    T& operator[](record_index i) { return blocks[i >> SHIFT][i & (PER_BLOCK - 1)]; }
    const T& operator[](record_index i) const { return blocks[i >> SHIFT][i & (PER_BLOCK - 1)]; }
    // A new record, zeroed.
    record_index add() {
        if (count == UINT32_MAX) internal_error("record count < 2^32 - 1", __LINE__);
        if ((count >> SHIFT) == blocks.size()) blocks.push_back(static_cast<T*>(alloc_or_die(sizeof(T) * PER_BLOCK)));
        (*this)[count] = T{};
        return count++;
    }
    [[nodiscard]] std::size_t bytes() const { return blocks.size() * sizeof(T) * PER_BLOCK; }
};

// A signature as pass 2 follows it from its signer, with what it needs of
// the user ID signed, so that it reads no other record on the way.
struct certification {
    record_index sig;
    record_index userid;     // the user ID signed
    record_index key;        // its key
    record_index first_sig;  // the signatures on it
    std::uint32_t sig_count;
};

// What pass 3 finds when the file and the records disagree.
constexpr int MAINT_INCONSISTENT = -100;

// A withdrawn certification is no certification: it has no record, and
// its trust byte is left as it is.
constexpr std::uint8_t SIG_CLASS_CERT_REVOKE = 0x30;

// Everything of one pass, released with it.
struct pass_state {
    pass_state() = default;
    pass_state(const pass_state&) = delete;
    pass_state& operator=(const pass_state&) = delete;
    ~pass_state() {
        id_table_free(table);
        pool_free(pool);
    }

    mem_pool pool;  // user ID texts, when the passes are shown
    // Key ID -> key record. Pass 1 enters the keys of the file in batches:
    // a key ID that the filter has not seen is new, and its record waits
    // in `unentered` until the filter meets a key ID it may have seen, or
    // pass 2 needs the table. The filter, small enough to stay in the
    // processor's cache, spares pass 1 a lookup in the large table for
    // almost every key.
    id_table<record_index> table;
    std::size_t expected_keys = 0;  // from the size of the file
    std::vector<std::uint64_t> filter;
    int filter_shift = 64;
    std::vector<record_index> unentered;
    record_array<key_record> keys;
    record_array<key_state> key_states;  // beside keys
    record_array<userid_record> userids;
    record_array<sig_record> sigs;
    record_array<std::uint8_t> sig_trust;  // beside sigs
    record_array<const char*> texts;       // of the user IDs, when the passes are shown
    record_index file_keys = 0;            // records 1 .. file_keys are the keys of the file, in order
    // For pass 2: each signature's signer, and the certifications each key
    // made, in file order: those of key k are by_signer[signs_start[k] ..
    // signs_start[k + 1]).
    std::vector<record_index> sig_from;
    std::vector<std::uint32_t> signs_start;
    std::vector<certification> by_signer;
    bool signers_indexed = false;
    bool show = false;
    bool checking = false;
    bool gather = false;  // gather the user lookup table of the keyring in pass 1
    // Pass 3 reads the keyring again to give what it would give: the file
    // holds what the records do not show (a trust packet after a compromise
    // certificate, a user ID cut short, an offset beyond 32 bits).
    bool walk_again = false;
    int pending = 0;
    int max_cert_depth = 4;
    keyring_reader secret_ring;  // SECRING, while it can be read
    keyring_reader* secret = nullptr;
    const new_key_node* new_keys = nullptr;
    std::vector<std::uint64_t> new_key_ids;  // the key IDs of new_keys, sorted
};

// The owner-trust questions the last pass did not ask.
int pending_questions = 0;

// Questions put to the user by the passes so far (whether an own key is an
// ultimately-trusted introducer).
int questions_asked = 0;

// The backup secret keyring check_and_update_trust opened, or none.
keyring_reader backup_reader;
keyring_reader* backup_ring = nullptr;
const char* backup_ring_name = "";

// Sweeps over many key IDs fetch the slots of the IDs this far ahead while
// they look at one.
constexpr std::size_t AHEAD = 16;

// Enters the keys that wait for the table.
void enter_waiting_keys(pass_state& ps) {
    if (ps.table.slots == nullptr) id_table_start(ps.table, ps.expected_keys);
    const std::vector<record_index>& w = ps.unentered;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (i + AHEAD < w.size()) id_table_prefetch(ps.table, ps.keys[w[i + AHEAD]].pk_keyid);
        id_table_slot(ps.table, ps.keys[w[i]].pk_keyid).value = w[i];
    }
    ps.unentered.clear();
}

record_index add_key(pass_state& ps, std::uint64_t id) {
    const record_index k = ps.keys.add();
    (void)ps.key_states.add();
    ps.keys[k].pk_keyid = id;
    return k;
}

record_index find_or_make_key(pass_state& ps, std::uint64_t id) {
    if (!ps.unentered.empty() || ps.table.slots == nullptr) enter_waiting_keys(ps);
    auto& slot = id_table_slot(ps.table, id);
    if (slot.value == NO_RECORD) slot.value = add_key(ps, id);
    return slot.value;
}

// The filter's word for a key ID and its two bits there, from the high
// bits of two products: both bits in one word, so that a key costs the
// filter one fetch from memory.
std::uint64_t* filter_word(pass_state& ps, std::uint64_t id, std::uint64_t* mask) {
    const std::uint64_t mixed = id * 0xC2B2AE3D27D4EB4Full;
    *mask = (1ull << (mixed >> 58)) | (1ull << ((mixed >> 52) & 63));
    return &ps.filter[static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> ps.filter_shift)];
}

// The record of the key `id` that the file holds next, or NO_RECORD when an
// earlier key of the file has the same ID.
record_index make_file_key(pass_state& ps, std::uint64_t id) {
    if (ps.filter.empty()) {
        // 16 bits or more a key: about one new key in 60 looks seen.
        int bits = 12;
        while ((static_cast<std::size_t>(1) << bits) < ps.expected_keys * 16 && bits < 30) ++bits;
        ps.filter.assign((static_cast<std::size_t>(1) << bits) / 64, 0);
        ps.filter_shift = 64 - (bits - 6);  // picks a word
    }
    std::uint64_t mask = 0;
    std::uint64_t* const word = filter_word(ps, id, &mask);
    // Until pass 2, the table holds the keys of the file alone.
    const bool seen = (*word & mask) == mask;
    if (seen) {
        const std::uint32_t before = ps.keys.count;
        (void)find_or_make_key(ps, id);
        if (ps.keys.count == before) return NO_RECORD;  // found, not made
    } else {
        *word |= mask;
        ps.unentered.push_back(add_key(ps, id));
    }
    ps.file_keys = ps.keys.count - 1;
    return ps.file_keys;
}

// Every key of the keyring is looked up among the new keys: they are
// sorted once for it.
void sort_new_keys(pass_state& ps) {
    ps.new_key_ids.clear();
    for (const new_key_node* k = ps.new_keys; k != nullptr; k = k->next)
        ps.new_key_ids.push_back(key_id_value(k->key_id));
    std::sort(ps.new_key_ids.begin(), ps.new_key_ids.end());
}

bool on_new_key_list(const pass_state& ps, std::uint64_t id) {
    return std::binary_search(ps.new_key_ids.begin(), ps.new_key_ids.end(), id);
}

// The offset of a trust packet as a record keeps it.
std::uint32_t trust_offset(pass_state& ps, long at) {
    if (at < 0 || static_cast<unsigned long>(at) > UINT32_MAX) {
        ps.walk_again = true;
        return 0;
    }
    return static_cast<std::uint32_t>(at);
}

bool ctb_is_comment(int ctb) { return is_ctb(ctb) && ctb_type(ctb) == CTB_REMARK; }

bool is_readable_error(int status) {
    return status == KEYRING_MALFORMED || status == KEYRING_LOCKED || status == KEYRING_UNSUPPORTED;
}

// The public part of the certificate at `position` of `f`, and its first
// user ID (empty when it has none). Returns the reader result of the
// certificate, or -1 when the walk to its user ID met the end or a bad length.
int read_key_and_user_id(keyring_reader& f, long position, mp_unit* n, mp_unit* e, char* user_id, long* length) {
    user_id[0] = '\0';
    if (f.seek(position) != 0) return -1;
    int ctb = EOF;
    const int status = parse_keyring_packet(f, nullptr, {.ctb = &ctb, .n = n, .e = e});
    if (length != nullptr) *length = f.tell() - position;
    if (status != 0 || !is_key_certificate(ctb)) return status != 0 ? status : -1;
    for (;;) {
        const int s = parse_keyring_packet(f, nullptr, {.ctb = &ctb, .user_id = user_id});
        if (s == KEYRING_EOF || s == KEYRING_NOT_PACKET || s == KEYRING_BAD_LENGTH) return -1;
        if (is_key_certificate(ctb)) return 0;  // no user ID
        if (ctb == CTB_USER_ID_BYTE && s == 0) return 0;
    }
}

// The position and length of the key `id` in the open keyring `f`, by a
// walk from its start. -1 when it is not there.
int locate_key(keyring_reader& f, const std::uint8_t id[KEYFRAGSIZE], long* position, long* length) {
    (void)f.seek(0);
    int ctb = EOF;
    for (;;) {
        const long at = f.tell();
        const int c = f.peek();
        if (c == EOF) return -1;
        int status;
        if (is_key_certificate(c)) {
            std::uint8_t kid[KEYFRAGSIZE];
            status = parse_keyring_packet(f, nullptr, {.ctb = &ctb, .key_id = kid});
            if (status == 0) {
                if (std::memcmp(kid, id, KEYFRAGSIZE) == 0) {
                    *position = at;
                    *length = f.tell() - at;
                    return 0;
                }
            }
        } else {
            status = keyring_skip_packet(f);
        }
        if (status == KEYRING_EOF || status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return -1;
    }
}

// True when `length` bytes at `a_at` of `a` equal those at `b_at` of `b`.
bool same_bytes(keyring_reader& a, long a_at, keyring_reader& b, long b_at, long length) {
    if (a.seek(a_at) != 0 || b.seek(b_at) != 0) return false;
    for (long i = 0; i < length; ++i) {
        const int x = a.get();
        const int y = b.get();
        if (x == EOF || x != y) return false;
    }
    return true;
}

// ---- Pass 1 -------------------------------------------------------------

// Hands the packet just read at `position` to the gathering of the user
// lookup table; a user ID it wants is read again for its text (it was read
// whole, so that gives the same result).
void gather_packet(keyring_reader& ring, long position, int ctb, int status, const std::uint8_t* id,
                   const std::uint8_t* signer, const char* uid_read) {
    if (!user_lookup_gather_packet(ctb, status, id, signer)) return;
    if (uid_read != nullptr) {
        user_lookup_gather_user_id(uid_read);
        return;
    }
    const long after = ring.tell();
    char uid[USER_ID_BUFFER];
    int again = EOF;
    if (ring.seek(position) == 0 && parse_keyring_packet(ring, nullptr, {.ctb = &again, .user_id = uid}) == 0)
        user_lookup_gather_user_id(uid);
    else
        user_lookup_gather_drop();  // the table is then built by a walk of its own
    (void)ring.seek(after);
}

int find_ultimate_keys(pass_state& ps, keyring_reader& ring) {
    int ctb = EOF;
    char uid[USER_ID_BUFFER];
    std::uint8_t signer[KEYFRAGSIZE];
    record_index key = NO_RECORD;     // the current key, none while skipping
    record_index userid = NO_RECORD;  // its current user ID
    bool decided = false;             // the current key's user IDs are shown
    int user_ids_shown = 0;
    int ultimate = 0;
    std::uint8_t sig_class = 0;
    std::uint8_t id[KEYFRAGSIZE];
    const keyring_fields fields{.ctb = &ctb,
                                .user_id = ps.show ? uid : nullptr,
                                .signer_key_id = signer,
                                .sig_class = &sig_class,
                                .key_id = id};
    for (;;) {
        const long position = ring.tell();
        const int status = parse_keyring_packet(ring, nullptr, fields);
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return status;
        if (ps.gather) gather_packet(ring, position, ctb, status, id, signer, ps.show && status == 0 ? uid : nullptr);
        // Read without its text, a user ID that the text could not be read
        // of is one that the file cuts short: pass 3 stops there.
        if (ctb == CTB_USER_ID_BYTE && status != 0 && ps.show) ps.walk_again = true;
        if (is_readable_error(status) || ctb == CTB_SECRET_KEY_BYTE) {
            key = NO_RECORD;  // skip to the next public key certificate
            continue;
        }
        if (ctb == CTB_TRUST_BYTE || ctb_is_comment(ctb)) continue;
        if (ctb == CTB_PUBLIC_KEY_BYTE) {
            const long trust_at = ring.tell();
            std::uint8_t trust = 0;
            if (trust_after_packet(ring, &trust) != 0) return MAINT_MISSING_TRUST;
            const std::uint64_t key_id = key_id_value(id);
            key = make_file_key(ps, key_id);
            if (key == NO_RECORD) {
                std::fprintf(message_stream, translate("Keyring contains duplicate key: %s\n"), key_id_text(id));
                return MAINT_ERROR;
            }
            key_record& k = ps.keys[key];
            k.trust_at = trust_offset(ps, trust_at);
            k.file_trust = trust;
            userid = NO_RECORD;
            decided = false;
            user_ids_shown = 0;
            if ((trust & TRUST_AXIOMATIC) != 0 || on_new_key_list(ps, key_id)) {
                const long after = ring.tell();
                const int refused = confirm_own_key(ring, position, trust, ps.secret, backup_ring, backup_ring_name);
                (void)ring.seek(after);
                if (refused == 0) {
                    trust |= TRUST_AXIOMATIC | OWNER_ULTIMATE;
                    ++ultimate;
                    if (ps.show) std::fprintf(message_stream, "* %s", key_id_text(id));
                } else {
                    trust = static_cast<std::uint8_t>(trust & ~TRUST_AXIOMATIC);
                    if ((trust & OWNER_TRUST_MASK) == OWNER_ULTIMATE)
                        trust = static_cast<std::uint8_t>((trust & ~OWNER_TRUST_MASK) | OWNER_COMPLETE);
                    if (ps.show) std::fprintf(message_stream, ". %s", key_id_text(id));
                }
                decided = true;
            }
            ps.key_states[key].trust = trust;
            continue;
        }
        if (key == NO_RECORD) continue;
        if (is_signature_ctb(ctb) && userid == NO_RECORD) {
            ps.key_states[key].trust = REVOKED_KEY_TRUST;  // a compromise certificate: no trust packet follows
            // If one does, pass 3 takes it for the certificate's and finds
            // no record of it.
            const long after = ring.tell();
            if (sig_class != SIG_CLASS_CERT_REVOKE && trust_after_packet(ring, nullptr) == 0) ps.walk_again = true;
            (void)ring.seek(after);
            continue;
        }
        const long trust_at = ring.tell();
        std::uint8_t trust = 0;
        if (trust_after_packet(ring, &trust) != 0) return MAINT_MISSING_TRUST;
        if (ctb == CTB_USER_ID_BYTE) {
            const record_index u = ps.userids.add();
            userid_record& r = ps.userids[u];
            r.key = key;
            r.trust = r.file_trust = trust;
            r.trust_at = trust_offset(ps, trust_at);
            key_record& k = ps.keys[key];
            if (k.userid_count++ == 0) k.userids = u;
            if (ps.show) {
                make_printable(uid);
                const record_index t = ps.texts.add();
                ps.texts[t] = store_str(ps.pool, uid);
                if (decided) {
                    std::fprintf(message_stream, user_ids_shown == 0 ? "  %s\n" : "          %s\n", uid);
                    ++user_ids_shown;
                }
            }
            userid = u;
        } else if (is_signature_ctb(ctb) && sig_class != SIG_CLASS_CERT_REVOKE) {
            const record_index s = ps.sigs.add();
            sig_record& r = ps.sigs[s];
            r.userid = userid;
            // What the last pass assigned is worked out again; the check
            // result and the bits without a meaning stay.
            ps.sig_trust[ps.sig_trust.add()] = static_cast<std::uint8_t>(trust & ~(SIG_TRUST_MASK | SIG_ON_CHAIN));
            r.file_trust = trust;
            r.trust_at = trust_offset(ps, trust_at);
            const std::uint64_t signer_id = key_id_value(signer);
            r.signer_high = static_cast<std::uint32_t>(signer_id >> 32);
            r.signer_low = static_cast<std::uint32_t>(signer_id);
            userid_record& u = ps.userids[userid];
            if (u.sig_count++ == 0) u.sigs = s;
        }
    }
    if (ps.show && ultimate == 0) std::fputs(translate("No ultimately-trusted keys.\n"), message_stream);
    return 0;
}

// ---- Pass 2 -------------------------------------------------------------

const char* shown_text(const pass_state& ps, const key_record& k) {
    if (k.userid_count == 0 || ps.texts.count <= k.userids) return "";
    const char* text = ps.texts[k.userids];
    return text != nullptr ? text : "";
}

const char* shown_text(const pass_state& ps, record_index userid) {
    if (ps.texts.count <= userid) return "";
    const char* text = ps.texts[userid];
    return text != nullptr ? text : "";
}

long weight_on(const pass_state& ps, const userid_record& u) {
    long sum = 0;
    for (std::uint32_t i = 0; i < u.sig_count; ++i) sum += signature_weight(ps.sig_trust[u.sigs + i]);
    return sum;
}

// The signatures each key made, in file order (a counting sort of the
// signatures by signer). A signer not on the keyring gets a record here.
// Pass 1 leaves this to pass 2, which is the only one to need it: the key
// IDs are then looked up in one sweep that fetches the slots of the
// signatures ahead while it looks at one.
void index_signers(pass_state& ps) {
    enter_waiting_keys(ps);
    ps.sig_from.assign(ps.sigs.count, NO_RECORD);
    for (record_index s = 1; s < ps.sigs.count; ++s) {
        if (s + AHEAD < ps.sigs.count) id_table_prefetch(ps.table, signer_of(ps.sigs[s + AHEAD]));
        ps.sig_from[s] = find_or_make_key(ps, signer_of(ps.sigs[s]));
    }
    ps.signs_start.assign(static_cast<std::size_t>(ps.keys.count) + 1, 0);
    for (record_index s = 1; s < ps.sigs.count; ++s) ++ps.signs_start[ps.sig_from[s] + 1];
    for (std::size_t k = 1; k < ps.signs_start.size(); ++k) ps.signs_start[k] += ps.signs_start[k - 1];
    ps.by_signer.assign(ps.sigs.count, certification{});
    std::vector<std::uint32_t> next(ps.signs_start.begin(), ps.signs_start.end() - 1);
    for (record_index s = 1; s < ps.sigs.count; ++s) {
        const record_index u = ps.sigs[s].userid;
        const userid_record& signed_id = ps.userids[u];
        ps.by_signer[next[ps.sig_from[s]]++] = {s, u, signed_id.key, signed_id.sigs, signed_id.sig_count};
    }
    ps.signers_indexed = true;
}

// A line of the trace that pass 2 shows: "  > " (a checked certification)
// or "  X " and the user ID certified, indented two blanks a depth.
void show_trace_line(int depth, char mark, const char* user_id) {
    line_buffer line;
    line.out = message_stream;
    line_spaces(line, static_cast<std::size_t>(2 * depth + 2));
    line_char(line, mark);
    line_char(line, ' ');
    line_put(line, user_id);
    line_char(line, '\n');
    line_flush(line);
}

void trace_signatures(pass_state& ps, record_index k, int depth) {
    if (!(depth <= ps.max_cert_depth)) internal_error("depth <= max_cert_depth", __LINE__);
    const key_record& key = ps.keys[k];
    key_state& state = ps.key_states[k];
    if (state.depth == 0 || state.depth > depth)
        state.depth = static_cast<std::uint8_t>(depth);
    else
        return;

    if ((state.trust & OWNER_TRUST_MASK) == OWNER_UNDEFINED) {
        for (std::uint32_t i = 0; i < key.userid_count; ++i) {
            if (validity_of_weight(weight_on(ps, ps.userids[key.userids + i])) != VALIDITY_COMPLETE) continue;
            const bool asking = !(settings.filter_io || settings.BATCHMODE || ps.checking);
            std::uint8_t id[KEYFRAGSIZE];
            put_be64(id, key.pk_keyid);
            const char* name = asking ? user_lookup(id) : nullptr;
            const int answer = owner_trust_question(name, state.trust, ps.checking, &ps.pending);
            state.trust = static_cast<std::uint8_t>((state.trust & ~OWNER_TRUST_MASK) | (answer & OWNER_TRUST_MASK));
            break;
        }
    }

    for (std::uint32_t i = ps.signs_start[k]; i < ps.signs_start[k + 1]; ++i) {
        const certification& c = ps.by_signer[i];
        std::uint8_t& trust = ps.sig_trust[c.sig];
        if ((trust & SIG_CHECKED) != 0) {
            trust =
                static_cast<std::uint8_t>((trust & ~SIG_TRUST_MASK) | (state.trust & OWNER_TRUST_MASK) | SIG_ON_CHAIN);
            if (ps.show) show_trace_line(depth, '>', shown_text(ps, c.userid));
        } else {
            trust = static_cast<std::uint8_t>((trust & 0x78) | OWNER_UNTRUSTED);
            if (ps.show) show_trace_line(depth, 'X', shown_text(ps, c.userid));
        }
        if (signature_weight(trust) == 0) continue;
        const key_state& target = ps.key_states[c.key];
        if ((target.trust & TRUST_AXIOMATIC) != 0) continue;
        if (!(target.depth == 0 || target.depth > depth + 1)) continue;
        long by_depth[MAX_CERT_DEPTH + 1] = {};
        for (std::uint32_t j = 0; j < c.sig_count; ++j) {
            const record_index o = c.first_sig + j;
            const int d = ps.key_states[ps.sig_from[o]].depth;
            if (d >= ps.max_cert_depth) continue;
            by_depth[d] += signature_weight(ps.sig_trust[o]);
        }
        long total = 0;
        for (int d = 0; d < ps.max_cert_depth; ++d) {
            total += by_depth[d];
            if (total >= trust_weights[COMPLETE_THRESHOLD]) {
                trace_signatures(ps, c.key, d + 1);
                break;
            }
        }
    }
}

// ---- Pass 3 -------------------------------------------------------------

// The new trust byte of a user ID, from its signatures.
std::uint8_t final_user_id_trust(pass_state& ps, record_index key, userid_record& u) {
    const std::uint8_t validity =
        (ps.key_states[key].trust & TRUST_AXIOMATIC) != 0 ? VALIDITY_COMPLETE : validity_of_weight(weight_on(ps, u));
    u.trust = static_cast<std::uint8_t>((u.trust & ~KEY_VALIDITY_MASK) | validity);
    return u.trust;
}

// Compares the bits `compared` of the new byte with the file's; when they
// differ, counts a change and, unless checking, writes the new byte over
// the trust packet at `trust_at`. false after a failed write.
bool settle(pass_state& ps, trust_patcher& patcher, const char* keyring, long trust_at, std::uint8_t new_trust,
            std::uint8_t old_trust, std::uint8_t compared, int& changed) {
    if (((new_trust ^ old_trust) & compared) == 0) return true;
    if (!ps.checking && patcher.patch(trust_at, new_trust) != 0) {
        std::fprintf(message_stream, translate("\n\aCan't update key ring file '%s'\n"), keyring);
        return false;
    }
    ++changed;
    return true;
}

constexpr std::uint8_t KEY_COMPARED = TRUST_AXIOMATIC | OWNER_TRUST_MASK;
constexpr std::uint8_t SIG_COMPARED = SIG_ON_CHAIN | SIG_TRUST_MASK;

// Pass 3 from the records: the trust packets in file order, as the walk of
// the file meets them.
int settle_from_records(pass_state& ps, trust_patcher& patcher, const char* keyring) {
    int changed = 0;
    for (record_index k = 1; k <= ps.file_keys; ++k) {
        const key_record& key = ps.keys[k];
        if (!settle(ps, patcher, keyring, key.trust_at, ps.key_states[k].trust, key.file_trust, KEY_COMPARED, changed))
            return MAINT_ERROR;
        for (std::uint32_t i = 0; i < key.userid_count; ++i) {
            userid_record& u = ps.userids[key.userids + i];
            if (!settle(ps, patcher, keyring, u.trust_at, final_user_id_trust(ps, k, u), u.file_trust,
                        KEY_VALIDITY_MASK, changed))
                return MAINT_ERROR;
            for (std::uint32_t j = 0; j < u.sig_count; ++j) {
                const record_index s = u.sigs + j;
                if (!settle(ps, patcher, keyring, ps.sigs[s].trust_at, ps.sig_trust[s], ps.sigs[s].file_trust,
                            SIG_COMPARED, changed))
                    return MAINT_ERROR;
            }
        }
    }
    return changed;
}

// Pass 3 by a walk of the file in step with the records, which must agree
// with it.
int settle_by_walk(pass_state& ps, keyring_reader& ring, trust_patcher& patcher, const char* keyring) {
    int ctb = EOF;
    std::uint8_t signer[KEYFRAGSIZE];
    record_index next_key = ps.file_keys != 0 ? 1 : NO_RECORD;
    record_index key = NO_RECORD;
    record_index next_userid = NO_RECORD;  // of the current key, up to userid_end
    record_index userid_end = NO_RECORD;
    record_index next_sig = NO_RECORD;  // on the current user ID, up to sig_end
    record_index sig_end = NO_RECORD;
    bool skipping = true;
    int changed = 0;
    int result = 0;
    bool inconsistent = false;
    std::uint8_t sig_class = 0;
    std::uint8_t id[KEYFRAGSIZE];
    const keyring_fields fields{.ctb = &ctb, .signer_key_id = signer, .sig_class = &sig_class, .key_id = id};
    for (;;) {
        const int status = parse_keyring_packet(ring, nullptr, fields);
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) {
            result = status;
            break;
        }
        if (is_readable_error(status) || ctb == CTB_SECRET_KEY_BYTE) {
            skipping = true;
            continue;
        }
        if (ctb == CTB_TRUST_BYTE || ctb_is_comment(ctb)) continue;
        if (ctb != CTB_PUBLIC_KEY_BYTE && skipping) continue;

        const long trust_at = ring.tell();
        std::uint8_t old_trust = 0;
        const bool have_trust = trust_after_packet(ring, &old_trust) == 0;
        std::uint8_t new_trust = 0;
        std::uint8_t compared = 0;
        if (ctb == CTB_PUBLIC_KEY_BYTE) {
            if (!have_trust) {
                result = MAINT_MISSING_TRUST;
                break;
            }
            if (next_key == NO_RECORD || ps.keys[next_key].pk_keyid != key_id_value(id) || next_userid != userid_end ||
                next_sig != sig_end) {
                inconsistent = true;
                break;
            }
            key = next_key;
            next_key = key < ps.file_keys ? key + 1 : NO_RECORD;
            next_userid = ps.keys[key].userids;
            userid_end = next_userid + ps.keys[key].userid_count;
            next_sig = sig_end = NO_RECORD;
            skipping = false;
            new_trust = ps.key_states[key].trust;
            compared = KEY_COMPARED;
        } else if (ctb == CTB_USER_ID_BYTE) {
            if (!have_trust) {
                result = MAINT_MISSING_TRUST;
                break;
            }
            if (next_userid == userid_end || next_sig != sig_end) {
                inconsistent = true;
                break;
            }
            userid_record& u = ps.userids[next_userid++];
            next_sig = u.sigs;
            sig_end = u.sigs + u.sig_count;
            new_trust = final_user_id_trust(ps, key, u);
            compared = KEY_VALIDITY_MASK;
        } else if (is_signature_ctb(ctb)) {
            if (!have_trust) continue;  // a compromise certificate
            if (sig_class == SIG_CLASS_CERT_REVOKE) continue;
            if (next_sig == sig_end || signer_of(ps.sigs[next_sig]) != key_id_value(signer)) {
                inconsistent = true;
                break;
            }
            new_trust = ps.sig_trust[next_sig++];
            compared = SIG_COMPARED;
        } else {
            continue;
        }
        if (!settle(ps, patcher, keyring, trust_at, new_trust, old_trust, compared, changed)) {
            result = MAINT_ERROR;
            break;
        }
    }
    if (result == 0 && !inconsistent && (next_key != NO_RECORD || next_userid != userid_end || next_sig != sig_end))
        inconsistent = true;
    if (inconsistent) return MAINT_INCONSISTENT;
    return result < 0 ? result : changed;
}

int maint_final(pass_state& ps, const char* keyring) {
    keyring_reader ring;
    const bool opened = ring.open(keyring);
    trust_patcher patcher;
    if (!opened || (!ps.checking && !patcher.open(keyring))) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
        return MAINT_ERROR;
    }
    int result = ps.walk_again ? settle_by_walk(ps, ring, patcher, keyring) : settle_from_records(ps, patcher, keyring);
    ring.close();
    // A patch that was not written yet fails at the close.
    if (patcher.close() != 0 && (result >= 0 || result == MAINT_INCONSISTENT)) {
        std::fprintf(message_stream, translate("\n\aCan't update key ring file '%s'\n"), keyring);
        if (result >= 0) result = MAINT_ERROR;
    }
    if (result == MAINT_INCONSISTENT) {
        std::fputs("maint_final: internal error\n", message_stream);
        return MAINT_ERROR;
    }
    return result;
}

int run_passes(pass_state& ps, const char* keyring) {
    keyring_reader ring;
    if (!ring.open(keyring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
        return MAINT_ERROR;
    }
    ps.secret = ps.secret_ring.open(settings.SECRING) ? &ps.secret_ring : nullptr;
    if (ps.secret == nullptr)
        std::fprintf(message_stream, translate("\nCan't open secret key ring file '%s'\n"), settings.SECRING);
    keyring_list_add(keyring);
    compute_trust_weights();
    ps.expected_keys = keys_expected_in(ring.size());
    if (ps.show || settings.diagnostics)
        std::fputs(translate("\nPass 1: Looking for the \"ultimately-trusted\" keys...\n"), message_stream);
    if (ps.gather) user_lookup_gather_begin(keyring);
    int result = find_ultimate_keys(ps, ring);
    ring.close();
    ps.secret_ring.close();
    ps.secret = nullptr;
    if (result < 0) {
        if (ps.gather) user_lookup_gather_drop();
        return result;
    }
    if (ps.gather) user_lookup_gather_end();

    if (ps.show || settings.diagnostics)
        std::fputs(translate("\nPass 2: Tracing signature chains...\n"), message_stream);
    for (record_index k = 1; k <= ps.file_keys; ++k) {
        if ((ps.key_states[k].trust & TRUST_AXIOMATIC) == 0) continue;
        if (!ps.signers_indexed) index_signers(ps);
        if (ps.show) std::fprintf(message_stream, "* %s\n", shown_text(ps, ps.keys[k]));
        trace_signatures(ps, k, 0);
    }
    if (settings.diagnostics) {
        char how[64];
        std::snprintf(how, sizeof how, "%s", ps.checking ? translate("Checking with") : translate("Updating"));
        std::fprintf(message_stream, translate("\nPass 3: %s keyring...\n"), how);
    }
    result = maint_final(ps, keyring);
    return result;
}

// Kilobytes that the records and tables of the pass took, rounded down.
long pass_kilobytes(const pass_state& ps) {
    const std::size_t bytes =
        ps.keys.bytes() + ps.key_states.bytes() + ps.userids.bytes() + ps.sigs.bytes() + ps.sig_trust.bytes() +
        ps.texts.bytes() + id_table_bytes(ps.table) + ps.signs_start.capacity() * sizeof(std::uint32_t) +
        ps.by_signer.capacity() * sizeof(certification) + ps.sig_from.capacity() * sizeof(record_index) +
        ps.filter.capacity() * sizeof(std::uint64_t) + ps.unentered.capacity() * sizeof(record_index);
    return pool_kilobytes(ps.pool) + static_cast<long>(bytes / 1024);
}

}  // namespace

int confirm_own_key(keyring_reader& ring, long key_position, std::uint8_t trust, keyring_reader* secret,
                    keyring_reader* backup, const char* backup_name) {
    if (secret == nullptr) return 1;
    const long here = ring.tell();
    const int saved_precision = precision_units;
    mpi n, e, sn, se;
    char uid[USER_ID_BUFFER];
    int status = read_key_and_user_id(ring, key_position, n, e, uid, nullptr);
    (void)ring.seek(here);
    make_printable(uid);
    int refused = 1;
    std::uint8_t id[KEYFRAGSIZE];
    long secret_at = 0;
    long secret_length = 0;
    if (status == 0) {
        key_id_of_modulus(n, id);
        if (locate_key(*secret, id, &secret_at, &secret_length) == 0) {
            char secret_uid[USER_ID_BUFFER];
            if (read_key_and_user_id(*secret, secret_at, sn, se, secret_uid, nullptr) != 0) {
                std::fputs(translate("\n\aCannot read from secret keyring.\n"), message_stream);
                status = -1;
            } else {
                refused = 0;
                if (mpi_cmp(n, sn) != 0 || mpi_cmp(e, se) != 0) {
                    std::fprintf(message_stream,
                                 translate("\n\aWARNING: Public key for user ID: \"%s\"\ndoes not match the "
                                           "corresponding key in the secret keyring.\n"),
                                 uid);
                    std::fputs(translate("This is a serious condition, indicating possible keyring tampering.\n"),
                               message_stream);
                    refused = 1;
                }
            }
        } else {
            status = -1;
        }
    }
    if (status == 0 && (trust & TRUST_AXIOMATIC) == 0) {
        if (settings.BATCHMODE) {
            refused = 1;
        } else {
            std::fprintf(message_stream, translate("\nKey for user ID \"%s\"\nalso appears in the secret key ring."),
                         uid);
            std::fputs(translate("\nUse this key as an ultimately-trusted introducer (y/N)? "), message_stream);
            std::fflush(message_stream);
            ++questions_asked;
            refused = ask_yes_no('n') ? 0 : 1;
        }
    }
    if (status == 0 && refused == 0 && backup != nullptr) {
        long backup_at = 0;
        long backup_length = 0;
        if (locate_key(*backup, id, &backup_at, &backup_length) != 0) {
            std::fprintf(message_stream,
                         translate("Public key for: \"%s\"\nis not present in the backup keyring '%s'.\n"), uid,
                         backup_name);
        } else if (!same_bytes(*secret, secret_at, *backup, backup_at, secret_length)) {
            std::fprintf(message_stream,
                         translate("\n\aWARNING: Secret key for: \"%s\"\ndoes not match the key in the backup "
                                   "keyring '%s'.\n"),
                         uid, backup_name);
            std::fputs(translate("This is a serious condition, indicating possible keyring tampering.\n"),
                       message_stream);
            refused = 1;
        }
    }
    select_precision(saved_precision);
    return status == 0 ? refused : 1;
}

namespace {

// The pass; with `gather` the user lookup table of the keyring is gathered
// on the way for a listing that follows (user_lookup_gather_begin). With
// `kept` the records are left there, to be settled again (settle_again).
int run_maintenance(const char* keyring, const new_key_node* new_keys, bool update, bool show, bool gather,
                    pass_state* kept = nullptr) {
    rewrite_lock lock;
    if (update && lock_for_rewrite(lock, keyring) != 0) {
        user_lookup_close();
        return MAINT_ERROR;
    }
    if (settings.CERT_DEPTH > MAX_CERT_DEPTH) settings.CERT_DEPTH = MAX_CERT_DEPTH;
    if (settings.CERT_DEPTH < 0) settings.CERT_DEPTH = 0;
    const int saved_precision = precision_units;
    pass_state own;
    pass_state& ps = kept != nullptr ? *kept : own;
    ps.show = show;
    ps.checking = !update;
    ps.gather = gather;
    ps.max_cert_depth = settings.CERT_DEPTH;
    ps.new_keys = new_keys;
    sort_new_keys(ps);
    const int result = run_passes(ps, keyring);
    if (settings.diagnostics) {
        if (result < 0)
            std::fprintf(message_stream, "maintenance pass: error exit = %d\n", result);
        else
            std::fprintf(message_stream, translate("\nMemory used: %ldk\n"), pass_kilobytes(ps));
    }
    user_lookup_close();
    select_precision(saved_precision);
    pending_questions = ps.pending;
    return result < 0 ? result : result + ps.pending;
}

// Pass 3 once more, updating, over `copy`: a byte-for-byte copy of the
// keyring whose checking pass left `ps`, where passes 1 and 2 asked nothing
// and an updating pass would ask nothing either (no question pending, or
// none can be asked in this run), so that passes 1 and 2 over the copy
// would give these records again. The result is the updating pass's.
int settle_again(pass_state& ps, const char* copy) {
    rewrite_lock lock;
    if (lock_for_rewrite(lock, copy) != 0) return MAINT_ERROR;
    const int saved_precision = precision_units;
    ps.checking = false;
    ps.show = false;
    if (settings.diagnostics)
        std::fprintf(message_stream, translate("\nPass 3: %s keyring...\n"), translate("Updating"));
    const int result = maint_final(ps, copy);
    if (settings.diagnostics && result < 0) std::fprintf(message_stream, "maintenance pass: error exit = %d\n", result);
    select_precision(saved_precision);
    pending_questions = ps.pending;
    return result < 0 ? result : result + ps.pending;
}

}  // namespace

int maintenance_pass(const char* keyring, const new_key_node* new_keys, bool update, bool show) {
    return run_maintenance(keyring, new_keys, update, show, false);
}

int maint_update(const char* keyring, const new_key_node* new_keys) {
    return maintenance_pass(keyring, new_keys, true, false);
}

int check_and_update_trust(const char* keyring, int flags) {
    const bool check_only = (flags & TRUST_CHECK_ONLY) != 0;
    // The keyring is read, copied and replaced under its lock.
    rewrite_lock lock;
    if (lock_for_rewrite(lock, keyring) != 0) return MAINT_ERROR;
    if (settings.BAKRING[0] != '\0') {
        backup_ring = backup_reader.open(settings.BAKRING) ? &backup_reader : nullptr;
        backup_ring_name = settings.BAKRING;
        if (backup_ring == nullptr)
            std::fprintf(message_stream, translate("\nCan't open backup key ring file '%s'\n"), settings.BAKRING);
    }
    struct backup_closer {
        ~backup_closer() {
            backup_reader.close();
            backup_ring = nullptr;
        }
    } closer;

    // With -m the passes and listings are paged; paging ends before each
    // question, so that the question is seen.
    bool paged = settings.display_only && begin_paged_output() == 0;
    const auto end_paging = [&paged] {
        if (paged) (void)end_paged_output();
        paged = false;
    };
    // The listings name signers from the user lookup table, which the passes
    // before them gather on their way through the keyring.
    struct gathering_dropper {
        ~gathering_dropper() { user_lookup_gather_drop(); }
    } dropper;
    // The checking pass keeps its records: when it asked nothing and left
    // nothing to ask, the update of the copy needs only its pass 3.
    // They are let go before any listing that does not need them.
    auto checked = std::make_unique<pass_state>();
    const int asked_before = questions_asked;
    int result = run_maintenance(keyring, nullptr, false, (flags & TRUST_SHOW_PASSES) != 0, true, checked.get());
    if (result == 0) {
        checked.reset();
        (void)list_trust(keyring);
        end_paging();
        return 0;
    }
    if (result < 0) {
        end_paging();
        return result;
    }
    // The owner-trust questions are not asked in a batch run or a filter's:
    // the updating pass would only count them again.
    const bool nothing_to_ask = pending_questions == 0 || settings.BATCHMODE || settings.filter_io;
    const bool settled_records = nothing_to_ask && questions_asked == asked_before;
    if (!settled_records || check_only) checked.reset();
    if (pending_questions > 0) {
        if (check_only) (void)list_trust(keyring);
        // What was gathered serves the listing of the copy when its records do.
        if (check_only || !settled_records) user_lookup_gather_drop();
        std::fprintf(message_stream, translate("\n%d \"trust parameter(s)\" need to be changed.\n"), pending_questions);
        end_paging();
        if (check_only) return result;
        std::fprintf(message_stream, translate("Continue with '%s' (Y/n)? "), keyring);
        std::fflush(message_stream);
        if (!ask_yes_no('y')) return result;
    }

    set_temp_home(keyring);
    const char* copy = tempfile(0);
    if (copy == nullptr) return MAINT_ERROR;
    if (copy_file(keyring, copy) != 0) {
        rmtemp(copy);
        return MAINT_ERROR;
    }
    end_paging();
    if (checked != nullptr && user_lookup_gather_move(keyring, copy)) {
        result = settle_again(*checked, copy);
        checked.reset();
    } else {
        checked.reset();
        user_lookup_gather_drop();
        result = run_maintenance(copy, nullptr, true, false, true);
    }
    if (result >= 0) {
        paged = settings.display_only && begin_paged_output() == 0;
        (void)list_trust(copy);
        std::fprintf(message_stream, translate("\n%d \"trust parameter(s)\" changed.\n"), result);
        end_paging();
    }
    bool installed = false;
    if (result > 0 && !check_only) {
        std::fprintf(message_stream, translate("Update public keyring '%s' (Y/n)? "), keyring);
        std::fflush(message_stream);
        if (ask_yes_no('y')) {
            if (replace_with_backup(copy, keyring) != 0)
                result = MAINT_ERROR;
            else
                installed = true;
        }
    }
    if (!installed) rmtemp(copy);
    return result;
}

}  // namespace vek
