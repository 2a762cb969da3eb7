// The trust bytes of a public keyring and the rule that turns signatures
// into validity.
//
// Each trust packet (0xB0 0x01 byte) holds one byte whose layout depends on
// the packet it follows:
//   after a key certificate:  bits 0-2 owner trust (0 undefined, 1 unknown,
//     2 untrusted, 5 marginal, 6 complete, 7 ultimate), 0x20 disabled,
//     0x80 axiomatic (one of the user's own keys; owner trust is then 7);
//   after a user ID:          bits 0-1 validity (0 undefined, 1 untrusted,
//     2 marginal, 3 complete);
//   after a signature:        bits 0-2 the signer's owner trust as the last
//     maintenance pass found it (2 after a failed check, 0 when the signer
//     was not reached), 0x40 checked and good, 0x80 the signer was reached
//     from an ultimately trusted key.
// Bits that a layout does not use are carried through every update as read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek {

// Key trust byte.
inline constexpr std::uint8_t OWNER_TRUST_MASK = 0x07;
inline constexpr std::uint8_t TRUST_DISABLED = 0x20;
inline constexpr std::uint8_t TRUST_AXIOMATIC = 0x80;
inline constexpr std::uint8_t OWNER_UNDEFINED = 0;
inline constexpr std::uint8_t OWNER_UNKNOWN = 1;
inline constexpr std::uint8_t OWNER_UNTRUSTED = 2;
inline constexpr std::uint8_t OWNER_MARGINAL = 5;
inline constexpr std::uint8_t OWNER_COMPLETE = 6;
inline constexpr std::uint8_t OWNER_ULTIMATE = 7;
// The whole byte the maintenance pass gives a key that its owner revoked.
inline constexpr std::uint8_t REVOKED_KEY_TRUST = OWNER_UNTRUSTED;

// User ID trust byte.
inline constexpr std::uint8_t KEY_VALIDITY_MASK = 0x03;
inline constexpr std::uint8_t VALIDITY_UNDEFINED = 0;
inline constexpr std::uint8_t VALIDITY_UNTRUSTED = 1;
inline constexpr std::uint8_t VALIDITY_MARGINAL = 2;
inline constexpr std::uint8_t VALIDITY_COMPLETE = 3;

// Signature trust byte.
inline constexpr std::uint8_t SIG_TRUST_MASK = 0x07;
inline constexpr std::uint8_t SIG_CHECKED = 0x40;
inline constexpr std::uint8_t SIG_ON_CHAIN = 0x80;
// The byte a new certification by the user's own key is written with.
inline constexpr std::uint8_t OWN_CERTIFICATION_TRUST = SIG_ON_CHAIN | SIG_CHECKED | OWNER_ULTIMATE;

// Limits of CERT_DEPTH.
inline constexpr int MAX_CERT_DEPTH = 8;

// Indices of trust_weights beyond the weights of the trust values 0..7.
inline constexpr int MARGINAL_THRESHOLD = 8;
inline constexpr int COMPLETE_THRESHOLD = 9;
inline constexpr int TRUST_WEIGHT_COUNT = 10;

// Weights of signature trust values 0..7 and the two validity thresholds,
// as the last compute_trust_weights left them.
extern int trust_weights[TRUST_WEIGHT_COUNT];

// Fills trust_weights from the settings, with M = MARGINALS_NEEDED and K =
// COMPLETES_NEEDED: 0 for trust 0..4, K for 5, M for 6, M*K for 7, M*K/2
// (marginal threshold) and M*K (complete threshold). MARGINALS_NEEDED is
// first raised to COMPLETES_NEEDED when smaller, in the settings.
void compute_trust_weights();

// The weight of one signature trust byte (its bits 0-2).
[[nodiscard]] int signature_weight(std::uint8_t sig_trust);

// The validity that a sum of signature weights gives: 0 for 0, 1 below the
// marginal threshold, 2 below the complete threshold, else 3.
[[nodiscard]] std::uint8_t validity_of_weight(long sum);

// The new trust byte of a user ID whose byte is `user_id_trust`, carrying
// the signatures whose trust bytes are `sig_trust[0..count)`, on a key with
// trust byte `key_trust`: bits 0-1 become 3 for an axiomatic key, else the
// validity of the sum of the weights; the other bits are kept.
[[nodiscard]] std::uint8_t compute_validity(std::uint8_t user_id_trust, const std::uint8_t* sig_trust,
                                            std::size_t count, std::uint8_t key_trust);

// Names of owner trust (0..7: "undefined", "unknown", "untrusted", "<3>",
// "<4>", "marginal", "complete", "ultimate") and of validity (0..3:
// "undefined", "untrusted", "marginal", "complete"), translated and cut to
// 15 characters. The value is masked to its field. Static texts.
[[nodiscard]] const char* owner_trust_name(int owner_trust);
[[nodiscard]] const char* validity_name(int validity);

// The sentences of a key description with trust details: for an owner
// trust, a validity and a signature trust (the signer's name follows the
// last). Translated, or nullptr where the value has no sentence.
[[nodiscard]] const char* owner_trust_sentence(int owner_trust);
[[nodiscard]] const char* validity_sentence(int validity);
[[nodiscard]] const char* signature_trust_sentence(int sig_trust);

// Asks how far the owner of the key whose first user ID is `user_id` is
// trusted to certify other keys, after the explanation ("Make a
// determination in your own mind..."), and reads a line of at most 7
// characters: "1" gives 1, "2" gives 2, "3" gives 5, "4" gives 6, anything
// else the key's present owner trust (bits 0-2 of `key_trust`). In filter
// mode, in BATCHMODE, or when `checking`, nothing is asked: `*pending` (when
// given) is counted up and 0 is returned.
[[nodiscard]] int owner_trust_question(const char* user_id, std::uint8_t key_trust, bool checking, int* pending);

}  // namespace vek
