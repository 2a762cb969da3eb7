/*
 * Turns the trust bits of signatures into the validity of a user ID, and puts trust values into
 * words for listings, descriptions and the owner-trust question. compute_trust_weights loads one
 * shared table from the settings; signature_weight, validity_of_weight and compute_validity read
 * it, so it must run again after either setting changes. The short names sit in a second table
 * that is filled at first use, while the sentences are translated at each call.
 */
#include "trust/trustbyte.h"

#include <cstdio>
#include <cstring>

#include "support/globals.h"
#include "support/line.h"
#include "support/printable.h"
#include "support/translate.h"

namespace vek {

// The initial values are what compute_trust_weights gives for M = 2 and K = 1, so the weights are
// usable before its first call.
int trust_weights[TRUST_WEIGHT_COUNT] = {0, 0, 0, 0, 0, 1, 2, 2, 1, 2};

namespace {

constexpr std::size_t TRUST_NAME_MAX = 15;
constexpr std::size_t TRUST_ANSWER_MAX = 7;

// The English names, as translate() is given them.
const char* owner_english(int value) {
    switch (value) {
        case 0:
            return "undefined";
        case 1:
            return "unknown";
        case 2:
            return "untrusted";
        case 3:
            return "<3>";
        case 4:
            return "<4>";
        case 5:
            return "marginal";
        case 6:
            return "complete";
        default:
            return "ultimate";
    }
}
const char* validity_english(int value) {
    switch (value) {
        case 0:
            return "undefined";
        case 1:
            return "untrusted";
        case 2:
            return "marginal";
        default:
            return "complete";
    }
}

// The translated names, fetched once per run: a translation lives only
// until the next one, so each is copied.
struct name_table {
    bool ready = false;
    char owner[8][TRUST_NAME_MAX + 1];
    char validity[4][TRUST_NAME_MAX + 1];
};
name_table names;

// Only the first call writes the table; later ones return at once. Code that reads names side by
// side must therefore have fetched one beforehand, as list_trust does when it measures its
// columns.
void prepare_names() {
    if (names.ready) return;
    for (int i = 0; i < 8; ++i) std::snprintf(names.owner[i], sizeof names.owner[i], "%s", translate(owner_english(i)));
    for (int i = 0; i < 4; ++i)
        std::snprintf(names.validity[i], sizeof names.validity[i], "%s", translate(validity_english(i)));
    names.ready = true;
}

}  // namespace

void compute_trust_weights() {
    // With M at least K, a complete signature (weight M) counts no less than a marginal one
    // (weight K).
    if (settings.MARGINALS_NEEDED < settings.COMPLETES_NEEDED) settings.MARGINALS_NEEDED = settings.COMPLETES_NEEDED;
    const int m = settings.MARGINALS_NEEDED;
    const int k = settings.COMPLETES_NEEDED;
    for (int i = 0; i <= 4; ++i) trust_weights[i] = 0;
    // The crossed weights let both kinds mix in one integer sum: K complete signatures at M each,
    // or M marginal ones at K each, reach M*K. With M = 3 and K = 2 a marginal counts 2, a
    // complete 3, and the thresholds are 3 and 6.
    trust_weights[OWNER_MARGINAL] = k;
    trust_weights[OWNER_COMPLETE] = m;
    trust_weights[OWNER_ULTIMATE] = m * k;
    trust_weights[MARGINAL_THRESHOLD] = m * k / 2;
    trust_weights[COMPLETE_THRESHOLD] = m * k;
}

// The mask drops the flag bits, so 0xC7 looks up entry 7, and it keeps the index off the
// thresholds stored at 8 and 9.
int signature_weight(std::uint8_t sig_trust) { return trust_weights[sig_trust & SIG_TRUST_MASK]; }

std::uint8_t validity_of_weight(long sum) {
    // Zero is tested first because the marginal threshold can itself be 0: M = K = 1 gives 1 / 2 =
    // 0, and an empty sum would otherwise come out as marginal.
    if (sum == 0) return VALIDITY_UNDEFINED;
    // With thresholds 3 and 6, one marginal signature (2) gives untrusted, two (4) marginal, three
    // (6) complete.
    if (sum < trust_weights[MARGINAL_THRESHOLD]) return VALIDITY_UNTRUSTED;
    if (sum < trust_weights[COMPLETE_THRESHOLD]) return VALIDITY_MARGINAL;
    return VALIDITY_COMPLETE;
}

std::uint8_t compute_validity(std::uint8_t user_id_trust, const std::uint8_t* sig_trust, std::size_t count,
                              std::uint8_t key_trust) {
    std::uint8_t validity = VALIDITY_COMPLETE;
    // An axiomatic key skips the sum, so its user IDs are complete even without signatures; on
    // other keys a count of 0 gives undefined.
    if ((key_trust & TRUST_AXIOMATIC) == 0) {
        long sum = 0;
        for (std::size_t i = 0; i < count; ++i) sum += signature_weight(sig_trust[i]);
        validity = validity_of_weight(sum);
    }
    return static_cast<std::uint8_t>((user_id_trust & ~KEY_VALIDITY_MASK) | validity);
}

const char* owner_trust_name(int owner_trust) {
    prepare_names();
    return names.owner[owner_trust & OWNER_TRUST_MASK];
}

const char* validity_name(int validity) {
    prepare_names();
    return names.validity[validity & KEY_VALIDITY_MASK];
}

const char* owner_trust_sentence(int owner_trust) {
    switch (owner_trust & OWNER_TRUST_MASK) {
        case OWNER_UNTRUSTED:
            return translate("This user is untrusted to certify other keys.\n");
        case OWNER_MARGINAL:
            return translate("This user is generally trusted to certify other keys.\n");
        case OWNER_COMPLETE:
            return translate("This user is completely trusted to certify other keys.\n");
        case OWNER_ULTIMATE:
            return translate("This axiomatic key is ultimately trusted to certify other keys.\n");
        // Values 0, 1, 3 and 4 end here, so a caller must test for nullptr before printing.
        default:
            return nullptr;
    }
}

const char* validity_sentence(int validity) {
    switch (validity & KEY_VALIDITY_MASK) {
        case VALIDITY_MARGINAL:
            return translate("This key/userID association is marginally certified.\n");
        case VALIDITY_COMPLETE:
            return translate("This key/userID association is fully certified.\n");
        default:
            return translate("This key/userID association is not certified.\n");
    }
}

const char* signature_trust_sentence(int sig_trust) {
    switch (sig_trust & SIG_TRUST_MASK) {
        case 0:
        case 1:
            return translate("  Questionable certification from:\n  ");
        case OWNER_UNTRUSTED:
            return translate("  Untrusted certification from:\n  ");
        case OWNER_MARGINAL:
            return translate("  Generally trusted certification from:\n  ");
        case OWNER_COMPLETE:
            return translate("  Completely trusted certification from:\n  ");
        case OWNER_ULTIMATE:
            return translate("  Axiomatically trusted certification from:\n  ");
        default:
            return nullptr;
    }
}

int owner_trust_question(const char* user_id, std::uint8_t key_trust, bool checking, int* pending) {
    if (settings.filter_io || settings.BATCHMODE || checking) {
        if (pending != nullptr) ++*pending;
        return 0;
    }
    char shown[256];
    // make_printable changes its buffer in place, hence the copy; a user ID beyond 255 bytes is
    // shown cut.
    std::snprintf(shown, sizeof shown, "%s", user_id != nullptr ? user_id : "");
    make_printable(shown);
    std::fputs(translate("\nMake a determination in your own mind whether this key actually\nbelongs to the person "
                         "whom you think it belongs to, based on available\nevidence.  If you think it does, then "
                         "based on your estimate of\nthat person's integrity and competence in key management, "
                         "answer\nthe following question:\n"),
               message_stream);
    std::fprintf(message_stream,
                 translate("\nWould you trust \"%s\"\nto act as an introducer and certify other people's public keys "
                           "to you?\n(1=I don't know. 2=No. 3=Usually. 4=Yes, always.) ? "),
                 shown);
    std::fflush(message_stream);
    char answer[TRUST_ANSWER_MAX + 1] = "";
    (void)read_line(answer, TRUST_ANSWER_MAX, true);
    // Only the first character decides, so "35" counts as 3. An empty answer takes the default,
    // which returns the owner trust without the key's flag bits.
    switch (answer[0]) {
        case '1':
            return OWNER_UNKNOWN;
        case '2':
            return OWNER_UNTRUSTED;
        case '3':
            return OWNER_MARGINAL;
        case '4':
            return OWNER_COMPLETE;
        default:
            return key_trust & OWNER_TRUST_MASK;
    }
}

}  // namespace vek
