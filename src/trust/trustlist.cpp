/*
 * Prints a keyring's trust as a table: a line for each user ID, followed by lines for the
 * signatures on it. list_trust measures the columns, builds the signer lookup table and hands a
 * trust_lines object to list_in_spans, which can have spans of the file listed side by side.
 * trust_lines::list walks one span packet by packet, carrying the key's ID, marker and owner trust
 * from the key packet to the line of its first user ID. A helper that meets a packet it cannot
 * read cleanly gives its span back.
 */
#include "trust/trustlist.h"

#include <cstdio>
#include <cstring>
#include <stdio_ext.h>

#include "crypto/mpi.h"
#include "packet/framing.h"
#include "packet/keys.h"
#include "packet/ringspans.h"
#include "support/globals.h"
#include "support/listline.h"
#include "support/printable.h"
#include "support/translate.h"
#include "trust/trustbyte.h"
#include "trust/userlookup.h"

namespace vek {

namespace {

int longest(const char* (*name)(int), int count) {
    int width = 0;
    for (int i = 0; i < count; ++i) {
        // The translated names are measured, so the columns fit the language in use.
        const int w = static_cast<int>(std::strlen(name(i)));
        if (w > width) width = w;
    }
    return width;
}

// `text` then spaces up to `width` columns, as "%-*s" prints it.
void put_left(line_buffer& line, const char* text, int width) {
    const std::size_t length = std::strlen(text);
    line_put(line, text, length);
    // Text wider than the column is put whole; the test also keeps the unsigned subtraction from
    // wrapping.
    if (static_cast<int>(length) < width) line_spaces(line, static_cast<std::size_t>(width) - length);
}

// The lines of the keys of a keyring, span by span (list_in_spans).
class trust_lines final : public span_listing {
  public:
    trust_lines(int owner_width, int validity_width, bool from_table)
        : w1_(owner_width), w2_(validity_width), from_table_(from_table) {}

    // Translated before helpers list: they only read it.
    void translate_texts() { (void)kept_text(unknown_signer_, UNKNOWN_SIGNER); }

    span_end list(keyring_reader& ring, long until, std::FILE* out, bool helper) override;

  private:
    static constexpr const char* UNKNOWN_SIGNER = "(KeyID: %s)\n";
    int w1_;
    int w2_;
    bool from_table_;  // names from the table alone (side by side)
    kept_translation unknown_signer_;
};

// The state of the walk is held in locals, so one object can serve several spans at once. The
// result is landed with the offset reached, ended with a status, or given_back.
span_end trust_lines::list(keyring_reader& ring, long until, std::FILE* out, bool helper) {
    const span_end given_back{span_end::given_back};
    const auto over = [](int status) { return span_end{span_end::ended, 0, status}; };
    line_buffer line;
    line.out = out;
    int ctb = EOF;
    char uid[USER_ID_BUFFER];
    std::uint8_t signer[KEYFRAGSIZE];
    std::uint8_t id[KEYFRAGSIZE] = {};
    std::uint8_t key_id[KEYFRAGSIZE] = {};
    char marker = ' ';
    int owner = 0;
    int user_ids = 0;
    bool in_key = false;
    signer_names signers(from_table_);
    if (helper) signers.gather(ring, until);
    for (;;) {
        if (span_ends_here(ring, until)) return {span_end::landed, ring.tell()};
        // Taken before the packet is read, because the signer's name is looked up by where the
        // signature starts.
        const long position = ring.tell();
        const int status = parse_keyring_packet(
            ring, nullptr, {.ctb = &ctb, .user_id = uid, .signer_key_id = signer, .key_id = key_id});
        // A helper leaves every packet that does not read cleanly to the
        // walk that shows what it shows.
        if (helper && status != 0 && (status != KEYRING_EOF || ring.failed())) return given_back;
        if (status == KEYRING_EOF) return over(0);
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return over(status);
        if (status < 0) {
            // The key's ID was not read, so in_key is cleared; otherwise its user IDs and
            // signatures would be listed under the key before it.
            if (is_key_certificate(ctb)) in_key = false;
            continue;
        }
        const bool public_key = ctb == CTB_PUBLIC_KEY_BYTE;
        if (!public_key && ctb != CTB_USER_ID_BYTE && !is_signature_ctb(ctb)) {
            if (ctb == CTB_SECRET_KEY_BYTE) in_key = false;
            continue;
        }
        // Tested before the trust byte is read, so a stray user ID outside a key is skipped and
        // does not end the walk for lack of a trust packet.
        if (!public_key && !in_key) continue;
        std::uint8_t trust = 0;
        const int t = trust_after_packet(ring, &trust);
        if (t != 0 && !is_signature_ctb(ctb)) return helper ? given_back : over(KEYRING_NOT_TRUST);
        if (public_key) {
            std::memcpy(id, key_id, KEYFRAGSIZE);
            marker = (trust & TRUST_AXIOMATIC) != 0 ? '*' : ' ';
            owner = trust & OWNER_TRUST_MASK;
            user_ids = 0;
            in_key = true;
        } else if (is_signature_ctb(ctb)) {
            // A signature ahead of the first user ID gets no line of its own. It can still change
            // the marker, even from '*', because the key's line is not put out until that user ID
            // arrives.
            if (user_ids == 0) {
                marker = '#';
                continue;
            }
            if (t != 0) continue;
            line_char(line, (trust & SIG_ON_CHAIN) != 0 ? 'c' : ' ');
            line_spaces(line, 10);
            put_left(line, owner_trust_name(trust & SIG_TRUST_MASK), w1_);
            // Signer names start one column right of the first user ID. With both widths 9, the
            // prefix is 1 + 10 + 9 + 12 = 32 columns here, against 2 + 8 + 1 + 9 + 1 + 9 + 1 = 31
            // there.
            line_spaces(line, static_cast<std::size_t>(1 + w2_ + 2));
            if (const char* name = signers.name(position, signer)) {
                line_put_printable(line, name, USER_ID_BUFFER - 1);
                line_char(line, '\n');
            } else {
                char digits[KEY_ID_TEXT_SIZE];
                put_key_id_digits(digits, signer);
                // The digits go through a "%s" format, so they need a terminator here; the key
                // line below writes them straight into the line without one.
                digits[KEY_ID_TEXT_SIZE - 1] = '\0';
                line_put_format(line, kept_text(unknown_signer_, UNKNOWN_SIGNER).text, digits);
            }
            line_flush(line);
        } else {
            if (user_ids++ == 0) {
                line_char(line, marker);
                line_char(line, ' ');
                put_key_id_digits(line_extend(line, KEY_ID_TEXT_SIZE - 1), id);
                line_char(line, ' ');
                put_left(line, owner_trust_name(owner), w1_);
                line_char(line, ' ');
            } else {
                line_spaces(line, static_cast<std::size_t>(2 + 8 + 1 + w1_ + 1));
            }
            put_left(line, validity_name(trust & KEY_VALIDITY_MASK), w2_);
            line_char(line, ' ');
            // Further user IDs are indented by one column, level with the signer names.
            if (user_ids > 1) line_char(line, ' ');
            const std::size_t length = make_printable(uid);
            line_put(line, uid, length);
            line_char(line, '\n');
            line_flush(line);
        }
    }
}

}  // namespace

int list_trust(const char* keyring) {
    keyring_reader ring;
    if (!ring.open(keyring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
        return -1;
    }
    const int saved_precision = precision_units;
    // Measuring also fills the name table, so helpers listing side by side later only read it.
    const int w1 = longest(owner_trust_name, 8);
    const int w2 = longest(validity_name, 4);
    // Added before the table is built, so that signers whose keys are in this keyring can be
    // named.
    keyring_list_add(keyring);
    (void)user_lookup_build();
    std::fputs(translate("  KeyID    Trust     Validity  User ID\n"), message_stream);
    std::FILE* out = message_stream;
    // Several calls a line: the stream's lock is taken once, not per call.
    const int locking = __fsetlocking(out, FSETLOCKING_BYCALLER);
    // Side by side the signers' names come from the table, made now.
    const bool side_by_side = worth_spans(ring) && user_lookup_ready();
    trust_lines lines(w1, w2, side_by_side);
    if (side_by_side) lines.translate_texts();
    long tally = 0;
    const int result = list_in_spans(ring, out, lines, side_by_side, &tally);
    // Internal locking is put back only if it was in force before, so a caller that had chosen its
    // own locking keeps it.
    if (locking == FSETLOCKING_INTERNAL) (void)__fsetlocking(out, FSETLOCKING_INTERNAL);
    user_lookup_close();
    ring.close();
    select_precision(saved_precision);
    return result;
}

}  // namespace vek
