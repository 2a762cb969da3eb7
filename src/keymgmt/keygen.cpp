#include "keymgmt/keygen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/cfb.h"
#include "crypto/mpi.h"
#include "crypto/passphrase.h"
#include "crypto/random.h"
#include "crypto/rsakeygen.h"
#include "keymgmt/certify.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "packet/usage.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/ask.h"
#include "support/charset.h"
#include "support/copy.h"
#include "support/exit_status.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/names.h"
#include "support/rewritelock.h"
#include "support/tempfiles.h"
#include "support/timefmt.h"
#include "support/translate.h"

namespace vek {

namespace {

constexpr std::size_t SIZE_ANSWER_MAX = 5;  // digits of a typed or given size
constexpr unsigned PREFIX_RANDOM_BITS = 64;
constexpr unsigned SEED_RANDOM_BITS = 192;

// The six numbers of a key, each wiped when it goes out of scope.
struct key_numbers {
    secret_mpi n, e, d, p, q, u;
};

// Clears the units of `x` at and above `units`, so that the number reads the
// same at any precision.
void clear_above(mp_unit* x, int units) {
    std::memset(x + units, 0, static_cast<std::size_t>(MPI_MAX_UNITS - units) * sizeof(mp_unit));
}

// Writes `certificate` followed by the keyring `ring` into a new temporary
// file beside the keyring, then makes that the keyring (the old one kept as
// ".bak"); a keyring that does not exist yet becomes the certificate file
// itself, brought beside it first. Either way the keyring is put in place by
// a rename. The caller holds the keyring's lock. Returns 0 or -1; the
// certificate file is left to the caller.
int put_in_front(const char* certificate, const char* ring, bool secret) {
    if (!file_exists(ring)) return replace_with_backup(certificate, ring);
    set_temp_home(ring);
    const char* combined = tempfile(secret ? TEMP_WIPE : 0);
    if (combined == nullptr) return KEYGEN_FAILED;
    std::FILE* out = std::fopen(combined, "wb");
    std::FILE* cert = std::fopen(certificate, "rb");
    std::FILE* old = std::fopen(ring, "rb");
    bool ok = out != nullptr && cert != nullptr && old != nullptr && copy_stream(cert, out, COPY_TO_END) == 0 &&
              copy_stream(old, out, COPY_TO_END) == 0;
    if (cert != nullptr) std::fclose(cert);
    if (old != nullptr) std::fclose(old);
    if (out != nullptr) {
        if (report_write_error(out) != 0) ok = false;
        if (std::fclose(out) != 0) ok = false;
    }
    if (ok && replace_with_backup(combined, ring) == 0) return 0;
    rmtemp(combined);
    return KEYGEN_FAILED;
}

// Writes the key file into a new temporary file and puts it in front of
// `ring`. Returns 0 or -1.
// Certifies the user ID `uid` of the new key `key` in its public key file
// `keyfile` (an encryption-only key is certified by the user's SIGN key of
// the same name), so that the keyring gets the certification in the same
// rewrite as the key.
int self_certify(const char* keyfile, const char* uid, const key_numbers& key) {
    const int precision = precision_units;
    std::uint8_t id[KEYFRAGSIZE];
    key_id_of_modulus(key.n, id);
    std::uint8_t signer[KEYFRAGSIZE];
    std::memcpy(signer, id, sizeof signer);
    char name[USER_ID_BUFFER];
    std::snprintf(name, sizeof name, "%s", uid);
    if (char* mark = std::strstr(name, "ENCR")) {
        std::memcpy(mark, "SIGN", 4);
        char secring[SETTING_PATH_CAPACITY];
        std::snprintf(secring, sizeof secring, "%s", settings.SECRING);
        mpi n;
        if (keyring_find_key(FIND_QUIET | FIND_SECRET_RING, secring, sizeof secring, nullptr, nullptr, nullptr, nullptr,
                             name, n, nullptr) == 0)
            key_id_of_modulus(n, signer);
    }
    char ring[SETTING_PATH_CAPACITY];
    std::snprintf(ring, sizeof ring, "%s", keyfile);
    key_location where;
    int rc = keyring_find_key(FIND_QUIET, ring, sizeof ring, &where, id, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc == 0) rc = add_certification(ring, where.position, where.length, uid, signer, name, true);
    select_precision(precision);
    return rc;
}

int add_key_to_ring(const char* ring, cfb_context* cipher, std::uint32_t created, std::uint16_t validity,
                    const char* user_id, const key_numbers& key, bool secret) {
    if (ensure_home_directory() != 0) return KEYGEN_FAILED;
    // Without a TMP directory the key file is made beside the keyring.
    set_temp_home(ring);
    const char* made = tempfile(TEMP_IN_TMPDIR | (secret ? TEMP_WIPE : 0));
    if (made == nullptr) return KEYGEN_FAILED;
    // The slot's name may be reused once the file has been moved.
    char certificate[PATH_MAX];
    std::snprintf(certificate, sizeof certificate, "%s", made);
    int result = emit_key_file(certificate, cipher, created, validity, user_id, key.n, key.e,
                               secret ? key.d.data() : nullptr, key.p, key.q, key.u);
    // A self-certification that cannot be made (no key may sign it) leaves
    // the key uncertified, not ungenerated: its secret key is stored already.
    if (result == 0 && !secret && settings.AUTOSIGN) (void)self_certify(certificate, user_id, key);
    if (result == 0) result = put_in_front(certificate, ring, secret);
    rmtemp(certificate);
    return result;
}

// Takes the secret keyring back to what it was before add_key_to_ring put
// the new key in front of it, when the public keyring could not follow: a
// secret key without its public key would be left behind. The keyring that
// existed comes back from its ".bak" file by a rename (which needs no room
// on a full disk); one that did not exist is removed.
void undo_secret_ring(const char* ring, bool existed) {
    if (!existed) {
        (void)std::remove(ring);
        return;
    }
    char backup[PATH_MAX];
    if (std::snprintf(backup, sizeof backup, "%s", ring) >= static_cast<int>(sizeof backup) ||
        replace_extension(backup, sizeof backup, ".bak") != 0 || std::strcmp(backup, ring) == 0)
        return;
    if (std::rename(backup, ring) == 0) (void)sync_directory_of(ring);
}

void show_numbers(const key_numbers& key) {
    std::uint8_t id[KEYFRAGSIZE];
    key_id_of_modulus(key.n, id);
    std::fprintf(message_stream, translate("Key ID %s\n"), key_id_text(id));
    mpi_print(" modulus n = ", key.n);
    mpi_print("exponent e = ", key.e);
    std::fputs(translate("Display secret components (y/N)?"), message_stream);
    if (ask_yes_no('n')) {
        mpi_print("exponent d = ", key.d);
        mpi_print("   prime p = ", key.p);
        mpi_print("   prime q = ", key.q);
        mpi_print(" inverse u = ", key.u);
    }
}

// The new key can be stored: the program's directory exists (made when it
// is the default one) and new files can be made beside both keyrings.
// Returns 0, or -1 after naming the keyring and the reason.
int check_keyrings_writable() {
    if (ensure_home_directory() != 0) {
        std::fprintf(message_stream, translate("\n\aKey ring '%s' can't be written: %s\n"), settings.SECRING,
                     std::strerror(errno));
        return KEYGEN_FAILED;
    }
    for (const char* ring : {settings.SECRING, settings.PUBRING}) {
        if (check_directory_of_writable(ring) != 0) {
            std::fprintf(message_stream, translate("\n\aKey ring '%s' can't be written: %s\n"), ring,
                         std::strerror(errno));
            return KEYGEN_FAILED;
        }
    }
    return 0;
}

std::uint32_t operand_number(const char* text) { return static_cast<std::uint32_t>(std::strtoll(text, nullptr, 10)); }

}  // namespace

int keygen_modulus_bits(const char* text) {
    long bits = 0;
    for (const char* c = text; *c >= '0' && *c <= '9'; ++c) {
        bits = bits * 10 + (*c - '0');
        if (bits > 99999) bits = 99999;  // far above the limit; keeps the sum in range
    }
    if (bits == 0) return 0;
    if (bits == 1) return 1024;
    if (bits == 2) return 1535;
    if (bits == 3) return 2048;
    if (bits < KEYGEN_SMALLEST_MODULUS) return KEYGEN_SMALLEST_MODULUS;
    if (bits > KEYGEN_LARGEST_MODULUS) return KEYGEN_LARGEST_MODULUS;
    return static_cast<int>(bits);
}

int keygen_dialogue(const char* size_text, const char* exponent_text, std::uint32_t p_value, std::uint32_t q_value,
                    std::uint32_t p_mask, std::uint32_t q_mask, const char* user_id) {
    // Nothing is asked for a key that could not be stored.
    if (check_keyrings_writable() != 0) return KEYGEN_FAILED;
    char answer[SIZE_ANSWER_MAX + 1] = "";
    if (size_text == nullptr || size_text[0] == '\0') {
        std::fputc('\n', message_stream);
        std::fputs(translate("Pick your RSA key size:\n"
                             "    1)  1024 bits- User grade, fast but less secure\n"
                             "    2)  1535 bits- Regional CA grade, medium speed, good security\n"
                             "    3)  2048 bits- Root CA grade, slow, high security\n"
                             "Choose 1, 2, or 3, or enter desired number of bits (384...8192): "),
                   message_stream);
        std::fflush(message_stream);
        (void)read_line(answer, SIZE_ANSWER_MAX, true);
        size_text = answer;
    }
    const int bits = keygen_modulus_bits(size_text);
    if (bits == 0) return KEYGEN_FAILED;
    int exponent_bits = 0;
    for (const char* c = exponent_text != nullptr ? exponent_text : ""; *c >= '0' && *c <= '9'; ++c)
        exponent_bits = exponent_bits * 10 + (*c - '0');

    std::fputc('\n', message_stream);
    std::fprintf(message_stream, translate("Generating an RSA key with a %d-bit modulus.\n"), bits);

    char uid[USER_ID_BUFFER] = "";
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    for (bool asked = false;; asked = true) {
        if (user_id != nullptr) {
            std::snprintf(uid, sizeof uid, "%s", user_id);
            std::fprintf(message_stream, translate("Generating RSA key-pair with UserID \"%s\".\n"), uid);
        } else {
            if (!asked)
                std::fputs(translate("\nYou need a user ID for your public key.  The desired form for this\n"
                                     "user ID is your name, followed by your E-mail address enclosed in\n"
                                     "<angle brackets>, if you have an E-mail address.\n"
                                     "Form: Real Name (comment) <email> (options)\n"
                                     "  Optional options: ENCR, SIGN, EXPIRE:yyyy-mm-dd\n"
                                     "Enter a user ID for your public key: \n"),
                           message_stream);
            else
                std::fputs(translate("Enter a user ID for your public key: \n"), message_stream);
            std::fflush(message_stream);
            if (read_line(uid, USER_ID_MAX, true) == 0) return KEYGEN_FAILED;
        }
        for (char& c : uid) c = static_cast<char>(to_external(static_cast<unsigned char>(c)));

        created = current_timestamp();
        validity = 0;
        const bool garbled = check_expiry_option(uid) == EXPIRY_GARBLED;
        const int usage = garbled ? USAGE_BOTH : check_key_usage(uid, nullptr, &created, &validity);
        if (usage == USAGE_EXPIRED) {
            // A well-formed date that has passed: a typed user ID may be mended.
            std::fputs(translate("\aWith that EXPIRE date the key would be expired at once.\n"), message_stream);
            if (user_id != nullptr) return KEYGEN_FAILED;
            continue;
        }
        if (garbled || usage < 0) {
            std::fputs(translate("The user ID typed in has garbled options!\n"), message_stream);
            return KEYGEN_FAILED;
        }
        break;
    }

    std::fputs(translate("\nYou need a pass phrase to protect your RSA secret key.\n"
                         "Your pass phrase can be any sentence or phrase and may have many\n"
                         "words, spaces, punctuation, or any other printable characters.\n"),
               message_stream);
    cfb_context cipher;
    bool protect = false;
    {
        std::uint8_t key[PASSPHRASE_KEY_SIZE];
        bool input_ended = false;
        protect = ask_passphrase(key, PASSPHRASE_TWICE, &input_ended) == 1;
        if (input_ended) {
            // Nobody chose to leave the key unprotected.
            wipe(key, sizeof key);
            std::fputs(translate("\n\aNo pass phrase could be read (end of input).\n"), message_stream);
            return KEYGEN_FAILED;
        }
        if (protect) {
            // Later steps of this run find the new key's phrase without asking.
            (void)passphrase_add_known(key);
            cfb_start(cipher, key);
            request_random_bits_later(PREFIX_RANDOM_BITS);
        } else {
            std::fputs(translate("\nEmpty pass phrase: the secret key will be stored unprotected.\n"), message_stream);
        }
        wipe(key, sizeof key);
    }
    const bool no_seed_file = seed_file_read(nullptr) != 0;
    if (no_seed_file) request_random_bits_later(SEED_RANDOM_BITS);

    std::fputs(translate("\nNote that key generation is a lengthy process.\n"), message_stream);
    std::fflush(message_stream);
    key_numbers key;
    if (generate_rsa_key(key.n, key.e, key.d, key.p, key.q, key.u, bits, exponent_bits, p_value, p_mask, q_value,
                         q_mask) != 0) {
        std::fputs(translate("\n\aKeygen failed!\n"), message_stream);
        if (protect) cfb_end(cipher);
        return KEYGEN_FAILED;
    }
    const int units = (bits + 32) / 32;
    for (mp_unit* x : {key.n.data(), key.e.data(), key.d.data(), key.p.data(), key.q.data(), key.u.data()})
        clear_above(x, units);
    select_precision(units);

    std::fputc('\n', message_stream);
    if (settings.diagnostics) show_numbers(key);
    std::fputc('\a', message_stream);
    std::fflush(message_stream);

    // Both keyrings stay locked from the first read to the last rename, so
    // that a run beside this one neither loses this key nor has its own lost.
    rewrite_lock secret_lock, public_lock;
    bool failed = ensure_home_directory() != 0 ||
                  lock_pair_for_rewrite(secret_lock, settings.SECRING, public_lock, settings.PUBRING) != 0;
    const bool secret_ring_existed = !failed && file_exists(settings.SECRING);
    failed = failed ||
             add_key_to_ring(settings.SECRING, protect ? &cipher : nullptr, created, validity, uid, key, true) != 0;
    if (failed) std::fputs(translate("\n\aUnable to update secret key ring.\n"), message_stream);
    mpi_set_small(key.d, 0);
    mpi_set_small(key.p, 0);
    mpi_set_small(key.q, 0);
    mpi_set_small(key.u, 0);
    if (protect) cfb_end(cipher);

    if (!failed && add_key_to_ring(settings.PUBRING, nullptr, created, validity, uid, key, false) != 0) {
        std::fputs(translate("\n\aUnable to update public key ring.\n"), message_stream);
        undo_secret_ring(settings.SECRING, secret_ring_existed);
        failed = true;
    }
    unlock_after_rewrite(public_lock);
    unlock_after_rewrite(secret_lock);
    mpi_set_small(key.n, 0);
    mpi_set_small(key.e, 0);
    if (failed) return KEYGEN_FAILED;

    std::fputs(translate("\aKey generation completed.\n"), message_stream);
    if (no_seed_file) {
        consume_random_bits(SEED_RANDOM_BITS);
        seed_generator_from_pool(nullptr);
    }
    return 0;
}

int key_command_generate(const char* const* operands, int count) {
    if (settings.filter_io || settings.BATCHMODE) {
        settings.pending_exit_code = EXIT_INVALID_ARGUMENTS;
        return EXIT_INVALID_ARGUMENTS;
    }
    char size_text[SIZE_ANSWER_MAX + 1] = "";
    char exponent_text[SIZE_ANSWER_MAX + 1] = "";
    if (count > 0) std::snprintf(size_text, sizeof size_text, "%s", operands[0]);
    if (count > 1) std::snprintf(exponent_text, sizeof exponent_text, "%s", operands[1]);
    std::uint32_t p_value = 1, q_value = 1, p_mask = 1, q_mask = 1;
    if (count > 2) {
        p_value = operand_number(operands[2]);
        p_mask = q_mask = 0xFFFFFFFFu;
        if (count > 3) q_value = operand_number(operands[3]);
        if (count > 4) p_mask = operand_number(operands[4]);
        if (count > 5) q_mask = operand_number(operands[5]);
    }
    const char* user_id = settings.user_given && settings.MYNAME[0] != '\0' ? settings.MYNAME : nullptr;
    if (keygen_dialogue(size_text, exponent_text, p_value, q_value, p_mask, q_mask, user_id) != 0) {
        std::fputs(translate("\aKeygen error. "), message_stream);
        settings.pending_exit_code = EXIT_KEYGEN_ERROR;
        return KEYGEN_FAILED;
    }
    return 0;
}

}  // namespace vek
