// The secret-exponent powers under memcheck: the exponents and the low
// units of the primes and of u are marked undefined, so that valgrind
// reports every conditional branch, conditional move and memory address
// that depends on them. Run by scripts/ct_check.sh; a clean run shows that
// the power, its table reads and the recombination depend on the sizes
// only. (Valgrind runs neither AVX-512 nor, on some versions, ADX; the
// paths it cannot run are skipped.)
#include <openssl/bn.h>
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/mpi.h"

namespace {

using vek::mp_unit;
using vek::mpi;

void from_bn(mp_unit* r, const BIGNUM* x) {
    std::vector<unsigned char> le(sizeof(mpi));
    BN_bn2lebinpad(x, le.data(), static_cast<int>(le.size()));
    std::memset(r, 0, sizeof(mpi));
    for (std::size_t i = 0; i < le.size(); ++i) r[i / 4] |= static_cast<mp_unit>(le[i]) << (8 * (i % 4));
}

// Everything of a secret number but its top used unit, whose place gives
// the size.
void mark_secret(mp_unit* a, bool keep_top) {
    int top = vek::mpi_used_units(a) - 1;
    const int units = keep_top ? top : vek::precision_units;
    if (units > 0) VALGRIND_MAKE_MEM_UNDEFINED(a, sizeof(mp_unit) * static_cast<std::size_t>(units));
}

}  // namespace

int main() {
    BN_CTX* ctx = BN_CTX_new();
    int status = 0;
    for (int bits : {1024, 2048}) {
        BIGNUM *p = BN_new(), *q = BN_new(), *e = BN_new(), *d = BN_new(), *t = BN_new();
        BIGNUM *pm1 = BN_new(), *qm1 = BN_new(), *phi = BN_new();
        BN_set_word(e, 17);
        do {
            BN_generate_prime_ex(p, bits / 2, 0, nullptr, nullptr, nullptr);
            BN_generate_prime_ex(q, bits / 2, 0, nullptr, nullptr, nullptr);
            if (BN_cmp(p, q) > 0) BN_swap(p, q);
            BN_sub(pm1, p, BN_value_one());
            BN_sub(qm1, q, BN_value_one());
            BN_mul(phi, pm1, qm1, ctx);
            BN_gcd(t, e, phi, ctx);
        } while (!BN_is_one(t) || BN_cmp(p, q) == 0);
        BN_mod_inverse(d, e, phi, ctx);
        vek::select_precision((bits + 32) / 32);
        mpi mp, mq, mdp, mdq, mu, x, r, n, want, md;
        from_bn(mp, p);
        from_bn(mq, q);
        BN_mod(t, d, pm1, ctx);
        from_bn(mdp, t);
        BN_mod(t, d, qm1, ctx);
        from_bn(mdq, t);
        BN_mod_inverse(t, p, q, ctx);
        from_bn(mu, t);
        BN_mul(t, p, q, ctx);
        from_bn(n, t);
        from_bn(md, d);
        BN_rshift1(t, t);  // a block below n
        BN_sub_word(t, 12345);
        from_bn(x, t);
        if (vek::mpi_modpow(want, x, md, n) != 0) return 2;
        for (int path : {vek::MPI_PATH_PORTABLE, vek::MPI_PATH_ADX}) {
            if (vek::mpi_select_path(path) != 0) {
                std::printf("rsa-%d, path %d: not available here, skipped\n", bits, path);
                continue;
            }
            mpi sp, sq, sdp, sdq, su;
            std::memcpy(sp, mp, sizeof sp);
            std::memcpy(sq, mq, sizeof sq);
            std::memcpy(sdp, mdp, sizeof sdp);
            std::memcpy(sdq, mdq, sizeof sdq);
            std::memcpy(su, mu, sizeof su);
            mark_secret(sp, true);
            mark_secret(sq, true);
            mark_secret(sdp, false);
            mark_secret(sdq, false);
            mark_secret(su, false);
            const int rc = vek::mpi_modpow_crt(r, x, sp, sq, sdp, sdq, su);
            VALGRIND_MAKE_MEM_DEFINED(r, sizeof r);
            const bool same = rc == 0 && vek::mpi_cmp(r, want) == 0;
            std::printf("rsa-%d, path %d: %s\n", bits, path, same ? "result right" : "RESULT WRONG");
            if (!same) status = 1;
        }
        for (BIGNUM* b : {p, q, e, d, t, pm1, qm1, phi}) BN_free(b);
    }
    BN_CTX_free(ctx);
    return status;
}
