// RSA, ours against OpenSSL's in the same run: key generation for 1024 and
// 2048 bits (median time over many keys; ours from fixed random input), and
// 2048-bit PKCS #1 v1.5 MD5 signing and checking.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/mpi.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "crypto/rsakeygen.h"

namespace {

// Key generation writes its progress marks to standard output; they go to
// /dev/null while a benchmark runs.
struct quiet_stdout {
    int saved;
    quiet_stdout() {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;
    ~quiet_stdout() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void BM_keygen_vek(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    static std::map<int, unsigned> next_seed;
    quiet_stdout quiet;
    vek::mpi n, e, d, p, q, u;
    for (auto _ : state) {
        // A different fixed input for each key, the same ones every run.
        const unsigned seed = next_seed[bits]++;
        std::uint8_t input[32];
        for (int i = 0; i < 32; ++i)
            input[i] = static_cast<std::uint8_t>(seed * 131 + static_cast<unsigned>(i) * 7 + 1);
        state.PauseTiming();
        vek::random_set_deterministic_for_tests(input, sizeof input);
        vek::select_precision(vek::MPI_MAX_UNITS);
        state.ResumeTiming();
        const int rc = vek::generate_rsa_key(n, e, d, p, q, u, bits, 0, 1, 1, 1, 1);
        if (rc != 0) state.SkipWithError("key generation failed");
        benchmark::DoNotOptimize(n);
    }
    vek::random_reset_for_tests();
}

void BM_keygen_openssl(benchmark::State& state) {
    const unsigned bits = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        EVP_PKEY* k = EVP_RSA_gen(bits);
        if (k == nullptr) state.SkipWithError("EVP_RSA_gen failed");
        benchmark::DoNotOptimize(k);
        EVP_PKEY_free(k);
    }
}

// One 2048-bit key shared by the sign and check benchmarks, in both forms.
struct shared_key {
    EVP_PKEY* k = nullptr;
    vek::mpi n, e, d, p, q, u;
    int units = 0;
    shared_key() {
        k = EVP_RSA_gen(2048);
        BIGNUM *bn_n = nullptr, *bn_e = nullptr, *bn_d = nullptr, *bn_p = nullptr, *bn_q = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &bn_n);
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &bn_e);
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_D, &bn_d);
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1, &bn_p);
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2, &bn_q);
        if (BN_cmp(bn_p, bn_q) > 0) std::swap(bn_p, bn_q);
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* bn_u = BN_mod_inverse(nullptr, bn_p, bn_q, ctx);
        units = (BN_num_bits(bn_n) + 31) / 32;
        load(n, bn_n);
        load(e, bn_e);
        load(d, bn_d);
        load(p, bn_p);
        load(q, bn_q);
        load(u, bn_u);
        for (BIGNUM* b : {bn_n, bn_e, bn_d, bn_p, bn_q, bn_u}) BN_clear_free(b);
        BN_CTX_free(ctx);
    }
    void load(vek::mp_unit* r, const BIGNUM* x) const {
        std::vector<unsigned char> le(static_cast<std::size_t>(units) * 4);
        BN_bn2lebinpad(x, le.data(), static_cast<int>(le.size()));
        std::memset(r, 0, sizeof(vek::mpi));
        for (int i = 0; i < units; ++i)
            for (int b = 3; b >= 0; --b) r[i] = r[i] << 8 | le[static_cast<std::size_t>(i * 4 + b)];
    }
};

shared_key& key2048() {
    static shared_key key;
    vek::select_precision(key.units);
    return key;
}

const std::uint8_t DIGEST[16] = {0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x00, 0xB2, 0x04,
                                 0xE9, 0x80, 0x09, 0x98, 0xEC, 0xF8, 0x42, 0x7E};

void BM_sign_vek(benchmark::State& state) {
    shared_key& k = key2048();
    vek::mpi sig;
    for (auto _ : state) {
        if (vek::rsa_sign_block(sig, DIGEST, 16, k.e, k.d, k.p, k.q, k.u, k.n) != 0)
            state.SkipWithError("rsa_sign_block failed");
        benchmark::DoNotOptimize(sig);
    }
}

void BM_check_vek(benchmark::State& state) {
    shared_key& k = key2048();
    vek::mpi sig;
    if (vek::rsa_sign_block(sig, DIGEST, 16, k.e, k.d, k.p, k.q, k.u, k.n) != 0) state.SkipWithError("sign failed");
    std::uint8_t out[vek::RSA_MAX_BLOCK_BYTES];
    for (auto _ : state) {
        if (vek::rsa_check_block(out, sizeof out, sig, k.e, k.n) != 16) state.SkipWithError("check failed");
        benchmark::DoNotOptimize(out);
    }
}

EVP_PKEY_CTX* md5_ctx(EVP_PKEY* k, bool sign) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    if (sign)
        EVP_PKEY_sign_init(c);
    else
        EVP_PKEY_verify_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, EVP_md5());
    return c;
}

void BM_sign_openssl(benchmark::State& state) {
    shared_key& k = key2048();
    EVP_PKEY_CTX* c = md5_ctx(k.k, true);
    unsigned char sig[512];
    for (auto _ : state) {
        std::size_t len = sizeof sig;
        if (EVP_PKEY_sign(c, sig, &len, DIGEST, 16) != 1) state.SkipWithError("EVP_PKEY_sign failed");
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(c);
}

void BM_check_openssl(benchmark::State& state) {
    shared_key& k = key2048();
    EVP_PKEY_CTX* s = md5_ctx(k.k, true);
    unsigned char sig[512];
    std::size_t len = sizeof sig;
    EVP_PKEY_sign(s, sig, &len, DIGEST, 16);
    EVP_PKEY_CTX_free(s);
    EVP_PKEY_CTX* c = md5_ctx(k.k, false);
    for (auto _ : state) {
        if (EVP_PKEY_verify(c, sig, len, DIGEST, 16) != 1) state.SkipWithError("EVP_PKEY_verify failed");
    }
    EVP_PKEY_CTX_free(c);
}

// Key generation time depends on where the primes lie: one key per
// repetition, compared by the median.
BENCHMARK(BM_keygen_vek)
    ->Arg(1024)
    ->Iterations(1)
    ->Repetitions(41)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keygen_openssl)
    ->Arg(1024)
    ->Iterations(1)
    ->Repetitions(41)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keygen_vek)
    ->Arg(2048)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keygen_openssl)
    ->Arg(2048)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sign_vek)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sign_openssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_check_vek)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_check_openssl)->Unit(benchmark::kMicrosecond);

// Keeps the real time per iteration of every plain run and every median.
struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            const bool plain = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (!plain && !median) continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            seconds[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& s = reporter.seconds;
    for (const char* bits : {"1024", "2048"}) {
        const double ours = s[std::string("BM_keygen_vek/") + bits];
        const double base = s[std::string("BM_keygen_openssl/") + bits];
        if (ours <= 0 || base <= 0) continue;
        std::printf(
            "ratio: rsa keygen %s bits (median): vek %.1f ms, openssl %.1f ms, vek/openssl time = %.2f (goal <= 1.0)\n",
            bits, ours * 1e3, base * 1e3, ours / base);
    }
    for (const char* op : {"sign", "check"}) {
        const double ours = s[std::string("BM_") + op + "_vek"];
        const double base = s[std::string("BM_") + op + "_openssl"];
        if (ours <= 0 || base <= 0) continue;
        std::printf("ratio: rsa-2048 %s: vek %.0f/s, openssl %.0f/s, vek/openssl rate = %.2f (goal >= 0.5)\n", op,
                    1 / ours, 1 / base, base / ours);
    }
    benchmark::Shutdown();
    return 0;
}
