// Modular exponentiation: ours against OpenSSL's BIGNUM in the same run.
//
// Baselines: BN_mod_exp (a BN_MONT_CTX built on every call) and
// BN_mod_exp_mont_consttime with a prepared BN_MONT_CTX, which is what RSA
// private operations use. The CRT case is a 2048-bit key: ours through
// mpi_modpow_crt, OpenSSL through two prepared constant-time powers and the
// same recombination, and through a whole raw RSA private operation. The
// probable-prime power (base 2) is timed against BN_mod_exp, which takes its
// one-word path for it.
#include "crypto/mpi.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using vek::mp_unit;
using vek::mpi;

// Times modular powers in three forms, each for vek and for OpenSSL: a general power, a power of 2
// with exponent m - 1, and an RSA private operation by the Chinese remainder theorem. Operands
// come from this one generator as vek numbers, and to_bn and from_bn carry values between the two
// libraries' forms. The fixed seed makes the sequence repeatable, but each benchmark draws its own
// operands from it, so the sides share sizes and not values. Only the RSA key is shared, through
// key_of. After the runs, main pairs the recorded times by name.
std::mt19937_64 gen{0x62656e63682d6d70ULL};

// A random value of exactly `bits` bits.
void random_mpi(mp_unit* r, int bits) {
    // The whole number is cleared and not just the units in use, since to_bn reads all
    // MPI_MAX_UNITS of them. The caller's array must be a full mpi.
    std::memset(r, 0, sizeof(mpi));
    for (int i = 0; i < (bits + 31) / 32; ++i) r[i] = static_cast<mp_unit>(gen());
    // Bits above the wanted length are masked off and the top one is forced on. For 1023 bits, 32
    // units are filled, top is 31 and b is 30, so the mask is 0x7FFFFFFF and bit 30 is set.
    const int top = (bits - 1) / 32, b = (bits - 1) % 32;
    r[top] &= b == 31 ? 0xFFFFFFFFu : (2u << b) - 1;
    r[top] |= 1u << b;
}

// Units are stored lowest first, so writing each one low byte first gives one little-endian
// number: 0x0A0B0C0D becomes 0D 0C 0B 0A. The caller owns the BIGNUM returned.
BIGNUM* to_bn(const mp_unit* a) {
    unsigned char le[vek::MPI_MAX_UNITS * 4];
    for (int i = 0; i < vek::MPI_MAX_UNITS; ++i)
        for (int k = 0; k < 4; ++k) le[i * 4 + k] = static_cast<unsigned char>(a[i] >> (8 * k));
    return BN_lebin2bn(le, sizeof le, nullptr);
}

// The inverse of to_bn. The value is padded with zeros to the full width, so the high units of r
// are set too; x has to fit in MPI_MAX_UNITS units.
void from_bn(mp_unit* r, const BIGNUM* x) {
    unsigned char le[vek::MPI_MAX_UNITS * 4];
    BN_bn2lebinpad(x, le, sizeof le);
    for (int i = 0; i < vek::MPI_MAX_UNITS; ++i) {
        mp_unit u = 0;
        for (int k = 3; k >= 0; --k) u = u << 8 | le[i * 4 + k];
        r[i] = u;
    }
}

struct power_operands {
    mpi m, base, e;
};

void make_operands(power_operands& o, int bits) {
    random_mpi(o.m, bits);
    o.m[0] |= 1;  // odd, as an RSA modulus or prime is
    // With its top bit set, m is at least 2^(bits-1), and a number of bits - 1 bits is below that.
    // The base is thus already reduced, without a division.
    random_mpi(o.base, bits - 1);
    random_mpi(o.e, bits - 1);
}

void ours_modpow(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    static power_operands o;
    make_operands(o, bits);
    // The precision stays in force after a benchmark ends, and ours_crt picks a smaller one.
    // Setting it here keeps the result independent of the order of the runs.
    vek::select_precision(vek::MPI_MAX_UNITS);
    mpi r;
    for (auto _ : state) {
        if (vek::mpi_modpow(r, o.base, o.e, o.m) != 0) state.SkipWithError("mpi_modpow failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

// The probable-prime test's power: base 2, exponent m - 1.
void make_fermat_operands(power_operands& o, int bits) {
    make_operands(o, bits);
    std::memset(o.base, 0, sizeof o.base);
    o.base[0] = 2;
    std::memcpy(o.e, o.m, sizeof o.e);
    // As the lowest bit of m is set, taking 1 from the lowest unit cannot borrow from the next
    // one.
    o.e[0] -= 1;  // m is odd
}

void ours_fermat(benchmark::State& state) {
    static power_operands o;
    make_fermat_operands(o, static_cast<int>(state.range(0)));
    vek::select_precision(vek::MPI_MAX_UNITS);
    mpi r;
    for (auto _ : state) {
        if (vek::mpi_modpow(r, o.base, o.e, o.m) != 0) state.SkipWithError("mpi_modpow failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void bn_fermat(benchmark::State& state) {
    static power_operands o;
    make_fermat_operands(o, static_cast<int>(state.range(0)));
    BIGNUM *m = to_bn(o.m), *base = to_bn(o.base), *e = to_bn(o.e), *r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    for (auto _ : state)
        if (!BN_mod_exp(r, base, e, m, ctx)) state.SkipWithError("BN_mod_exp failed");
    state.SetItemsProcessed(state.iterations());
    BN_CTX_free(ctx);
    BN_free(m);
    BN_free(base);
    BN_free(e);
    BN_free(r);
}

void bn_modpow(benchmark::State& state, bool prepared) {
    const int bits = static_cast<int>(state.range(0));
    static power_operands o;
    make_operands(o, bits);
    BIGNUM *m = to_bn(o.m), *base = to_bn(o.base), *e = to_bn(o.e), *r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    // The Montgomery context depends on the modulus alone, so it is built once before the loop and
    // its cost stays out of the prepared variant's time.
    BN_MONT_CTX_set(mont, m, ctx);
    for (auto _ : state) {
        const int ok = prepared ? BN_mod_exp_mont_consttime(r, base, e, m, ctx, mont) : BN_mod_exp(r, base, e, m, ctx);
        if (!ok) state.SkipWithError("BN_mod_exp failed");
    }
    state.SetItemsProcessed(state.iterations());
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
    BN_free(m);
    BN_free(base);
    BN_free(e);
    BN_free(r);
}

// A key of the public exponent 17 with p < q, made once per size.
struct crt_key {
    BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *u, *qinv;
    mpi mn, md, mp, mq, mdp, mdq, mu;
    bool made = false;
};

// Builds the key on the first request for a size and returns the same one afterwards, so that
// every CRT benchmark of that size works with the same primes. A std::map does not move its
// elements, so the references handed out stay valid when another size is added.
crt_key& key_of(int bits) {
    static std::map<int, crt_key> keys;
    crt_key& k = keys[bits];
    if (k.made) return k;
    BN_CTX* ctx = BN_CTX_new();
    k.n = BN_new(), k.e = BN_new(), k.d = BN_new(), k.p = BN_new(), k.q = BN_new();
    k.dp = BN_new(), k.dq = BN_new(), k.u = BN_new(), k.qinv = BN_new();
    BIGNUM *pm1 = BN_new(), *qm1 = BN_new(), *phi = BN_new(), *g = BN_new();
    BN_set_word(k.e, 17);
    // The exponent 17 has an inverse only if it shares no factor with phi. As 17 is prime, a pair
    // fails when 17 divides p - 1 or q - 1, as with p = 103, where p - 1 is 6 * 17. Equal primes
    // are drawn again too.
    do {
        BN_generate_prime_ex(k.p, bits / 2, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(k.q, bits / 2, 0, nullptr, nullptr, nullptr);
        // The order p < q has to be settled before anything is derived, because the exponents and
        // both inverses below depend on which prime is which.
        if (BN_cmp(k.p, k.q) > 0) BN_swap(k.p, k.q);
        BN_sub(pm1, k.p, BN_value_one());
        BN_sub(qm1, k.q, BN_value_one());
        BN_mul(phi, pm1, qm1, ctx);
        BN_gcd(g, k.e, phi, ctx);
    } while (!BN_is_one(g) || BN_cmp(k.p, k.q) == 0);
    BN_mul(k.n, k.p, k.q, ctx);
    BN_mod_inverse(k.d, k.e, phi, ctx);
    // A small case: p = 5 and q = 11 give phi = 40 and d = 33, since 17 * 33 = 561 = 14 * 40 + 1.
    // Then dp = 33 mod 4 = 1, dq = 33 mod 10 = 3, u = 9 because 5 * 9 = 45 = 4 * 11 + 1, and qinv
    // = 1.
    BN_mod(k.dp, k.d, pm1, ctx);
    BN_mod(k.dq, k.d, qm1, ctx);
    BN_mod_inverse(k.u, k.p, k.q, ctx);     // ours: p^-1 mod q
    BN_mod_inverse(k.qinv, k.q, k.p, ctx);  // OpenSSL's: q^-1 mod p
    from_bn(k.mn, k.n);
    from_bn(k.md, k.d);
    from_bn(k.mp, k.p);
    from_bn(k.mq, k.q);
    from_bn(k.mdp, k.dp);
    from_bn(k.mdq, k.dq);
    from_bn(k.mu, k.u);
    BN_free(pm1);
    BN_free(qm1);
    BN_free(phi);
    BN_free(g);
    BN_CTX_free(ctx);
    k.made = true;
    return k;
}

// state.range(0) is the key size, state.range(1) the arithmetic path.
void ours_crt(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    crt_key& k = key_of(bits);
    mpi x, r;
    random_mpi(x, bits - 1);
    // This gives one unit more than the modulus fills: 33 units for 1024 bits and 65 for 2048.
    vek::select_precision((bits + 32) / 32);
    // The path is remembered so that it can be selected again after the loop; otherwise the next
    // benchmark would run on this one's path.
    const int saved = vek::mpi_current_path();
    if (vek::mpi_select_path(static_cast<int>(state.range(1))) != 0) state.SkipWithError("path not available");
    for (auto _ : state) {
        if (vek::mpi_modpow_crt(r, x, k.mp, k.mq, k.mdp, k.mdq, k.mu) != 0)
            state.SkipWithError("mpi_modpow_crt failed");
        benchmark::DoNotOptimize(r);
    }
    (void)vek::mpi_select_path(saved);
    state.SetItemsProcessed(state.iterations());
}

// Two prepared constant-time powers and Garner's recombination, as RSA does
// it without blinding and without the check.
void bn_crt(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    crt_key& k = key_of(bits);
    mpi xm;
    random_mpi(xm, bits - 1);
    BIGNUM *x = to_bn(xm), *r1 = BN_new(), *m1 = BN_new(), *t = BN_new(), *r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX *mp = BN_MONT_CTX_new(), *mq = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mp, k.p, ctx);
    BN_MONT_CTX_set(mq, k.q, ctx);
    for (auto _ : state) {
        BN_mod(t, x, k.q, ctx);
        BN_mod_exp_mont_consttime(m1, t, k.dq, k.q, ctx, mq);
        BN_mod(t, x, k.p, ctx);
        BN_mod_exp_mont_consttime(r1, t, k.dp, k.p, ctx, mp);
        // m1 is a residue modulo the larger prime and may exceed both r1 and p, so the subtraction
        // has to be modular. With p = 5, q = 11, qinv = 1, r1 = 3 and m1 = 7, the difference is 1
        // modulo 5, and 7 + 1 * 11 = 18 leaves 3 modulo 5 and 7 modulo 11.
        BN_mod_sub(r1, r1, m1, k.p, ctx);
        BN_mod_mul(r1, r1, k.qinv, k.p, ctx);
        BN_mul(t, r1, k.q, ctx);
        BN_add(r, t, m1);
    }
    state.SetItemsProcessed(state.iterations());
    BN_MONT_CTX_free(mp);
    BN_MONT_CTX_free(mq);
    BN_CTX_free(ctx);
    BN_free(x);
    BN_free(r1);
    BN_free(m1);
    BN_free(t);
    BN_free(r);
}

// A whole raw RSA private operation (blinding and result check included).
void openssl_rsa_private(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    crt_key& k = key_of(bits);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, k.n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, k.e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, k.d);
    // OpenSSL's coefficient is the inverse of the second factor modulo the first. Naming q as the
    // first factor makes that p^-1 mod q, which is u, and the two exponents have to change places
    // along with the primes.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, k.q);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, k.p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dq);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dp);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.u);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(pctx);
    EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(sctx);
    EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_NO_PADDING);
    // Without padding the input must be as long as the modulus, so a 2048-bit key takes 256 bytes.
    std::vector<unsigned char> in(static_cast<std::size_t>(bits / 8)), out(in.size());
    for (unsigned char& c : in) c = static_cast<unsigned char>(gen());
    // The bytes are read as a big-endian number, so clearing the top bit here keeps the value
    // under 2^(bits-1) and below the modulus.
    in[0] &= 0x7F;
    for (auto _ : state) {
        // EVP_PKEY_sign reads len as the room in the buffer and writes back the length of the
        // result, so it is set anew in each pass.
        std::size_t len = out.size();
        if (EVP_PKEY_sign(sctx, out.data(), &len, in.data(), in.size()) != 1) state.SkipWithError("RSA failed");
    }
    state.SetItemsProcessed(state.iterations());
    EVP_PKEY_CTX_free(sctx);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
}

// Keeps every run's time per operation for the ratio lines.
struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (int bits : {1024, 2048, 4096}) {
        benchmark::RegisterBenchmark("modpow/ours", ours_modpow)->Arg(bits)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("modpow/BN_mod_exp", [](benchmark::State& s) { bn_modpow(s, false); })
            ->Arg(bits)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("modpow/BN_mod_exp_mont", [](benchmark::State& s) { bn_modpow(s, true); })
            ->Arg(bits)
            ->Unit(benchmark::kMicrosecond);
    }
    for (int bits : {512, 1024}) {
        benchmark::RegisterBenchmark("fermat2/ours", ours_fermat)->Arg(bits)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("fermat2/BN_mod_exp", bn_fermat)->Arg(bits)->Unit(benchmark::kMicrosecond);
    }
    for (int bits : {1024, 2048, 4096}) {
        for (int path : {vek::MPI_PATH_PORTABLE, vek::MPI_PATH_ADX, vek::MPI_PATH_IFMA}) {
            // A path this machine lacks is not registered, so its name never reaches the reporter
            // and the closing loop passes over it.
            if (!vek::mpi_path_available(path)) continue;
            benchmark::RegisterBenchmark("crt/ours", ours_crt)->Args({bits, path})->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark("crt/BN_mod_exp_mont", bn_crt)->Arg(bits)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("crt/RSA_private", openssl_rsa_private)->Arg(bits)->Unit(benchmark::kMicrosecond);
    }

    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Prints nothing unless both runs were recorded, so a filtered or failed benchmark costs only
    // its own lines. Times are divided the other way round to compare speeds: 2 ms for ours
    // against 3 ms gives 1.50, from 500 and 333 operations a second.
    auto ratio = [&](const std::string& ours, const std::string& base) {
        const auto a = reporter.seconds.find(ours), b = reporter.seconds.find(base);
        if (a == reporter.seconds.end() || b == reporter.seconds.end()) return;
        // ops/s ours over ops/s theirs
        std::printf("ratio: %-22s vs %-30s %.2f (%.0f vs %.0f ops/s)\n", ours.c_str(), base.c_str(),
                    b->second / a->second, 1.0 / a->second, 1.0 / b->second);
    };
    for (const char* bits : {"1024", "2048", "4096"}) {
        const std::string o = std::string("modpow/ours/") + bits;
        ratio(o, std::string("modpow/BN_mod_exp/") + bits);
        ratio(o, std::string("modpow/BN_mod_exp_mont/") + bits);
    }
    for (const char* bits : {"512", "1024"})
        ratio(std::string("fermat2/ours/") + bits, std::string("fermat2/BN_mod_exp/") + bits);
    // The private operation, e = 17 key, raw: each path against the
    // prepared powers and against the whole blinded OpenSSL operation.
    const char* path_names[] = {"portable", "adx", "ifma"};
    for (const char* bits : {"1024", "2048", "4096"}) {
        for (int path = 0; path < 3; ++path) {
            // Two arguments make two suffixes, size first and path second, as in crt/ours/2048/1.
            // The path constants must be 0 to 2 in the order of path_names for these lookups and
            // labels to be right.
            const std::string o = std::string("crt/ours/") + bits + "/" + std::to_string(path);
            if (reporter.seconds.find(o) == reporter.seconds.end()) continue;
            std::printf("rsa-%s private, %s path:\n", bits, path_names[path]);
            ratio(o, std::string("crt/BN_mod_exp_mont/") + bits);
            ratio(o, std::string("crt/RSA_private/") + bits);
        }
    }
    return 0;
}
