#include "keymgmt/keycheck.h"
#include "keymgmt/ringcopy.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "packet/framing.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "packet/signature.h"
#include "packet/usage.h"
#include "platform/process.h"
#include "support/ask.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/pager.h"
#include "support/printable.h"
#include "support/rewritelock.h"
#include "support/tempfiles.h"
#include "support/timefmt.h"
#include "support/translate.h"
#include "trust/trustbyte.h"
#include "trust/userlookup.h"

namespace vek {

namespace {

constexpr std::uint32_t SECONDS_PER_DAY = 86400;

// A stretch of the keyring left out of the copy: a bad signature and its
// trust packet.
struct cut {
    long from;
    long to;
};

// The key whose signatures are being checked.
struct checked_key {
    long position = 0;
    long length = 0;
    int ctb = 0;
    bool unreadable = false;
    int bits = 0;
    std::uint8_t id[KEYFRAGSIZE] = {};
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    bool line_printed = false;  // the key's listing line is out
};

const char* usage_words(int usage) {
    if (usage == USAGE_ENCRYPT_ONLY) return translate("ENCRyption only\n");
    if (usage == USAGE_SIGN_ONLY) return translate("SIGNature only\n");
    return "\n";
}

// The key's listing line with the user ID `uid`, or the line of a later
// user ID of the same key.
void print_user_id_line(checked_key& key, const char* uid, keyring_reader& ring) {
    char shown[USER_ID_BUFFER];
    std::snprintf(shown, sizeof shown, "%s", uid);
    make_printable(shown);
    if (key.line_printed) {
        std::fprintf(message_stream, "          %s            %s\n", "        ", shown);
        return;
    }
    key.line_printed = true;
    std::uint16_t days = key.validity;
    const int usage = check_key_usage(uid, nullptr, &key.created, &days);
    const char* type = key.ctb == CTB_PUBLIC_KEY_BYTE   ? translate("pub")
                       : key.ctb == CTB_SECRET_KEY_BYTE ? translate("sec")
                                                        : "???";
    char type_text[8];
    std::snprintf(type_text, sizeof type_text, "%s", type);
    const char* marker = key.unreadable                 ? "? "
                         : usage == USAGE_NOT_YET_VALID ? "< "
                         : usage == USAGE_EXPIRED       ? "> "
                                                        : "  ";
    char date[DATE_TEXT_SIZE];
    std::fprintf(message_stream, "%s%s%4d/%s %s ", type_text, marker, key.bits, key_id_text(key.id),
                 date_string(key.created, date));
    // Whether the owner revoked the key is looked up for the keys shown.
    const long here = ring.tell();
    bool revoked = false;
    if (ring.seek(key.position) == 0) revoked = key_has_compromise_cert(ring) != 0;
    (void)ring.seek(here);
    if (revoked) {
        std::fputs(translate("*** KEY REVOKED ***\n"), message_stream);
        std::fprintf(message_stream, "     %s                 ", "        ");
    }
    std::fprintf(message_stream, "%s\n", shown);
    if (days != 0) {
        char expiry[DATE_TEXT_SIZE];
        std::fprintf(message_stream, translate("           Expire: %s%s"),
                     date_string(key.created + days * SECONDS_PER_DAY, expiry), " ");
        std::fputs(usage_words(usage), message_stream);
    } else if (usage == USAGE_ENCRYPT_ONLY || usage == USAGE_SIGN_ONLY) {
        std::fputs(translate("                    no expire "), message_stream);
        std::fputs(usage_words(usage), message_stream);
    }
}

const char* error_text(int result) {
    switch (result) {
        case SIG_SIGNER_UNKNOWN:
            return translate("(Unknown signator, can't be checked)");
        case -3:
            return translate("(Key too long, can't be checked)");
        case -5:
            return translate("(Malformed or obsolete signature format)");
        case SIG_BAD_PK_ALGORITHM:
            return translate("(Unknown public-key algorithm)");
        case SIG_BAD_DIGEST_ALGORITHM:
            return translate("(Unknown hash algorithm)");
        case SIG_UNSUPPORTED:
            return translate("(Unknown signature packet version)");
        case SIG_BAD_BLOCK:
            return translate("(Malformed signature)");
        case SIG_MALFORMED:
            return translate("(Corrupted signature packet)");
        case SIG_BAD:
            return translate("\a**** BAD SIGNATURE! ****");
        case SIG_OUTSIDE_VALIDITY:
            return translate("\a**** Signed with an invalid key ****");
        case SIG_ENCRYPT_ONLY_KEY:
            return translate("\a**** Signed with an ENCRyption only key ****");
        case KEY_REVOKED:
            return translate("\a**** Signed with a revoked key ****");
        default:
            return nullptr;
    }
}

// Prints the result line of one signature.
void print_result(int result, bool unreadable, std::uint8_t sig_class, const std::uint8_t signer[KEYFRAGSIZE],
                  std::uint32_t when, const char* signer_name) {
    const char* label = sig_class == SIG_KEY_COMPROMISE ? translate("com")
                        : sig_class == SIG_CERT_REVOKE  ? translate("rev")
                                                        : translate("sig");
    std::fputs(label, message_stream);
    if (result == 0) {
        const char mark = sig_class == SIG_KEY_CERT_PERSONA    ? '-'
                          : sig_class == SIG_KEY_CERT_CASUAL   ? '+'
                          : sig_class == SIG_KEY_CERT_POSITIVE ? '*'
                                                               : ' ';
        std::fprintf(message_stream, "!%c     ", mark);
    } else if (unreadable || result == SIG_SIGNER_UNKNOWN || result == -3) {
        std::fputs("?      ", message_stream);
    } else if (result == SIG_BAD || result == SIG_OUTSIDE_VALIDITY || result == SIG_ENCRYPT_ONLY_KEY ||
               result == KEY_REVOKED) {
        const char mark = result == SIG_BAD                ? ' '
                          : result == SIG_OUTSIDE_VALIDITY ? 't'
                          : result == SIG_ENCRYPT_ONLY_KEY ? 'e'
                                                           : 'r';
        std::fprintf(message_stream, "*%c     ", mark);
    } else {
        std::fprintf(message_stream, "%% %3d  ", result);
    }
    std::fputs(key_id_text(signer), message_stream);
    const bool named = result == 0 || result == -3 || result == -5 || result == SIG_BAD_BLOCK || result == SIG_BAD ||
                       result == SIG_OUTSIDE_VALIDITY || result == SIG_ENCRYPT_ONLY_KEY;
    if (named) {
        char date[DATE_TEXT_SIZE];
        char shown[USER_ID_BUFFER];
        std::snprintf(shown, sizeof shown, "%s", signer_name);
        make_printable(shown);
        std::fprintf(message_stream, " %s ", date_string(when, date));
        if (sig_class != SIG_KEY_COMPROMISE) std::fputc(' ', message_stream);
        std::fprintf(message_stream, "%s\n", shown);
        if (result != 0) std::fprintf(message_stream, "          %s             ", "        ");
    } else {
        std::fputs("             ", message_stream);
    }
    if (result != 0) {
        if (const char* text = error_text(result))
            std::fprintf(message_stream, "%s\n", text);
        else
            std::fprintf(message_stream, translate("(Unexpected signature error %d)\n"), result);
    }
}

// Copies `keyring` to a new temporary file without the stretches `cuts`.
// Returns the temporary file's name, or nullptr after a failure.
const char* copy_without(const char* keyring, const std::vector<cut>& cuts) {
    set_temp_home(keyring);
    const char* name = tempfile(0);
    if (name == nullptr) return nullptr;
    keyring_reader in;
    const bool opened = in.open(keyring);
    std::FILE* out = opened ? std::fopen(name, "wb") : nullptr;
    int rc = out != nullptr ? 0 : -1;
    long at = 0;
    for (const cut& c : cuts) {
        if (rc != 0) break;
        rc = copy_packet_bytes(in, at, c.from, out);
        at = c.to;
    }
    if (rc == 0 && in.seek(at) != 0) rc = -1;
    if (rc == 0) rc = copy_rest(in, out);
    in.close();
    if (out != nullptr && rc == 0) rc = report_write_error(out);
    if (out != nullptr && std::fclose(out) != 0) rc = -1;
    if (rc != 0) {
        rmtemp(name);
        return nullptr;
    }
    return name;
}

// The keys of the keyring that may have signed: key ID, certificate
// position, and whether the key carries a compromise certificate. As the
// keyring search by key ID, only readable keys with a user ID count, and
// the first of two keys with one key ID.
struct signer_entry {
    std::uint8_t id[KEYFRAGSIZE];
    long position;
    bool revoked;
    // Filled at the key's first signature: n and e in wire form, the
    // certificate's times and the first user ID, or the reader's code.
    bool read = false;
    int status = 0;
    std::string n, e, user_id;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
};

// The entries in keyring order, and beside them their key IDs sorted, each
// with the entry's place: the first of equal key IDs is the earliest key.
struct signer_table {
    std::vector<signer_entry> entries;
    struct sorted_id {
        std::uint64_t id;
        std::size_t entry;
    };
    std::vector<sorted_id> by_id;
};

std::uint64_t id_value(const std::uint8_t id[KEYFRAGSIZE]) {
    return static_cast<std::uint64_t>(get_be32(id)) << 32 | get_be32(id + 4);
}

signer_table index_signers(keyring_reader& f) {
    signer_table table;
    std::vector<signer_entry>& index = table.entries;
    const int saved_precision = precision_units;
    int ctb = EOF;
    std::uint8_t id[KEYFRAGSIZE];
    std::uint8_t klass = 0;
    std::uint8_t signer[KEYFRAGSIZE];
    signer_entry key{};
    bool readable = false, with_uid = false;
    int after_key = 0;  // packets seen since the certificate, trust packets not counted
    auto close_key = [&] {
        if (readable && with_uid) index.push_back(key);
    };
    (void)f.seek(0);
    for (;;) {
        const long position = f.tell();
        const int status =
            parse_keyring_packet(f, nullptr, {.ctb = &ctb, .signer_key_id = signer, .sig_class = &klass, .key_id = id});
        if (status == KEYRING_EOF || status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) break;
        if (is_key_certificate(ctb)) {
            close_key();
            readable = status == 0;
            with_uid = false;
            after_key = 0;
            key = signer_entry{};
            key.position = position;
            if (readable) std::memcpy(key.id, id, KEYFRAGSIZE);
            continue;
        }
        if (ctb == CTB_TRUST_BYTE && after_key == 0) continue;
        if (++after_key == 1 && is_signature_ctb(ctb)) key.revoked = status != 0 || klass == SIG_KEY_COMPROMISE;
        if (ctb == CTB_USER_ID_BYTE && status == 0) with_uid = true;
    }
    close_key();
    table.by_id.reserve(index.size());
    for (std::size_t i = 0; i < index.size(); ++i) table.by_id.push_back({id_value(index[i].id), i});
    using sorted_id = signer_table::sorted_id;
    std::sort(table.by_id.begin(), table.by_id.end(),
              [](const sorted_id& a, const sorted_id& b) { return a.id != b.id ? a.id < b.id : a.entry < b.entry; });
    select_precision(saved_precision);
    return table;
}

// The signer `id` from the index: its numbers, times and first user ID
// read from `f`. 0, KEY_NOT_FOUND, KEY_REVOKED, or a reader code.
// Reads the signer of `entry` from `f` into the entry.
void read_signer(signer_entry& entry, keyring_reader& f) {
    entry.read = true;
    entry.status = KEY_NOT_FOUND;
    if (f.seek(entry.position) != 0) return;
    select_precision(MPI_MAX_UNITS);
    mpi n, e;
    int ctb = EOF;
    const int status = parse_keyring_packet(
        f, nullptr, {.ctb = &ctb, .created = &entry.created, .validity = &entry.validity, .n = n, .e = e});
    if (status != 0) {
        entry.status = status;
        return;
    }
    char uid[USER_ID_BUFFER];
    for (;;) {
        const int s = parse_keyring_packet(f, nullptr, {.ctb = &ctb, .user_id = uid});
        if (s == KEYRING_EOF || s == KEYRING_NOT_PACKET || s == KEYRING_BAD_LENGTH) return;
        if (ctb == CTB_USER_ID_BYTE && s == 0) break;
    }
    std::uint8_t wire[MPI_WIRE_MAX];
    entry.n.assign(reinterpret_cast<const char*>(wire), mpi_to_wire(wire, n) + 2);
    entry.e.assign(reinterpret_cast<const char*>(wire), mpi_to_wire(wire, e) + 2);
    entry.user_id = uid;
    entry.status = entry.revoked ? KEY_REVOKED : 0;
}

// The numbers of a signer that was read, with the precision set to n's
// bit count (so that only its units are cleared and set). 0, or -1 for
// numbers that do not read.
int load_signer_numbers(const signer_entry& entry, mp_unit* n, mp_unit* e) {
    const auto* nb = reinterpret_cast<const std::uint8_t*>(entry.n.data());
    const auto* eb = reinterpret_cast<const std::uint8_t*>(entry.e.data());
    if (entry.n.size() < 2) return -1;
    select_precision((get_be16(nb) + 31) / 32);
    if (mpi_from_wire(n, nb, entry.n.size()) < 0) return -1;
    select_precision((mpi_bits(n) + 31) / 32);
    if (mpi_from_wire(e, eb, entry.e.size()) < 0) return -1;
    return 0;
}

// The signer `id` of the index, read from `f` the first time it is asked
// for; nullptr when the index has no such key.
signer_entry* indexed_signer(signer_table& index, keyring_reader& f, const std::uint8_t id[KEYFRAGSIZE]) {
    const std::uint64_t wanted = id_value(id);
    const auto found = std::lower_bound(index.by_id.begin(), index.by_id.end(), wanted,
                                        [](const signer_table::sorted_id& a, std::uint64_t b) { return a.id < b; });
    if (found == index.by_id.end() || found->id != wanted) return nullptr;
    signer_entry* at = &index.entries[found->entry];
    if (!at->read) read_signer(*at, f);
    return at;
}

// The signer `id` from the index: its numbers (the precision set to n's
// size), times and first user ID. 0, KEY_NOT_FOUND, KEY_REVOKED, or a
// reader code.
int find_signer(signer_table& index, keyring_reader& f, const std::uint8_t id[KEYFRAGSIZE], mp_unit* n, mp_unit* e,
                std::uint32_t* created, std::uint16_t* validity, char* user_id) {
    const signer_entry* at = indexed_signer(index, f, id);
    if (at == nullptr) return KEY_NOT_FOUND;
    if (at->status != 0 && at->status != KEY_REVOKED) return at->status;
    if (load_signer_numbers(*at, n, e) != 0) return KEYRING_MALFORMED;
    *created = at->created;
    *validity = at->validity;
    std::snprintf(user_id, USER_ID_BUFFER, "%s", at->user_id.c_str());
    return at->status;
}

// ---- Certifications worked out ahead, side by side ----
//
// The RSA operation of each certification is most of what a check of a
// whole keyring costs, and the certifications do not depend on each other.
// A walk ahead of the check collects the signatures it is going to meet (a
// signature with a trust packet after it, under a user ID of a key, whose
// packet reads cleanly and whose signer the index holds) a batch at a time,
// and threads recover their signed blocks. The check takes the block worked
// out for the signature it meets and works out any other itself, so what
// it finds never depends on what the walk ahead foresaw.

struct worked_block {
    long position = 0;  // of the signature packet
    const signer_entry* signer = nullptr;
    std::size_t integer_at = 0;  // the signature integer's wire form in the batch's bytes
    std::size_t integer_length = 0;
    int length = 0;  // recover_signed_block's result
    std::uint8_t block[MD5_DIGEST_SIZE] = {};
};

class blocks_ahead {
  public:
    blocks_ahead(signer_table& signers, keyring_reader& reader) : signers_(signers), reader_(reader) {
        threads_ = helper_thread_count(MAX_THREADS);
    }

    [[nodiscard]] bool open(const char* keyring) { return ahead_.open(keyring); }

    // The block worked out for the signature at `position`, or nullptr.
    // Asked for positions in increasing order.
    const worked_block* at(long position) {
        for (;;) {
            while (next_ < batch_.size() && batch_[next_].position < position) ++next_;
            if (next_ < batch_.size()) return batch_[next_].position == position ? &batch_[next_] : nullptr;
            if (finished_ || !next_batch()) return nullptr;
        }
    }

  private:
    static constexpr unsigned MAX_THREADS = 16;
    static constexpr std::size_t BATCH = 8192;

    // Collects the next batch and works it out. false when the walk ahead
    // found nothing more.
    bool next_batch() {
        batch_.clear();
        integers_.clear();
        next_ = 0;
        const int saved_precision = precision_units;
        while (batch_.size() < BATCH && collect_one()) {
        }
        select_precision(saved_precision);
        if (batch_.empty()) {
            finished_ = true;
            return false;
        }
        work_out();
        return true;
    }

    // One packet of the walk ahead, and a signature of it into the batch
    // when it is one to check. false at the end of what can be walked.
    bool collect_one() {
        const int ctb = ahead_.peek();
        if (ctb == EOF) return false;
        const long position = ahead_.tell();
        if (is_key_certificate(ctb)) {
            in_key_ = true;
            after_user_id_ = false;
        } else if (ctb == CTB_USER_ID_BYTE) {
            after_user_id_ = in_key_;
        } else if (is_signature_ctb(ctb) && after_user_id_) {
            collect_signature(position);
            if (ahead_.seek(position) != 0) return false;
        }
        return keyring_skip_packet(ahead_) == 0;
    }

    void collect_signature(long position) {
        if (read_signature_packet_quietly(ahead_, sig_) != 0) return;
        if (ahead_.peek() != CTB_TRUST_BYTE) return;  // a compromise certificate, say
        // A signer the check would refuse (revoked, unreadable) is its own.
        const signer_entry* signer = indexed_signer(signers_, reader_, sig_.signer);
        if (signer == nullptr || signer->status != 0) return;
        mpi n, e, value;
        // The integer is read at the precision of the signer's modulus.
        if (load_signer_numbers(*signer, n, e) != 0 || read_signature_integer(sig_, value) != 0) return;
        worked_block w;
        w.position = position;
        w.signer = signer;
        w.integer_at = integers_.size();
        w.integer_length = sig_.packet_length - sig_.integer_offset;
        integers_.insert(integers_.end(), sig_.packet + sig_.integer_offset, sig_.packet + sig_.packet_length);
        batch_.push_back(w);
    }

    // Recovers the block of every signature of the batch, each thread
    // taking every count-th one from its own first.
    void work_out() {
        const unsigned count = batch_.size() < 64 ? 1 : threads_;
        const auto work = [this, count](unsigned first) {
            mpi n, e, value;
            std::uint8_t block[RSA_MAX_BLOCK_BYTES];
            for (std::size_t i = first; i < batch_.size(); i += count) {
                worked_block& w = batch_[i];
                // The numbers at the precisions the check reads them at.
                if (load_signer_numbers(*w.signer, n, e) != 0 ||
                    mpi_from_wire(value, integers_.data() + w.integer_at, w.integer_length) < 0) {
                    w.position = -1;  // the check works it out itself
                    continue;
                }
                w.length = recover_signed_block(value, e, n, block);
                if (w.length == static_cast<int>(MD5_DIGEST_SIZE)) std::memcpy(w.block, block, MD5_DIGEST_SIZE);
            }
        };
        std::vector<std::thread> helpers;
        unsigned started = 1;
        for (; started < count; ++started) {
            try {
                helpers.emplace_back(work, started);
            } catch (const std::system_error&) {
                break;
            }
        }
        // The shares of threads that could not be started are done here.
        for (unsigned t = started; t < count; ++t) work(t);
        work(0);
        for (std::thread& h : helpers) h.join();
    }

    signer_table& signers_;
    keyring_reader& reader_;
    keyring_reader ahead_;
    signature_fields sig_;
    unsigned threads_ = 1;
    bool finished_ = false;
    bool in_key_ = false;
    bool after_user_id_ = false;
    std::vector<worked_block> batch_;
    std::vector<std::uint8_t> integers_;
    std::size_t next_ = 0;
};

// verify_certification for the signature at `sig_position` of the key at
// `key_position`, the signer found in `signers` (and, when missing there,
// in the PUBRING keyring).
int check_one(signer_table& signers, keyring_reader& reader, const char* keyring, long key_position, long key_length,
              const char* user_id, long sig_position, char* signer_name, std::uint32_t* when, std::uint8_t* klass,
              const worked_block* ahead) {
    static signature_fields sig;
    if (reader.seek(sig_position) != 0) return SIG_MALFORMED;
    int rc = read_signature_packet(reader, sig, false);
    if (sig.packet_length > 0 && rc != SIG_MALFORMED) {
        *when = sig.timestamp;
        *klass = sig.sig_class;
    }
    if (rc != 0) return rc;
    mpi n, e;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    rc = find_signer(signers, reader, sig.signer, n, e, &created, &validity, signer_name);
    if (rc == KEY_NOT_FOUND) {
        if (std::strcmp(keyring, settings.PUBRING) == 0) return SIG_SIGNER_UNKNOWN;
        return verify_certification(keyring, key_position, key_length, user_id, keyring, sig_position, settings.PUBRING,
                                    signer_name, when, klass);
    }
    if (rc != 0) return rc;
    const certification_signer signer{n, e, created, validity, signer_name};
    mpi value;
    if (ahead != nullptr && read_signature_integer(sig, value) == 0)
        return judge_certification(&reader, key_position, key_length, user_id, sig, signer, ahead->length,
                                   ahead->block);
    return check_certification(&reader, key_position, key_length, user_id, sig, signer);
}

// Takes, in a row, the trust packets standing alone and the signatures
// that the check after an addition does nothing with, each with the trust
// packet after it: those the trust byte says were checked, and those whose
// signer is unknown. Only packets whose reading would show no message,
// whole in the window. Returns how many packets were taken.
std::size_t pass_over_checked(keyring_reader& ring) {
    const std::uint8_t* const at = ring.in_window(0);
    const std::size_t held = ring.held();
    std::size_t taken = 0;
    std::size_t count = 0;
    for (;;) {
        const std::size_t whole = quiet_packet_length(at + taken, held - taken);
        if (whole == 0) break;
        if (at[taken] == CTB_TRUST_BYTE) {
            taken += whole;
            ++count;
            continue;
        }
        const std::uint8_t* const trust = at + taken + whole;
        if (held - taken - whole < 3 || trust[0] != CTB_TRUST_BYTE || trust[1] != 1) break;
        // One not checked is passed over when it cannot be read or its
        // signer is unknown: the check would leave it alone.
        if ((trust[2] & SIG_CHECKED) == 0) {
            const std::uint8_t* const by = signer_in_place(at + taken, whole);
            if (by != nullptr && user_lookup(by) != nullptr) break;
        }
        taken += whole + 3;
        count += 2;
    }
    ring.advance(taken);
    return count;
}

struct stream_switch {
    std::FILE* saved = message_stream;
    stream_switch() { message_stream = stdout; }
    ~stream_switch() {
        std::fflush(message_stream);
        message_stream = saved;
    }
    stream_switch(const stream_switch&) = delete;
    stream_switch& operator=(const stream_switch&) = delete;
};

}  // namespace

int dokeycheck(const char* search, const char* keyring, int mode) {
    const bool after_add = (mode & KEYCHECK_AFTER_ADD) != 0;
    rewrite_lock lock;
    if (!after_add && lock_for_rewrite(lock, keyring) != 0) return -1;
    keyring_reader ring;
    trust_patcher patcher;
    if (!ring.open(keyring) || !patcher.open(keyring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
        return -1;
    }
    const int saved_precision = precision_units;
    std::vector<cut> bad;
    int result = 0;
    // Signers are found through an index of the keyring, read through a
    // second handle that also serves the digests.
    keyring_reader reader;
    if (!reader.open(keyring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
        return -1;
    }
    // Made when the first signature is checked: after -ka there may be none.
    signer_table signers;
    bool indexed = false;
    std::optional<blocks_ahead> ahead;
    {
        stream_switch to_stdout;
        // With -m the check's lines are paged, up to its question.
        const bool paged = !after_add && settings.display_only && begin_paged_output() == 0;
        if (!after_add) {
            if (!settings.quiet) {
                std::fprintf(message_stream, translate("\nKey ring: '%s'"), keyring);
                if (search != nullptr && search[0] != '\0')
                    std::fprintf(message_stream, translate(", looking for user ID \"%s\"."), search);
            }
            std::fputc('\n', message_stream);
            std::fputs(translate("Type Bits/KeyID    Date       User ID\n"), message_stream);
        } else {
            std::fputs(translate("\nChecking signatures...\n"), message_stream);
        }

        int ctb = EOF;
        std::uint32_t created = 0;
        std::uint16_t validity = 0;
        char uid[USER_ID_BUFFER];
        char current_uid[USER_ID_BUFFER] = "";
        std::uint8_t key_id[KEYFRAGSIZE] = {};
        int bits = 0;
        std::uint8_t signer[KEYFRAGSIZE] = {};
        std::uint8_t sig_class = 0;
        user_id_search ready;
        prepare_user_id_search(ready, search);
        checked_key key;
        bool have_key = false;
        bool have_uid = false;
        bool uid_selected = false;
        bool uid_printed = false;
        const keyring_fields fields{.ctb = &ctb,
                                    .created = &created,
                                    .validity = &validity,
                                    .user_id = uid,
                                    .signer_key_id = signer,
                                    .sig_class = &sig_class,
                                    .key_id = key_id,
                                    .modulus_bits = &bits};
        for (;;) {
            // After an addition only certifications not checked before are
            // looked at: the others are passed over unread.
            if (after_add && pass_over_checked(ring) > 0) continue;
            const long position = ring.tell();
            int status = parse_keyring_packet(ring, nullptr, fields);
            if (status == KEYRING_EOF) break;
            bool unreadable = false;
            if (status == KEYRING_MALFORMED || status == KEYRING_UNSUPPORTED) {
                std::memset(signer, 0, sizeof signer);
                created = 0;
                unreadable = true;
            } else if (status < 0) {
                std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), keyring);
                result = -1;
                break;
            }
            const long end = ring.tell();
            if (is_key_certificate(ctb)) {
                key = checked_key{};
                key.position = position;
                key.length = end - position;
                key.ctb = ctb;
                key.unreadable = unreadable;
                key.created = created;
                key.validity = validity;
                if (!unreadable) {
                    key.bits = bits;
                    std::memcpy(key.id, key_id, KEYFRAGSIZE);
                }
                have_key = true;
                have_uid = false;
                uid_selected = false;
                continue;
            }
            const bool is_uid = ctb == CTB_USER_ID_BYTE;
            const bool is_sig = is_signature_ctb(ctb);
            if (!is_uid && !is_sig) continue;
            const long trust_at = ring.tell();
            std::uint8_t trust = 0;
            const int t = trust_after_packet(ring, &trust);
            if (t == KEYRING_EOF) break;
            if (t == KEYRING_NOT_TRUST || t == KEYRING_BAD_LENGTH) continue;  // a compromise certificate, say
            if (t != 0) {
                result = t;
                break;
            }
            if (!have_key) continue;
            if (is_uid) {
                if (status != 0) continue;
                std::snprintf(current_uid, sizeof current_uid, "%s", uid);
                have_uid = true;
                uid_printed = false;
                uid_selected =
                    !after_add && user_id_search_matches(ready, current_uid, key.unreadable ? nullptr : key.id);
                if (uid_selected) {
                    print_user_id_line(key, current_uid, ring);
                    uid_printed = true;
                }
                continue;
            }
            // A signature with its trust packet.
            if (!have_uid) continue;
            bool selected = uid_selected;
            if (after_add) selected = (trust & SIG_CHECKED) == 0 && !unreadable && user_lookup(signer) != nullptr;
            if (!selected) continue;
            if (!uid_printed) {
                print_user_id_line(key, current_uid, ring);
                uid_printed = true;
            }
            char signer_name[USER_ID_BUFFER] = "";
            std::uint32_t when = 0;
            std::uint8_t klass = sig_class;
            int check = unreadable ? status : SIG_MALFORMED;
            if (!unreadable && !key.unreadable && !indexed) {
                signers = index_signers(reader);
                indexed = true;
                // A check of every certification has them worked out ahead.
                if (!after_add && (search == nullptr || search[0] == '\0')) {
                    ahead.emplace(signers, reader);
                    if (!ahead->open(keyring)) ahead.reset();
                }
            }
            if (!unreadable && !key.unreadable)
                check = check_one(signers, reader, keyring, key.position, key.length, current_uid, position,
                                  signer_name, &when, &klass, ahead ? ahead->at(position) : nullptr);
            print_result(check, unreadable, klass, signer, when, signer_name);

            std::uint8_t updated;
            if (check == 0)
                updated = static_cast<std::uint8_t>(trust | SIG_CHECKED);
            else if (check == SIG_SIGNER_UNKNOWN)
                // Not checked: the signature is looked at again once its
                // signer's key is on the keyring.
                updated = static_cast<std::uint8_t>(trust & ~(SIG_CHECKED | SIG_TRUST_MASK));
            else
                updated = static_cast<std::uint8_t>((trust & ~(SIG_CHECKED | SIG_TRUST_MASK)) | OWNER_UNTRUSTED);
            if (updated != trust && patcher.patch(trust_at, updated) != 0) {
                std::fprintf(message_stream, translate("\n\aCan't update key ring file '%s'\n"), keyring);
                result = -1;
                break;
            }
            if (check != 0 && check != SIG_SIGNER_UNKNOWN && check != -3) bad.push_back({position, ring.tell()});
        }
        if (paged) (void)end_paged_output();
    }
    select_precision(saved_precision);
    reader.close();
    ring.close();
    if (patcher.close() != 0 && result == 0) {
        std::fprintf(message_stream, translate("\n\aCan't update key ring file '%s'\n"), keyring);
        result = -1;
    }
    if (result != 0) return result;
    std::fputc('\n', message_stream);
    if (bad.empty()) return 0;

    const char* copy = copy_without(keyring, bad);
    if (copy == nullptr) return -1;
    if (!settings.BATCHMODE) {
        std::fputs(translate("Remove bad signatures (Y/n)? "), message_stream);
        std::fflush(message_stream);
        if (!ask_yes_no('y')) {
            rmtemp(copy);
            return 0;
        }
    }
    if (replace_with_backup(copy, keyring) != 0) {
        rmtemp(copy);
        return -1;
    }
    return 0;
}

}  // namespace vek
