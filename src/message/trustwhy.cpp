#include "message/trustwhy.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/mpi.h"
#include "keymgmt/keyview.h"
#include "packet/framing.h"
#include "packet/keys.h"
#include "support/globals.h"
#include "support/printable.h"
#include "support/translate.h"
#include "trust/trustbyte.h"

namespace vek {

namespace {

// What the explanation rests on.
struct legitimacy_reasons {
    int certifications = 0;  // signatures on the user ID (compromise certificates left out)
    int complete = 0;        // by signers trusted completely or ultimately
    int marginal = 0;        // by signers trusted marginally
    // The shortest chain of certifications from an own key to the key, as
    // key positions, own key first and the key itself last; path_length 0
    // when there is none (or it is too long to show).
    static constexpr int PATH_MAX_KEYS = 10;
    long path[PATH_MAX_KEYS] = {};
    int path_length = 0;
    std::uint8_t fingerprint[MD5_DIGEST_SIZE] = {};
    bool fingerprint_known = false;
};

// One key of the keyring, as far as certification paths need it.
struct key_node {
    long position = 0;
    std::uint8_t id[KEYFRAGSIZE] = {};
    bool own = false;  // ultimately trusted: one of the user's keys
    char first_user_id[USER_ID_BUFFER] = "";
    std::vector<std::uint8_t> signer_ids;  // KEYFRAGSIZE bytes per certification
};

// Walks the keyring once: every key with its signers, and the counts of the
// target user ID. False when the keyring cannot be read.
bool read_keyring(const char* path, long target, const char* user_id, std::vector<key_node>& keys,
                  legitimacy_reasons& out) {
    keyring_reader f;
    if (!f.open(path)) return false;
    const int saved_precision = precision_units;
    mpi n, e;
    char uid[USER_ID_BUFFER];
    std::uint8_t signer[KEYFRAGSIZE];
    std::uint8_t trust = 0;
    std::uint8_t sig_class = 0;
    int ctb = 0;
    // What the last packets were: a key, a user ID (of the target?), a signature.
    enum class last_packet { none, key, name, signature } last = last_packet::none;
    bool in_target = false;       // inside the target key
    bool target_user_id = false;  // after the target user ID, before the next one
    bool counted_signature = false;
    std::uint8_t key_id[KEYFRAGSIZE];
    // Key IDs from the certificates' wire form; only the target's integers
    // are read, for its fingerprint.
    const keyring_fields fields{.ctb = &ctb,
                                .user_id = uid,
                                .signer_key_id = signer,
                                .trust = &trust,
                                .sig_class = &sig_class,
                                .key_id = key_id};
    for (;;) {
        const long at = f.tell();
        const int rc = parse_keyring_packet(f, nullptr, fields);
        if (rc == KEYRING_EOF) break;
        if (rc == KEYRING_NOT_PACKET || rc == KEYRING_BAD_LENGTH) break;
        if (rc < 0) {
            // An unreadable packet (an unsupported key, a damaged one) ends
            // nothing: it is passed over.
            last = last_packet::none;
            continue;
        }
        if (is_key_certificate(ctb)) {
            key_node node;
            node.position = at;
            std::memcpy(node.id, key_id, KEYFRAGSIZE);
            in_target = at == target;
            if (in_target) {
                const long after = f.tell();
                if (f.seek(at) == 0 && parse_keyring_packet(f, nullptr, {.n = n, .e = e}) == 0) {
                    key_fingerprint(n, e, out.fingerprint);
                    out.fingerprint_known = true;
                }
                (void)f.seek(after);
            }
            keys.push_back(std::move(node));
            last = last_packet::key;
            target_user_id = false;
        } else if (ctb_type(ctb) == CTB_USER_ID && !keys.empty()) {
            if (keys.back().first_user_id[0] == '\0')
                std::snprintf(keys.back().first_user_id, sizeof keys.back().first_user_id, "%s", uid);
            target_user_id = in_target && std::strcmp(uid, user_id) == 0;
            last = last_packet::name;
        } else if (ctb_type(ctb) == CTB_SIGNATURE && !keys.empty()) {
            counted_signature = false;
            if (sig_class != KEY_COMPROMISE_CLASS && last != last_packet::key) {
                keys.back().signer_ids.insert(keys.back().signer_ids.end(), signer, signer + KEYFRAGSIZE);
                if (target_user_id) {
                    ++out.certifications;
                    counted_signature = true;
                }
            }
            last = last_packet::signature;
        } else if (ctb_type(ctb) == CTB_TRUST) {
            if (last == last_packet::key && !keys.empty()) {
                keys.back().own = (trust & TRUST_AXIOMATIC) != 0;
            } else if (last == last_packet::signature && counted_signature) {
                const int signer_trust = trust & SIG_TRUST_MASK;
                if (signer_trust == OWNER_COMPLETE || signer_trust == OWNER_ULTIMATE) ++out.complete;
                if (signer_trust == OWNER_MARGINAL) ++out.marginal;
                counted_signature = false;
            }
            last = last_packet::none;
        }
    }
    f.close();
    select_precision(saved_precision);
    return true;
}

// The shortest chain of certifications from an own key to the key at
// `target`, breadth first over "signer certified key".
void find_path(const std::vector<key_node>& keys, long target, legitimacy_reasons& out) {
    const int count = static_cast<int>(keys.size());
    int goal = -1;
    for (int i = 0; i < count; ++i)
        if (keys[i].position == target) goal = i;
    if (goal < 0) return;
    // Walk back from the key to its signers, and theirs, until an own key.
    std::vector<int> next(static_cast<std::size_t>(count), -2);  // -2 unseen; else the key it certified
    std::vector<int> queue{goal};
    next[static_cast<std::size_t>(goal)] = -1;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const int k = queue[head];
        if (keys[static_cast<std::size_t>(k)].own) {
            int length = 0;
            for (int at = k; at >= 0 && length < legitimacy_reasons::PATH_MAX_KEYS;
                 at = next[static_cast<std::size_t>(at)])
                out.path[length++] = keys[static_cast<std::size_t>(at)].position;
            // A path too long to show in full is not shown.
            out.path_length = out.path[length - 1] == target ? length : 0;
            return;
        }
        const std::vector<std::uint8_t>& ids = keys[static_cast<std::size_t>(k)].signer_ids;
        for (std::size_t s = 0; s + KEYFRAGSIZE <= ids.size(); s += KEYFRAGSIZE) {
            for (int j = 0; j < count; ++j) {
                if (next[static_cast<std::size_t>(j)] != -2) continue;
                if (std::memcmp(keys[static_cast<std::size_t>(j)].id, ids.data() + s, KEYFRAGSIZE) != 0) continue;
                next[static_cast<std::size_t>(j)] = k;
                queue.push_back(j);
            }
        }
    }
}

const key_node* key_at(const std::vector<key_node>& keys, long position) {
    for (const key_node& k : keys)
        if (k.position == position) return &k;
    return nullptr;
}

}  // namespace

void explain_legitimacy(const char* public_keyring, long key_position, const char* user_id) {
    legitimacy_reasons why;
    std::vector<key_node> keys;
    if (!read_keyring(public_keyring, key_position, user_id, keys, why)) return;
    find_path(keys, key_position, why);
    std::fprintf(message_stream,
                 translate("Why: of its %d certifications, %d are by keys you trust completely and %d by keys you "
                           "trust marginally; %d complete (COMPLETES_NEEDED) or %d marginal (MARGINALS_NEEDED) "
                           "make a key valid.\n"),
                 why.certifications, why.complete, why.marginal, settings.COMPLETES_NEEDED, settings.MARGINALS_NEEDED);
    if (why.path_length > 1) {
        std::fputs(translate("Nearest certification path from your own keys:"), message_stream);
        for (int i = 0; i < why.path_length; ++i) {
            const key_node* k = key_at(keys, why.path[i]);
            char name[USER_ID_BUFFER];
            std::snprintf(name, sizeof name, "%s", k != nullptr ? k->first_user_id : "?");
            make_printable(name);
            std::fprintf(message_stream, "%s \"%s\"", i == 0 ? "" : " ->", name);
        }
        std::fputs(".\n", message_stream);
    } else {
        std::fputs(translate("No certification path leads to it from your own keys.\n"), message_stream);
    }
    if (why.fingerprint_known) {
        char fingerprint[3 * MD5_DIGEST_SIZE + 2] = "";
        std::size_t used = 0;
        for (std::size_t i = 0; i < MD5_DIGEST_SIZE; ++i)
            used += static_cast<std::size_t>(std::snprintf(fingerprint + used, sizeof fingerprint - used, "%s%02X",
                                                           i == 0 ? "" : (i == 8 ? "  " : " "), why.fingerprint[i]));
        char name[USER_ID_BUFFER];
        std::snprintf(name, sizeof name, "%s", user_id);
        make_printable(name);
        std::fprintf(message_stream,
                     translate("Next: compare the fingerprint %s with its owner's, by a channel other than the one "
                               "that brought the key; then certify it with: vek -ks \"%s\"\n"),
                     fingerprint, name);
    }
}

}  // namespace vek
