#include "trust/keymaint.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "crypto/mpi.h"
#include "packet/framing.h"
#include "packet/keyring.h"
#include "support/ask.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/memory.h"
#include "support/pager.h"
#include "support/printable.h"
#include "support/rewritelock.h"
#include "support/tempfiles.h"
#include "support/translate.h"
#include "trust/trustbyte.h"
#include "trust/trustlist.h"
#include "trust/userlookup.h"

namespace vek {

namespace {

[[noreturn]] void internal_error(const char* condition, int line) {
    std::fprintf(stderr, "\nInternal error: \"%s\" does not hold (module keymaint, line %d)\n", condition, line);
    exitVEK(127);
}

struct key_record;
struct userid_record;

struct sig_record {
    sig_record* next;       // next signature on the same user ID
    userid_record* userid;  // the user ID signed
    key_record* sig_from;   // the signer
    sig_record* next_from;  // next signature by the same signer
    std::uint8_t trust;
};

struct userid_record {
    userid_record* next;  // next user ID of the same key
    key_record* key;
    sig_record* sigs;
    const char* text;  // kept only when the passes are shown
    std::uint8_t trust;
};

struct key_record {
    key_record* next;       // file order
    key_record* hash_next;  // same bucket
    userid_record* userids;
    sig_record* signs;  // signatures this key made, in file order
    sig_record* signs_last;
    std::uint8_t pk_keyid[KEYFRAGSIZE];
    std::uint8_t trust;
    int depth;     // depth at which pass 2 reached the key (0 also: not reached)
    bool in_file;  // in the file-order list (else only a signer)
};

// Buckets by the first two key ID bytes: a keyring of many keys keeps
// short chains.
constexpr std::size_t KEY_BUCKETS = 1u << 16;

// A withdrawn certification is no certification: it has no record, and
// its trust byte is left as it is.
constexpr std::uint8_t SIG_CLASS_CERT_REVOKE = 0x30;

// Everything of one pass.
struct pass_state {
    mem_pool pool;
    key_record** table = nullptr;
    key_record* first = nullptr;  // file order
    key_record* last = nullptr;
    bool show = false;
    bool checking = false;
    int pending = 0;
    int max_cert_depth = 4;
    keyring_reader secret_ring;  // SECRING, while it can be read
    keyring_reader* secret = nullptr;
    const new_key_node* new_keys = nullptr;
    std::vector<std::uint64_t> new_key_ids;  // the key IDs of new_keys, sorted
};

// The owner-trust questions the last pass did not ask.
int pending_questions = 0;

// The backup secret keyring check_and_update_trust opened, or none.
keyring_reader backup_reader;
keyring_reader* backup_ring = nullptr;
const char* backup_ring_name = "";

std::size_t bucket_of(const std::uint8_t id[KEYFRAGSIZE]) { return static_cast<std::size_t>(id[0]) << 8 | id[1]; }

key_record* find_or_make_key(pass_state& ps, const std::uint8_t id[KEYFRAGSIZE]) {
    const std::size_t b = bucket_of(id);
    for (key_record* k = ps.table[b]; k != nullptr; k = k->hash_next)
        if (std::memcmp(k->pk_keyid, id, KEYFRAGSIZE) == 0) return k;
    auto* k = static_cast<key_record*>(pool_alloc(ps.pool, sizeof(key_record)));
    std::memcpy(k->pk_keyid, id, KEYFRAGSIZE);
    k->hash_next = ps.table[b];
    ps.table[b] = k;
    return k;
}

std::uint64_t id_value(const std::uint8_t id[KEYFRAGSIZE]) {
    return static_cast<std::uint64_t>(get_be32(id)) << 32 | get_be32(id + 4);
}

// Every key of the keyring is looked up among the new keys: they are
// sorted once for it.
void sort_new_keys(pass_state& ps) {
    ps.new_key_ids.clear();
    for (const new_key_node* k = ps.new_keys; k != nullptr; k = k->next) ps.new_key_ids.push_back(id_value(k->key_id));
    std::sort(ps.new_key_ids.begin(), ps.new_key_ids.end());
}

bool on_new_key_list(const pass_state& ps, const std::uint8_t id[KEYFRAGSIZE]) {
    return std::binary_search(ps.new_key_ids.begin(), ps.new_key_ids.end(), id_value(id));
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

int find_ultimate_keys(pass_state& ps, keyring_reader& ring) {
    int ctb = EOF;
    char uid[USER_ID_BUFFER];
    std::uint8_t signer[KEYFRAGSIZE];
    key_record* key = nullptr;        // the current key, none while skipping
    userid_record* userid = nullptr;  // its current user ID
    userid_record* userid_last = nullptr;
    sig_record* sig_last = nullptr;
    bool decided = false;  // the current key's user IDs are shown
    int user_ids_shown = 0;
    int ultimate = 0;
    std::uint8_t sig_class = 0;
    for (;;) {
        const long position = ring.tell();
        std::uint8_t id[KEYFRAGSIZE];
        const keyring_fields fields{.ctb = &ctb,
                                    .user_id = ps.show ? uid : nullptr,
                                    .signer_key_id = signer,
                                    .sig_class = &sig_class,
                                    .key_id = id};
        const int status = parse_keyring_packet(ring, nullptr, fields);
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return status;
        if (is_readable_error(status) || ctb == CTB_SECRET_KEY_BYTE) {
            key = nullptr;  // skip to the next public key certificate
            continue;
        }
        if (ctb == CTB_TRUST_BYTE || ctb_is_comment(ctb)) continue;
        if (ctb == CTB_PUBLIC_KEY_BYTE) {
            std::uint8_t trust = 0;
            if (trust_after_packet(ring, &trust) != 0) return MAINT_MISSING_TRUST;
            key = find_or_make_key(ps, id);
            if (key->in_file) {
                std::fprintf(message_stream, translate("Keyring contains duplicate key: %s\n"), key_id_text(id));
                return MAINT_ERROR;
            }
            key->in_file = true;
            if (ps.last != nullptr)
                ps.last->next = key;
            else
                ps.first = key;
            ps.last = key;
            userid = userid_last = nullptr;
            decided = false;
            user_ids_shown = 0;
            if ((trust & TRUST_AXIOMATIC) != 0 || on_new_key_list(ps, id)) {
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
            key->trust = trust;
            continue;
        }
        if (key == nullptr) continue;
        if (is_signature_ctb(ctb) && userid == nullptr) {
            key->trust = REVOKED_KEY_TRUST;  // a compromise certificate: no trust packet follows
            continue;
        }
        std::uint8_t trust = 0;
        if (trust_after_packet(ring, &trust) != 0) return MAINT_MISSING_TRUST;
        if (ctb == CTB_USER_ID_BYTE) {
            auto* u = static_cast<userid_record*>(pool_alloc(ps.pool, sizeof(userid_record)));
            u->key = key;
            u->trust = trust;
            if (ps.show) {
                make_printable(uid);
                u->text = store_str(ps.pool, uid);
                if (decided) {
                    std::fprintf(message_stream, user_ids_shown == 0 ? "  %s\n" : "          %s\n", uid);
                    ++user_ids_shown;
                }
            }
            if (userid_last != nullptr)
                userid_last->next = u;
            else
                key->userids = u;
            userid = userid_last = u;
            sig_last = nullptr;
        } else if (is_signature_ctb(ctb) && sig_class != SIG_CLASS_CERT_REVOKE) {
            auto* s = static_cast<sig_record*>(pool_alloc(ps.pool, sizeof(sig_record)));
            s->userid = userid;
            // What the last pass assigned is worked out again; the check
            // result and the bits without a meaning stay.
            s->trust = static_cast<std::uint8_t>(trust & ~(SIG_TRUST_MASK | SIG_ON_CHAIN));
            s->sig_from = find_or_make_key(ps, signer);
            if (s->sig_from->signs_last != nullptr)
                s->sig_from->signs_last->next_from = s;
            else
                s->sig_from->signs = s;
            s->sig_from->signs_last = s;
            if (sig_last != nullptr)
                sig_last->next = s;
            else
                userid->sigs = s;
            sig_last = s;
        }
    }
    if (ps.show && ultimate == 0) std::fputs(translate("No ultimately-trusted keys.\n"), message_stream);
    return 0;
}

// ---- Pass 2 -------------------------------------------------------------

const char* shown_text(const userid_record* u) { return u != nullptr && u->text != nullptr ? u->text : ""; }

long weight_on(const userid_record* u) {
    long sum = 0;
    for (const sig_record* s = u->sigs; s != nullptr; s = s->next) sum += signature_weight(s->trust);
    return sum;
}

void trace_signatures(pass_state& ps, key_record* key, int depth) {
    if (!(depth <= ps.max_cert_depth)) internal_error("depth <= max_cert_depth", __LINE__);
    if (key->depth == 0 || key->depth > depth)
        key->depth = depth;
    else
        return;

    if ((key->trust & OWNER_TRUST_MASK) == OWNER_UNDEFINED) {
        for (const userid_record* u = key->userids; u != nullptr; u = u->next) {
            if (validity_of_weight(weight_on(u)) != VALIDITY_COMPLETE) continue;
            const bool asking = !(settings.filter_io || settings.BATCHMODE || ps.checking);
            const char* name = asking ? user_lookup(key->pk_keyid) : nullptr;
            const int answer = owner_trust_question(name, key->trust, ps.checking, &ps.pending);
            key->trust = static_cast<std::uint8_t>((key->trust & ~OWNER_TRUST_MASK) | (answer & OWNER_TRUST_MASK));
            break;
        }
    }

    for (sig_record* s = key->signs; s != nullptr; s = s->next_from) {
        if ((s->trust & SIG_CHECKED) != 0) {
            s->trust = static_cast<std::uint8_t>((s->trust & ~SIG_TRUST_MASK) | (key->trust & OWNER_TRUST_MASK) |
                                                 SIG_ON_CHAIN);
            if (ps.show) std::fprintf(message_stream, "%*s  > %s\n", 2 * depth, "", shown_text(s->userid));
        } else {
            s->trust = static_cast<std::uint8_t>((s->trust & 0x78) | OWNER_UNTRUSTED);
            if (ps.show) std::fprintf(message_stream, "%*s  X %s\n", 2 * depth, "", shown_text(s->userid));
        }
        if (signature_weight(s->trust) == 0) continue;
        key_record* target = s->userid->key;
        if ((target->trust & TRUST_AXIOMATIC) != 0) continue;
        if (!(target->depth == 0 || target->depth > depth + 1)) continue;
        long by_depth[MAX_CERT_DEPTH + 1] = {};
        for (const sig_record* o = s->userid->sigs; o != nullptr; o = o->next) {
            const int d = o->sig_from->depth;
            if (d >= ps.max_cert_depth) continue;
            by_depth[d] += signature_weight(o->trust);
        }
        long total = 0;
        for (int i = 0; i < ps.max_cert_depth; ++i) {
            total += by_depth[i];
            if (total >= trust_weights[COMPLETE_THRESHOLD]) {
                trace_signatures(ps, target, i + 1);
                break;
            }
        }
    }
}

// ---- Pass 3 -------------------------------------------------------------

int maint_final(pass_state& ps, const char* keyring) {
    keyring_reader ring;
    const bool opened = ring.open(keyring);
    trust_patcher patcher;
    if (!opened || (!ps.checking && !patcher.open(keyring))) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
        return MAINT_ERROR;
    }
    int ctb = EOF;
    std::uint8_t signer[KEYFRAGSIZE];
    key_record* next_key = ps.first;
    key_record* key = nullptr;
    userid_record* next_userid = nullptr;
    userid_record* userid = nullptr;
    sig_record* next_sig = nullptr;
    bool skipping = true;
    int changed = 0;
    int result = 0;
    bool inconsistent = false;
    std::uint8_t sig_class = 0;
    for (;;) {
        std::uint8_t id[KEYFRAGSIZE];
        const keyring_fields fields{.ctb = &ctb, .signer_key_id = signer, .sig_class = &sig_class, .key_id = id};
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
            if (next_key == nullptr || std::memcmp(next_key->pk_keyid, id, KEYFRAGSIZE) != 0 ||
                next_userid != nullptr || next_sig != nullptr) {
                inconsistent = true;
                break;
            }
            key = next_key;
            next_key = key->next;
            next_userid = key->userids;
            userid = nullptr;
            next_sig = nullptr;
            skipping = false;
            new_trust = key->trust;
            compared = TRUST_AXIOMATIC | OWNER_TRUST_MASK;
        } else if (ctb == CTB_USER_ID_BYTE) {
            if (!have_trust) {
                result = MAINT_MISSING_TRUST;
                break;
            }
            if (next_userid == nullptr || next_sig != nullptr) {
                inconsistent = true;
                break;
            }
            userid = next_userid;
            next_userid = userid->next;
            next_sig = userid->sigs;
            const std::uint8_t validity =
                (key->trust & TRUST_AXIOMATIC) != 0 ? VALIDITY_COMPLETE : validity_of_weight(weight_on(userid));
            userid->trust = static_cast<std::uint8_t>((userid->trust & ~KEY_VALIDITY_MASK) | validity);
            new_trust = userid->trust;
            compared = KEY_VALIDITY_MASK;
        } else if (is_signature_ctb(ctb)) {
            if (!have_trust) continue;  // a compromise certificate
            if (sig_class == SIG_CLASS_CERT_REVOKE) continue;
            if (next_sig == nullptr || std::memcmp(next_sig->sig_from->pk_keyid, signer, KEYFRAGSIZE) != 0) {
                inconsistent = true;
                break;
            }
            new_trust = next_sig->trust;
            next_sig = next_sig->next;
            compared = SIG_ON_CHAIN | SIG_TRUST_MASK;
        } else {
            continue;
        }
        if (((new_trust ^ old_trust) & compared) != 0) {
            if (!ps.checking && patcher.patch(trust_at, new_trust) != 0) {
                std::fprintf(message_stream, translate("\n\aCan't update key ring file '%s'\n"), keyring);
                result = MAINT_ERROR;
                break;
            }
            ++changed;
        }
    }
    if (result == 0 && !inconsistent && (next_key != nullptr || next_userid != nullptr || next_sig != nullptr))
        inconsistent = true;
    ring.close();
    if (patcher.close() != 0 && result == 0) {
        std::fprintf(message_stream, translate("\n\aCan't update key ring file '%s'\n"), keyring);
        result = MAINT_ERROR;
    }
    if (inconsistent) {
        std::fputs("maint_final: internal error\n", message_stream);
        return MAINT_ERROR;
    }
    return result < 0 ? result : changed;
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
    ps.table = static_cast<key_record**>(alloc_or_die(KEY_BUCKETS * sizeof(key_record*)));
    for (std::size_t i = 0; i < KEY_BUCKETS; ++i) ps.table[i] = nullptr;
    if (ps.show || settings.diagnostics)
        std::fputs(translate("\nPass 1: Looking for the \"ultimately-trusted\" keys...\n"), message_stream);
    int result = find_ultimate_keys(ps, ring);
    ring.close();
    ps.secret_ring.close();
    ps.secret = nullptr;
    if (result < 0) return result;

    if (ps.show || settings.diagnostics)
        std::fputs(translate("\nPass 2: Tracing signature chains...\n"), message_stream);
    for (key_record* k = ps.first; k != nullptr; k = k->next) {
        if ((k->trust & TRUST_AXIOMATIC) == 0) continue;
        if (ps.show) std::fprintf(message_stream, "* %s\n", shown_text(k->userids));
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

int maintenance_pass(const char* keyring, const new_key_node* new_keys, bool update, bool show) {
    rewrite_lock lock;
    if (update && lock_for_rewrite(lock, keyring) != 0) {
        user_lookup_close();
        return MAINT_ERROR;
    }
    if (settings.CERT_DEPTH > MAX_CERT_DEPTH) settings.CERT_DEPTH = MAX_CERT_DEPTH;
    if (settings.CERT_DEPTH < 0) settings.CERT_DEPTH = 0;
    const int saved_precision = precision_units;
    pass_state ps;
    ps.show = show;
    ps.checking = !update;
    ps.max_cert_depth = settings.CERT_DEPTH;
    ps.new_keys = new_keys;
    sort_new_keys(ps);
    const int result = run_passes(ps, keyring);
    if (settings.diagnostics) {
        if (result < 0)
            std::fprintf(message_stream, "maintenance pass: error exit = %d\n", result);
        else
            std::fprintf(message_stream, translate("\nMemory used: %ldk\n"), pool_kilobytes(ps.pool));
    }
    user_lookup_close();
    std::free(static_cast<void*>(ps.table));
    pool_free(ps.pool);
    select_precision(saved_precision);
    pending_questions = ps.pending;
    return result < 0 ? result : result + ps.pending;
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
    int result = maintenance_pass(keyring, nullptr, false, (flags & TRUST_SHOW_PASSES) != 0);
    if (result == 0) {
        (void)list_trust(keyring);
        end_paging();
        return 0;
    }
    if (result < 0) {
        end_paging();
        return result;
    }
    if (pending_questions > 0) {
        if (check_only) (void)list_trust(keyring);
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
    result = maintenance_pass(copy, nullptr, true, false);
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
