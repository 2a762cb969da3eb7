#include "keymgmt/keylist.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdio_ext.h>

#include "keymgmt/keyview.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "packet/ringspans.h"
#include "packet/usage.h"
#include "support/globals.h"
#include "support/listline.h"
#include "support/pager.h"
#include "support/printable.h"
#include "support/timefmt.h"
#include "support/translate.h"
#include "trust/userlookup.h"

namespace vek {

namespace {

constexpr std::uint32_t SECONDS_PER_DAY = 86400;

// Where the user ID column starts on the lines after a key's first.
constexpr char USER_ID_INDENT[] = "                              ";

char identification_mark(int status, std::uint8_t sig_class) {
    if (status != 0) return '?';
    switch (sig_class) {
        case 0x11:
            return '-';
        case 0x12:
            return '+';
        case 0x13:
            return '*';
        default:
            return ' ';
    }
}

// What the walk knows of the key it is in.
struct listed_key {
    bool present = false;
    bool secret = false;
    int ctb = 0;
    int status = 0;  // the certificate's read result
    bool revoked = false;
    bool disabled = false;
    bool trust_read = false;        // the packet after the certificate was looked at
    bool past_certificate = false;  // a packet other than the key's trust came after it
    bool shown = false;             // a matching user ID was listed
    int bits = 0;
    long position = 0;  // of the certificate
    std::uint8_t id[KEYFRAGSIZE] = {};
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
};

// The fixed texts of the listing, each translated once.
enum class listed_text {
    pub,
    sec,
    revoked,
    expire,
    no_expire,
    encrypt_only,
    sign_only,
    sig,
    rev,
    unknown_signer,
    fingerprint,
    count,
};
constexpr std::size_t LISTED_TEXTS = static_cast<std::size_t>(listed_text::count);

// What one listing keeps from line to line: the line being built, the
// fixed texts translated once, and the date of the last key.
struct listing {
    line_buffer line;
    kept_translation kept[LISTED_TEXTS];
    // Keys of one ring are often made on the same day.
    std::uint32_t date_day = NO_DAY;
    char date[DATE_TEXT_SIZE] = "";
    static constexpr std::uint32_t NO_DAY = 0xFFFFFFFFu;
};

const kept_translation& text_of(listing& l, listed_text t) {
    kept_translation& k = l.kept[static_cast<std::size_t>(t)];
    switch (t) {
        case listed_text::pub:
            return kept_text(k, "pub");
        case listed_text::sec:
            return kept_text(k, "sec");
        case listed_text::revoked:
            return kept_text(k, "*** KEY REVOKED ***\n");
        case listed_text::expire:
            return kept_text(k, "           Expire: %s%s");
        case listed_text::no_expire:
            return kept_text(k, "                    no expire ");
        case listed_text::encrypt_only:
            return kept_text(k, "ENCRyption only\n");
        case listed_text::sign_only:
            return kept_text(k, "SIGNature only\n");
        case listed_text::sig:
            return kept_text(k, "sig");
        case listed_text::rev:
            return kept_text(k, "rev");
        case listed_text::unknown_signer:
            return kept_text(k, "(Unknown signator, can't be checked)\n");
        default:
            return kept_text(k, "Key fingerprint =");
    }
}

// Every text translated now: helper threads then only read them.
void translate_texts(listing& l) {
    for (std::size_t t = 0; t < LISTED_TEXTS; ++t) (void)text_of(l, static_cast<listed_text>(t));
}

void put_text(listing& l, listed_text t) {
    const kept_translation& k = text_of(l, t);
    line_put(l.line, k.text, k.length);
}

void put_usage_text(listing& l, int usage) {
    if (usage == USAGE_ENCRYPT_ONLY)
        put_text(l, listed_text::encrypt_only);
    else if (usage == USAGE_SIGN_ONLY)
        put_text(l, listed_text::sign_only);
    else
        line_char(l.line, '\n');
}

// The date_string of `timestamp`, from the last one when the day is the same.
const char* created_date(listing& l, std::uint32_t timestamp) {
    const std::uint32_t day = timestamp / SECONDS_PER_DAY;
    if (timestamp == 0 || day != l.date_day) {
        date_string(timestamp, l.date);
        l.date_day = timestamp == 0 ? listing::NO_DAY : day;
    }
    return l.date;
}

// The key's line (and its expiry line), written with the user ID `uid`
// (made printable already, `uid_length` bytes).
void print_key_line(listing& l, const listed_key& key, const char* uid, std::size_t uid_length) {
    std::uint16_t days = key.validity;
    std::uint32_t created = key.created;
    const int usage = check_key_usage_of(uid, uid_length, nullptr, &created, &days);
    line_buffer& line = l.line;
    if (key.ctb == CTB_PUBLIC_KEY_BYTE)
        put_text(l, listed_text::pub);
    else if (key.ctb == CTB_SECRET_KEY_BYTE)
        put_text(l, listed_text::sec);
    else
        line_put(line, "???", 3);
    const char* marker = key.status != 0                ? "? "
                         : key.disabled                 ? "- "
                         : usage == USAGE_NOT_YET_VALID ? "< "
                         : usage == USAGE_EXPIRED       ? "> "
                                                        : "  ";
    // "%s%4d/%s %s " laid out by hand, in the line itself: this is the line
    // of every key.
    constexpr std::size_t FIELDS = 2 + 4 + 1 + 8 + 1 + (DATE_TEXT_SIZE - 1) + 1;
    const char* created_text = created_date(l, key.created);
    char* fields = line_extend(line, FIELDS);
    fields[0] = marker[0];
    fields[1] = marker[1];
    std::memset(fields + 2, ' ', 4);
    for (int v = key.bits % 10000, i = 5; i >= 2; --i, v /= 10) {
        fields[i] = static_cast<char>('0' + v % 10);
        if (v < 10) break;
    }
    fields[6] = '/';
    put_key_id_digits(fields + 7, key.id);
    fields[15] = ' ';
    std::memcpy(fields + 16, created_text, DATE_TEXT_SIZE - 1);
    fields[FIELDS - 1] = ' ';
    if (key.revoked) {
        put_text(l, listed_text::revoked);
        line_put(line, USER_ID_INDENT, sizeof USER_ID_INDENT - 1);
    }
    line_put(line, uid, uid_length);
    line_char(line, '\n');
    if (days != 0) {
        char date[DATE_TEXT_SIZE];
        date_string(key.created + static_cast<std::uint32_t>(days) * SECONDS_PER_DAY, date);
        line_put_format(line, text_of(l, listed_text::expire).text, date, " ");
        put_usage_text(l, usage);
    } else if (usage == USAGE_ENCRYPT_ONLY || usage == USAGE_SIGN_ONLY) {
        put_text(l, listed_text::no_expire);
        put_usage_text(l, usage);
    }
    line_flush(line);
}

// A further matching user ID of the key, under the first.
void print_user_id_line(listing& l, const char* uid, std::size_t uid_length) {
    line_put(l.line, USER_ID_INDENT, sizeof USER_ID_INDENT - 1);
    line_put(l.line, uid, uid_length);
    line_char(l.line, '\n');
    line_flush(l.line);
}

// A certification's line, its signer named `found` (none when unknown or
// unreadable).
void print_signature_line(listing& l, int status, std::uint8_t sig_class, const std::uint8_t* signer,
                          const char* found) {
    const bool known = found != nullptr;
    if (!known && !settings.UNKNOWN_CERTS) return;
    line_buffer& line = l.line;
    if (status == 0 && sig_class == 0x30)
        put_text(l, listed_text::rev);
    else
        put_text(l, listed_text::sig);
    // "%c      %s             " laid out by hand, in the line itself.
    char* fields = line_extend(line, 1 + 6 + 8 + 13);
    fields[0] = identification_mark(status, sig_class);
    std::memset(fields + 1, ' ', 6);
    put_key_id_digits(fields + 7, signer);
    std::memset(fields + 15, ' ', 13);
    if (known) {
        line_put_printable(line, found, USER_ID_BUFFER - 1);
        line_char(line, '\n');
    } else {
        put_text(l, listed_text::unknown_signer);
    }
    line_flush(line);
}

// The fingerprint line of the key whose certificate is at `position`: its
// integers are read only for a key that is listed. The walk's offset and
// the working precision are kept. False when the integers could not be read
// (no line).
bool print_key_fingerprint(keyring_reader& f, long position, listing& l) {
    const long here = f.tell();
    const int saved_precision = precision_units;
    mpi n, e;
    const bool read = f.seek(position) == 0 && parse_keyring_packet(f, nullptr, {.n = n, .e = e}) == 0;
    if (read) {
        std::uint8_t fingerprint[16];
        key_fingerprint(n, e, fingerprint);
        const kept_translation& label = text_of(l, listed_text::fingerprint);
        put_fingerprint_line(l.line, label.text, label.length, fingerprint, true);
        line_flush(l.line);
    }
    select_precision(saved_precision);
    (void)f.seek(here);
    return read;
}

}  // namespace

bool listed_signer_name(const char* ring, const unsigned char* signer, char* name) {
    const int saved = precision_units;
    char path[SETTING_PATH_CAPACITY];
    bool found = false;
    for (const char* candidate : {ring, static_cast<const char*>(settings.PUBRING)}) {
        if (candidate == nullptr || candidate[0] == '\0') continue;
        std::snprintf(path, sizeof path, "%s", candidate);
        name[0] = '\0';
        if (keyring_find_key(FIND_QUIET, path, sizeof path, nullptr, signer, nullptr, nullptr, name, nullptr,
                             nullptr) == 0 &&
            name[0] != '\0') {
            found = true;
            break;
        }
    }
    select_precision(saved);
    if (found) make_printable(name);
    return found;
}

namespace {

// The lines of the keys that match a search, span by span (list_in_spans).
class key_lines final : public span_listing {
  public:
    key_lines(const listing& texts, const char* search, const char* ring, bool signatures, bool fingerprints,
              bool from_table)
        : texts_(texts), ring_(ring), signatures_(signatures), fingerprints_(fingerprints), from_table_(from_table) {
        prepare_user_id_search(ready_, search);
    }

    span_end list(keyring_reader& f, long until, std::FILE* out, bool helper) override;

  private:
    const listing& texts_;
    user_id_search ready_;
    const char* ring_;
    bool signatures_;
    bool fingerprints_;
    bool from_table_;  // signers named from the table alone (side by side)
};

span_end key_lines::list(keyring_reader& f, long until, std::FILE* out, bool helper) {
    int ctb = EOF;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    char uid[USER_ID_BUFFER];
    std::uint8_t signer[KEYFRAGSIZE] = {};
    std::uint8_t trust = 0;
    std::uint8_t sig_class = 0;
    std::uint8_t key_id[KEYFRAGSIZE] = {};
    int bits = 0;
    const keyring_fields fields{.ctb = &ctb,
                                .created = &created,
                                .validity = &validity,
                                .user_id = uid,
                                .signer_key_id = signer,
                                .trust = &trust,
                                .sig_class = &sig_class,
                                .key_id = key_id,
                                .modulus_bits = &bits};
    listed_key key;
    bool matching = false;  // the last user ID matched
    listing shown = texts_;
    shown.line.out = out;
    signer_names signers(from_table_);
    if (helper && signatures_) signers.gather(f, until);
    span_end end{span_end::ended};
    const span_end given_back{span_end::given_back};
    for (;;) {
        if (span_ends_here(f, until)) {
            end.how = span_end::landed;
            end.at = f.tell();
            return end;
        }
        // Past a key's first user ID (or before any key) its trust packets
        // and the signatures not listed are passed over unread.
        if ((!key.present || (key.past_certificate && !(signatures_ && matching))) &&
            keyring_pass_over(f, &key.trust_read) > 0)
            continue;
        const long position = f.tell();
        const int status = parse_keyring_packet(f, nullptr, fields);
        // A helper leaves every packet that does not read cleanly to the
        // walk that shows what it shows.
        if (helper && status != 0 && (status != KEYRING_EOF || f.failed())) return given_back;
        if (status == KEYRING_EOF) return end;
        if (status < KEYRING_EOF && status != KEYRING_MALFORMED && status != KEYRING_UNSUPPORTED) {
            std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), ring_);
            end.status = status;
            return end;
        }
        if (status != 0) {
            std::memset(signer, 0, sizeof signer);
            created = 0;
        }
        if (is_key_certificate(ctb)) {
            key = listed_key{};
            key.present = true;
            key.ctb = ctb;
            key.secret = ctb == CTB_SECRET_KEY_BYTE;
            key.status = status;
            key.created = created;
            key.validity = validity;
            key.position = position;
            // An unreadable key counts as key ID 0 for searches too.
            if (status == 0) {
                key.bits = bits;
                std::memcpy(key.id, key_id, KEYFRAGSIZE);
            }
            matching = false;
            // The trust packet after the certificate, when it is one, at once.
            if (trust_after_packet(f, &trust) == 0) {
                if ((trust & TRUST_DISABLED_BIT) != 0) key.disabled = true;
                key.trust_read = true;
            }
            continue;
        }
        if (!key.present) continue;
        if (ctb == CTB_TRUST_BYTE) {
            if (!key.trust_read && !key.past_certificate && status == 0 && (trust & TRUST_DISABLED_BIT) != 0)
                key.disabled = true;
            key.trust_read = true;
            continue;
        }
        if (ctb == CTB_USER_ID_BYTE) {
            key.past_certificate = true;
            matching = status == 0 && user_id_search_matches(ready_, uid, key.id);
            if (!matching) continue;
            const std::size_t uid_length = make_printable(uid);
            if (!key.shown) {
                key.shown = true;
                ++end.tally;
                print_key_line(shown, key, uid, uid_length);
                if (fingerprints_ && key.status == 0 && !print_key_fingerprint(f, key.position, shown) && helper)
                    return given_back;
            } else {
                print_user_id_line(shown, uid, uid_length);
            }
            continue;
        }
        if (is_signature_ctb(ctb)) {
            if (!key.past_certificate) {
                // Only the owner's compromise certificate stands before the
                // first user ID.
                if (status == 0 && sig_class == KEY_COMPROMISE_CLASS) key.revoked = true;
                key.past_certificate = true;
                continue;
            }
            if (signatures_ && matching) {
                const char* found = status == 0 ? signers.name(position, signer) : nullptr;
                print_signature_line(shown, status, sig_class, signer, found);
            }
            continue;
        }
        // Comments print nothing.
    }
}

}  // namespace

int list_matching_keys(keyring_reader& f, std::FILE* out, const char* search, const char* ring, bool signatures,
                       bool fingerprints, int* count) {
    listing texts;
    // Side by side the signers are named from the table, made now: only
    // for a listing of every key, which names the signers of them all (a
    // search may name none, and the table is then never made).
    const bool every_key = search == nullptr || search[0] == '\0';
    const bool side_by_side = worth_spans(f) && (!signatures || (every_key && user_lookup_ready()));
    if (side_by_side) translate_texts(texts);
    key_lines lines(texts, search, ring, signatures, fingerprints, side_by_side);
    long listed = 0;
    const int result = list_in_spans(f, out, lines, side_by_side, &listed);
    *count += static_cast<int>(listed);
    return result;
}

int list_keyring(const char* search, const char* ring, bool signatures, bool fingerprints) {
    keyring_reader f;
    if (!f.open(ring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), ring);
        return -1;
    }
    if (signatures) {
        keyring_list_add(ring);
        keyring_list_add(nullptr);
        // Listing every key, the signers are looked up in file order.
        if (search == nullptr || search[0] == '\0')
            (void)user_lookup_build_in_file_order();
        else
            (void)user_lookup_build();
    }
    std::FILE* saved = message_stream;
    message_stream = stdout;
    // With -m the listing is caught and shown through the pager.
    const bool paged = settings.display_only && begin_paged_output() == 0;
    std::FILE* out = message_stream;
    // One line per key: the stream's lock is taken once, not per call.
    const int locking = __fsetlocking(out, FSETLOCKING_BYCALLER);
    const bool searching = search != nullptr && search[0] != '\0';
    if (!settings.quiet) {
        std::fprintf(out, translate("\nKey ring: '%s'"), ring);
        if (searching) {
            char shown[USER_ID_BUFFER];
            std::fprintf(out, translate(", looking for user ID \"%s\"."), printable_copy(shown, sizeof shown, search));
        }
    }
    std::fputc('\n', out);
    std::fputs(translate("Type Bits/KeyID    Date       User ID\n"), out);
    int count = 0;
    const int result = list_matching_keys(f, out, search, ring, signatures, fingerprints, &count);
    f.close();
    if (signatures) user_lookup_close();
    if (count == 1)
        std::fputs(translate("1 matching key found.\n"), out);
    else
        std::fprintf(out, translate("%d matching keys found.\n"), count);
    std::fflush(out);
    if (locking == FSETLOCKING_INTERNAL) (void)__fsetlocking(out, FSETLOCKING_INTERNAL);
    if (paged) (void)end_paged_output();
    message_stream = saved;
    if (result < 0) return result;
    if (!searching) return 0;
    return count == 0 ? LIST_NO_MATCH : count == 1 ? LIST_ONE_MATCH : LIST_SEVERAL_MATCHES;
}

}  // namespace vek
