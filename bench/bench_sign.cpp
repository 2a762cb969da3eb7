// Whole runs of the built `vek` (VEK_BIN) that sign and check: `vek -s`
// (COMPRESS off, so the run is the digest, one private RSA operation and the
// signed message written) against MD5 of the same bytes read from the file
// plus one private RSA operation measured in this process; and the decoding
// of its output (the check: digest, one public operation, the data written)
// against MD5 of the same bytes plus one public operation. 1 KiB and 256 MiB
// of random bytes (VEK_BENCH_MIB changes the large size); a 2048-bit key
// made with OpenSSL. VEK_BENCH_DIR names the directory to work in (default
// /tmp). Prints MB/s, the peak resident memory of each `vek` process (VmHWM,
// polled from /proc while it runs) and "ratio:" lines: whole run over the
// baseline (goal at 256 MiB: at most 1.2) and peak memory (goal: under 16
// MiB at any size). Each figure is the best of three runs. For reference a
// further line sets the run against the baseline plus a plain copy of the
// file, since a run must also write its output, which MD5 alone does not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "packet/keys.h"
#include "support/globals.h"

extern char** environ;

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr double PEAK_LIMIT_KIB = 16384;
constexpr int KEY_BITS = 2048;

std::string work_dir;
std::size_t large_size = std::size_t{256} << 20;

std::string path(const std::string& name) { return work_dir + "/" + name; }

using clock_type = std::chrono::steady_clock;
double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// ---------------------------------------------------------------- the key

struct key_parts {
    vek::mpi n, e, d, p, q, u;
};
key_parts key;

void from_bn(vek::mp_unit* r, const BIGNUM* x) {
    std::vector<unsigned char> le(static_cast<std::size_t>(vek::precision_units) * 4);
    if (BN_bn2lebinpad(x, le.data(), static_cast<int>(le.size())) < 0) std::abort();
    for (int i = 0; i < vek::precision_units; ++i) {
        vek::mp_unit v = 0;
        for (int k = 3; k >= 0; --k) v = v << 8 | le[static_cast<std::size_t>(i * 4 + k)];
        r[i] = v;
    }
}

// Makes the key with OpenSSL and writes both keyrings (no pass phrase).
void make_keyrings() {
    EVP_PKEY* k = EVP_RSA_gen(KEY_BITS);
    if (k == nullptr) std::abort();
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_D, &d);
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
    if (BN_cmp(p, q) > 0) std::swap(p, q);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* u = BN_mod_inverse(nullptr, p, q, ctx);
    vek::select_precision((BN_num_bits(n) + 31) / 32);
    from_bn(key.n, n);
    from_bn(key.e, e);
    from_bn(key.d, d);
    from_bn(key.p, p);
    from_bn(key.q, q);
    from_bn(key.u, u);
    for (BIGNUM* b : {n, e, d, p, q, u}) BN_clear_free(b);
    BN_CTX_free(ctx);
    EVP_PKEY_free(k);
    const char* uid = "Bench Signer <bench@example.org>";
    if (vek::emit_key_file(path("secring.vek").c_str(), nullptr, 1700000000, 0, uid, key.n, key.e, key.d, key.p, key.q,
                           key.u) != 0 ||
        vek::emit_key_file(path("pubring.vek").c_str(), nullptr, 1700000000, 0, uid, key.n, key.e, nullptr, nullptr,
                           nullptr, nullptr) != 0)
        std::abort();
}

// ---------------------------------------------------------------- baselines

// MD5 of the file, read in 64 KiB pieces.
double md5_stage(const std::string& name) {
    static unsigned char buffer[CHUNK];
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) std::abort();
    auto t0 = clock_type::now();
    vek::md5_context ctx;
    vek::md5_start(ctx);
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) vek::md5_feed(ctx, buffer, n);
    std::uint8_t digest[16];
    vek::md5_finish(digest, ctx);
    const double s = seconds_since(t0);
    std::fclose(f);
    benchmark::DoNotOptimize(digest);
    return s;
}

// A plain copy of the file to another, in 64 KiB pieces: what writing the
// output costs on this machine, shown beside the ratio.
double copy_stage(const std::string& from, const std::string& to) {
    static unsigned char buffer[CHUNK];
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (in == nullptr || out == nullptr) std::abort();
    auto t0 = clock_type::now();
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        if (std::fwrite(buffer, 1, n, out) != n) std::abort();
    std::fflush(out);
    const double s = seconds_since(t0);
    std::fclose(in);
    std::fclose(out);
    std::filesystem::remove(to);
    return s;
}

// One private (signing) or public (checking) RSA operation on a digest.
double rsa_stage(bool private_operation) {
    vek::select_precision((vek::mpi_bits(key.n) + 31) / 32);
    const std::uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    vek::mpi signature;
    if (vek::rsa_sign_block(signature, digest, 16, key.e, key.d, key.p, key.q, key.u, key.n) != 0) std::abort();
    std::uint8_t out[vek::RSA_MAX_BLOCK_BYTES];
    auto t0 = clock_type::now();
    int rc;
    if (private_operation)
        rc = vek::rsa_sign_block(signature, digest, 16, key.e, key.d, key.p, key.q, key.u, key.n);
    else
        rc = vek::rsa_check_block(out, sizeof out, signature, key.e, key.n) == 16 ? 0 : -1;
    const double s = seconds_since(t0);
    if (rc != 0) std::abort();
    return s;
}

// ---------------------------------------------------------------- whole runs

using benchkit::run_figures;

// One whole vek run in the work directory (bench_common.h), polling its peak
// memory as it goes.
run_figures run_vek(const std::vector<std::string>& args) {
    return benchkit::run_vek(VEK_BIN, work_dir, args, std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------- cases

struct result {
    double run = 0;
    double baseline = 0;
    long peak_kib = -1;
    bool ok = false;
    std::size_t size = 0;
    double copy = 0;  // a plain copy of the same bytes
};
std::map<std::string, result> results;

// Best of this many runs of each kind, so that a busy machine spoils less.
constexpr int REPEATS = 3;

void BM_sign(benchmark::State& state, std::string data, std::size_t size) {
    result& r = results["sign/" + data];
    for (auto _ : state) {
        r = {0, 0, -1, true, size, 0};
        for (int i = 0; i < REPEATS; ++i) {
            const double baseline = md5_stage(path(data)) + rsa_stage(true);
            std::filesystem::remove(path(data + ".vek"));
            const run_figures fig = run_vek({"-s", data, "-o", data + ".vek", "+batchmode=on", "+compress=off"});
            r.run = i == 0 ? fig.seconds : std::min(r.run, fig.seconds);
            r.baseline = i == 0 ? baseline : std::min(r.baseline, baseline);
            r.peak_kib = std::max(r.peak_kib, fig.peak_kib);
            r.ok = r.ok && fig.status == 0;
            const double copy = copy_stage(path(data), path(data + ".copy"));
            r.copy = i == 0 ? copy : std::min(r.copy, copy);
        }
        state.SetIterationTime(r.run);
        if (!r.ok) state.SkipWithError("vek -s failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_check(benchmark::State& state, std::string data, std::size_t size) {
    result& r = results["check/" + data];
    for (auto _ : state) {
        r = {0, 0, -1, true, size, 0};
        for (int i = 0; i < REPEATS; ++i) {
            const double baseline = md5_stage(path(data)) + rsa_stage(false);
            std::filesystem::remove(path(data + ".back"));
            // A good signature ends a batch run with status 0.
            const run_figures fig = run_vek({data + ".vek", "-o", data + ".back", "+batchmode=on"});
            r.run = i == 0 ? fig.seconds : std::min(r.run, fig.seconds);
            r.baseline = i == 0 ? baseline : std::min(r.baseline, baseline);
            r.peak_kib = std::max(r.peak_kib, fig.peak_kib);
            r.ok = r.ok && fig.status == 0;
            const double copy = copy_stage(path(data), path(data + ".copy"));
            r.copy = i == 0 ? copy : std::min(r.copy, copy);
            std::filesystem::remove(path(data + ".back"));
        }
        state.SetIterationTime(r.run);
        if (!r.ok) state.SkipWithError("the signature did not check good");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* mib = std::getenv("VEK_BENCH_MIB")) large_size = std::strtoull(mib, nullptr, 10) << 20;
    const char* parent = std::getenv("VEK_BENCH_DIR");
    std::string templ_string = std::string(parent != nullptr ? parent : "/tmp") + "/vekbench-sign.XXXXXX";
    std::vector<char> templ(templ_string.begin(), templ_string.end());
    templ.push_back('\0');
    if (mkdtemp(templ.data()) == nullptr) return 1;
    work_dir = templ.data();
    vek::settings.quiet = true;
    vek::message_stream = stderr;
    make_keyrings();

    const std::pair<std::string, std::size_t> inputs[] = {{"small", 1024}, {"large", large_size}};
    for (const auto& [name, size] : inputs) {
        benchkit::make_random_file(path(name), size);
        benchmark::RegisterBenchmark(("sign/" + name).c_str(), BM_sign, name, size)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("check/" + name).c_str(), BM_check, name, size)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    for (const auto& [name, r] : results) {
        if (!r.ok || r.run <= 0 || r.baseline <= 0) {
            std::printf("ratio: %s: no figures (the run failed)\n", name.c_str());
            continue;
        }
        const double mb = static_cast<double>(r.size) / 1e6;
        const bool large = r.size >= (std::size_t{1} << 20);
        std::printf("ratio: %s, %zu bytes: vek %.1f MB/s, MD5 + RSA %.1f MB/s, run/baseline = %.2f%s\n", name.c_str(),
                    r.size, mb / r.run, mb / r.baseline, r.run / r.baseline,
                    large ? " (goal <= 1.20)" : " (process start-up and keyring reading dominate)");
        if (large)
            std::printf(
                "ratio: %s, %zu bytes: run/(baseline + a plain copy of the file, %.0f ms) = %.2f (for "
                "reference: the output must be written)\n",
                name.c_str(), r.size, r.copy * 1e3, r.run / (r.baseline + r.copy));
        std::printf("ratio: %s, %zu bytes: peak memory %ld KiB, peak/limit = %.2f (goal < 1.00 of 16 MiB)\n",
                    name.c_str(), r.size, r.peak_kib, static_cast<double>(r.peak_kib) / PEAK_LIMIT_KIB);
    }
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
    benchmark::Shutdown();
    return 0;
}
