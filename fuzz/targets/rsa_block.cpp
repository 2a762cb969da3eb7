// rsa_check_block on blocks the input chooses: with the public exponent 1
// the recovered block is the input itself (below the modulus), so every
// layout the reader may meet is reachable; the first input byte picks the
// exponent (1, 3 or the key's own) and the output capacity.
#include <cstdint>
#include <cstring>

#include "crypto/rsa.h"
#include "fuzz_env.h"
#include "packet/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vek::mp_unit n[vek::MPI_MAX_UNITS], e[vek::MPI_MAX_UNITS];
    static const bool loaded = (fuzzenv::load_public_key(FUZZ_FIXTURES "/alice/pubring.vek", n, e), true);
    (void)loaded;
    if (size < 1) return 0;
    fuzzenv::reset();
    const std::uint8_t pick = data[0];
    ++data;
    --size;
    static vek::mp_unit exponent[vek::MPI_MAX_UNITS];
    std::memset(exponent, 0, sizeof exponent);
    switch (pick % 3) {
        case 0:
            exponent[0] = 1;
            break;
        case 1:
            exponent[0] = 3;
            break;
        default:
            std::memcpy(exponent, e, sizeof exponent);
            break;
    }
    const int units = vek::precision_units;
    const std::size_t k = static_cast<std::size_t>((vek::mpi_bits(n) + 7) / 8);
    if (size > k) size = k;
    // The input as a wire-form integer: a bit count, then the bytes.
    std::uint8_t wire[2 + vek::RSA_MAX_BLOCK_BYTES];
    const unsigned bits = static_cast<unsigned>(size * 8);
    wire[0] = static_cast<std::uint8_t>(bits >> 8);
    wire[1] = static_cast<std::uint8_t>(bits);
    if (size > 0) std::memcpy(wire + 2, data, size);
    static vek::mp_unit sig[vek::MPI_MAX_UNITS];
    std::memset(sig, 0, sizeof sig);
    if (vek::mpi_from_wire(sig, wire, 2 + size) < 0) return 0;
    static std::uint8_t out[vek::RSA_MAX_BLOCK_BYTES];
    const std::size_t capacities[] = {16, 17, 64, sizeof out};
    const std::size_t capacity = capacities[(pick >> 2) % 4];
    const int rc = vek::rsa_check_block(out, capacity, sig, exponent, n);
    if (rc >= 0 && static_cast<std::size_t>(rc) > capacity) std::abort();
    if (vek::precision_units != units) vek::select_precision(units);
    return 0;
}
