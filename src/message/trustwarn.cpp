#include "message/trustwarn.h"

#include <cstdio>

#include "keymgmt/keyview.h"
#include "message/trustwhy.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "support/ask.h"
#include "support/globals.h"
#include "support/printable.h"
#include "support/rewritelock.h"
#include "support/statusfd.h"
#include "support/translate.h"

namespace vek {

namespace {

// The trust byte that follows the user ID packet at `position` (`length`
// bytes long); false when there is none.
bool read_user_id_trust(keyring_reader& ring, long position, long length, long* trust_at, std::uint8_t* byte) {
    *trust_at = position + length;
    return ring.seek(*trust_at) == 0 && trust_after_packet(ring, byte) == 0;
}

// Sets the approval bit of the user ID's trust byte in the keyring, so that
// the question is not asked again. The keyring is locked against runs that
// rewrite it, and the trust packet found afresh under the lock; when the
// lock cannot be had the approval is simply not remembered.
void remember_approval(const char* public_keyring, long key_position, const char* user_id) {
    rewrite_lock lock;
    if (lock_for_rewrite(lock, public_keyring) != 0) return;
    long uid_at = 0;
    long uid_length = 0;
    if (find_user_id_in_key(public_keyring, key_position, user_id, true, &uid_at, &uid_length) != 0) return;
    keyring_reader ring;
    if (!ring.open(public_keyring)) return;
    long trust_at = 0;
    std::uint8_t trust = 0;
    if (!read_user_id_trust(ring, uid_at, uid_length, &trust_at, &trust)) return;
    ring.close();
    trust_patcher patcher;
    if (!patcher.open(public_keyring)) return;
    if (patcher.patch(trust_at, static_cast<std::uint8_t>(trust | USER_ID_APPROVED)) == 0) (void)patcher.close();
}

}  // namespace

int trust_warnings(const char* public_keyring, long key_position, const char* user_id, bool checking_signature) {
    // A keyring that cannot be read tells nothing good of the key: it is
    // then warned about as one of unknown legitimacy.
    keyring_reader ring;
    const bool readable = ring.open(public_keyring);
    bool revoked = false;
    if (readable && ring.seek(key_position) == 0) revoked = key_has_compromise_cert(ring) == 1;
    if (revoked) {
        std::fputs("\n", message_stream);
        (void)describe_key(ring, key_position, DESCRIBE_ONE_LINE);
        ring.close();
        std::fputs(translate("\a\nWARNING:  This key has been revoked by its owner,\npossibly because the secret key "
                             "was compromised.\n"),
                   message_stream);
        if (checking_signature) {
            std::fputs(translate("This could mean that this signature is a forgery.\n"), message_stream);
            return TRUST_REVOKED_SIGNER;
        }
        std::fputs(translate("You cannot use this revoked key.\n"), message_stream);
        return TRUST_REFUSED;
    }

    long uid_at = 0;
    long uid_length = 0;
    long trust_at = 0;
    std::uint8_t trust = 0;
    const bool have_trust =
        readable && find_user_id_in_key(public_keyring, key_position, user_id, true, &uid_at, &uid_length) == 0 &&
        read_user_id_trust(ring, uid_at, uid_length, &trust_at, &trust);
    ring.close();

    const int legitimacy = have_trust ? trust & USER_ID_LEGITIMACY_MASK : 0;
    status_note_legitimacy(legitimacy);
    if (legitimacy == USER_ID_LEGITIMACY_COMPLETE) return TRUST_GO_AHEAD;
    char shown[USER_ID_BUFFER];
    printable_copy(shown, sizeof shown, user_id);
    if (legitimacy == 0)
        std::fprintf(message_stream,
                     translate("\a\nWARNING:  Because this public key is not certified with a trusted\nsignature, it "
                               "is not known with high confidence that this public key\nactually belongs to: "
                               "\"%s\".\n"),
                     shown);
    else if (legitimacy == 1)
        std::fprintf(message_stream,
                     translate("\a\nWARNING:  This public key is not trusted to actually belong to:\n\"%s\".\n"),
                     shown);
    else
        std::fprintf(message_stream,
                     translate("\a\nWARNING:  Because this public key is not certified with enough trusted\n"
                               "signatures, it is not known with high confidence that this public key\nactually "
                               "belongs to: \"%s\".\n"),
                     shown);
    explain_legitimacy(public_keyring, key_position, user_id);
    const bool approved = have_trust && (trust & USER_ID_APPROVED) != 0;
    if (approved) std::fputs(translate("But you previously approved using this public key anyway.\n"), message_stream);
    if (approved || settings.filter_io || settings.BATCHMODE || checking_signature) return TRUST_GO_AHEAD;

    std::fputs(translate("\nAre you sure you want to use this public key (y/N)? "), message_stream);
    std::fflush(message_stream);
    if (!ask_yes_no('n')) return TRUST_REFUSED;
    if (have_trust) remember_approval(public_keyring, key_position, user_id);
    return TRUST_GO_AHEAD;
}

}  // namespace vek
