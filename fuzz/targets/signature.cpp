// The signature packet reader on arbitrary input: the packet read as a
// message signature and as a key signature, its integer read at the
// precision of a real key, and the block opened with that key.
#include <cstdint>

#include "crypto/rsa.h"
#include "fuzz_env.h"
#include "packet/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vek::mp_unit n[vek::MPI_MAX_UNITS], e[vek::MPI_MAX_UNITS];
    static const bool loaded = (fuzzenv::load_public_key(FUZZ_FIXTURES "/alice/pubring.vek", n, e), true);
    (void)loaded;
    fuzzenv::reset();
    const std::string file = fuzzenv::input_file(data, size, "sig");
    static vek::signature_fields sig;
    for (bool message : {true, false}) {
        std::FILE* f = std::fopen(file.c_str(), "rb");
        if (f == nullptr) std::abort();
        // A file may hold several packets, as a detached signature file or a
        // keyring does.
        for (int i = 0; i < 64; ++i) {
            sig = vek::signature_fields{};
            if (vek::read_signature_packet(f, sig, message) != 0) break;
            if (sig.packet_length > sizeof sig.packet || sig.integer_offset > sig.packet_length) std::abort();
            if (std::ftell(f) > static_cast<long>(size)) std::abort();
            vek::select_precision(vek::MPI_MAX_UNITS);
            fuzzenv::load_public_key(FUZZ_FIXTURES "/alice/pubring.vek", n, e);
            static vek::mp_unit value[vek::MPI_MAX_UNITS];
            if (vek::read_signature_integer(sig, value) != 0) continue;
            static std::uint8_t block[vek::RSA_MAX_BLOCK_BYTES];
            (void)vek::recover_signed_block(value, e, n, block);
        }
        std::fclose(f);
    }
    fuzzenv::clean({file});
    return 0;
}
