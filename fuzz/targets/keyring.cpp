// The keyring reader over a whole file: every packet read with every field
// asked for (and again for its key ID alone, which must agree), secret
// parts opened with a known pass phrase, the compromise test at each key,
// and a quiet search by user ID and by key ID.
#include <climits>
#include <cstdint>
#include <cstring>

#include "crypto/cfb.h"
#include "crypto/passphrase.h"
#include "fuzz_env.h"
#include "packet/keyring.h"
#include "packet/keys.h"

// Two readers walk the same file: f goes through it packet by packet, while by_id is moved to each
// key for the second, narrower reading. A broken promise ends in abort(), while an ordinary parse
// error does not.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzenv::reset();
    const std::string ring = fuzzenv::input_file(data, size, "ring.vek");

    static vek::mp_unit n[vek::MPI_MAX_UNITS], e[vek::MPI_MAX_UNITS], d[vek::MPI_MAX_UNITS], p[vek::MPI_MAX_UNITS],
        q[vek::MPI_MAX_UNITS], u[vek::MPI_MAX_UNITS];
    std::uint8_t first_id[vek::KEYFRAGSIZE] = {};
    bool have_id = false;
    vek::keyring_reader f, by_id;
    // by_id has a position of its own, so its seeks leave f where it stands.
    if (!f.open(ring.c_str()) || !by_id.open(ring.c_str())) std::abort();
    const char phrase[] = "alice pass";
    std::uint8_t key[vek::IDEA_KEY_SIZE];
    // sizeof counts the terminating NUL, so one is taken off: 11 - 1 = 10 characters are hashed.
    vek::passphrase_to_key(reinterpret_cast<const std::uint8_t*>(phrase), sizeof phrase - 1, key);
    for (int packets = 0; packets < 10000; ++packets) {
        int ctb = 0;
        std::uint32_t created = 0;
        std::uint16_t validity = 0;
        char user_id[vek::USER_ID_BUFFER];
        std::uint8_t signer[vek::KEYFRAGSIZE], trust = 0, sig_class = 0;
        const long at = f.tell();
        vek::cfb_context cipher;
        // The cipher starts afresh from the same key for every packet, so no state carries over
        // from the packet before. It is ended ahead of the break below, so every start has its
        // end.
        vek::cfb_start(cipher, key);
        const vek::keyring_fields out{.ctb = &ctb,
                                      .created = &created,
                                      .validity = &validity,
                                      .user_id = user_id,
                                      .n = n,
                                      .e = e,
                                      .d = d,
                                      .p = p,
                                      .q = q,
                                      .u = u,
                                      .signer_key_id = signer,
                                      .trust = &trust,
                                      .sig_class = &sig_class};
        const int rc = vek::parse_keyring_packet(f, &cipher, out);
        vek::cfb_end(cipher);
        // These three results end the walk. Any other nonzero result skips the key checks and goes
        // on to the next packet, up to the limit of 10000.
        if (rc == vek::KEYRING_EOF || rc == vek::KEYRING_NOT_PACKET || rc == vek::KEYRING_BAD_LENGTH) break;
        // A packet read whole lies within the file.
        if (rc == 0 && f.tell() > static_cast<long>(size)) std::abort();
        // rc is tested first, since ctb and n are relied on only after a successful read.
        if (rc == 0 && vek::is_key_certificate(ctb)) {
            std::uint8_t id[vek::KEYFRAGSIZE];
            vek::key_id_of_modulus(n, id);
            if (!have_id) {
                std::memcpy(first_id, id, sizeof id);
                have_id = true;
            }
            // The key ID from the wire form is the key ID of the integer.
            std::uint8_t wire_id[vek::KEYFRAGSIZE];
            int bits = 0;
            // Starting from the same offset, only the key ID and the modulus length are asked for,
            // without a cipher. The packet has just been read whole, so a failure here is as wrong
            // as a different ID.
            if (by_id.seek(at) != 0 ||
                vek::parse_keyring_packet(by_id, nullptr, {.key_id = wire_id, .modulus_bits = &bits}) != 0 ||
                std::memcmp(id, wire_id, sizeof id) != 0 || bits != vek::mpi_bits(n))
                std::abort();
            // The compromise test is given f itself, placed at the start of the key packet. The
            // offset after the packet is kept and restored, so the walk goes on from there
            // wherever the test left f.
            const long next = f.tell();
            if (f.seek(at) != 0) std::abort();
            (void)vek::key_has_compromise_cert(f);
            if (f.seek(next) != 0) std::abort();
        }
        std::uint8_t t = 0;
        (void)vek::trust_after_packet(f, &t);
    }
    f.close();

    char path[PATH_MAX];
    char user_id[vek::USER_ID_BUFFER];
    std::snprintf(path, sizeof path, "%s", ring.c_str());
    std::snprintf(user_id, sizeof user_id, "%s", "fixture");
    vek::key_location where;
    (void)vek::keyring_find_key(vek::FIND_QUIET | vek::FIND_INCLUDE_DISABLED, path, sizeof path, &where, nullptr,
                                nullptr, nullptr, user_id, n, e);
    if (have_id) {
        // The search takes path as a buffer with its size, so the name is written again rather
        // than relying on what the first search left there. This time the first key's ID is
        // passed, and disabled keys are not asked for.
        std::snprintf(path, sizeof path, "%s", ring.c_str());
        (void)vek::keyring_find_key(vek::FIND_QUIET, path, sizeof path, &where, first_id, nullptr, nullptr, user_id, n,
                                    e);
    }
    fuzzenv::clean({ring});
    return 0;
}
