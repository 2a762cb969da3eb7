// Whole runs of the built `vek -e` (VEK_BIN) for 1 and 10 recipients with
// 2048-bit keys against the work at their heart, measured in this process
// on the same bytes: 1 or 10 RSA public operations (rsa_encrypt_block of a
// session key block) plus our IDEA-CFB over the literal packet, file to
// file. Inputs of 1 KiB (the median of many runs) and, for the memory goal,
// 64 MiB (VEK_BENCH_MIB changes it). Compression is off, as in the
// baseline. Prints "ratio:" lines: end-to-end time over the baseline, and
// the peak resident memory of each vek process (VmHWM, polled from /proc)
// against 16 MiB.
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
#include "crypto/cfb.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "message/encrypt.h"
#include "packet/keys.h"
#include "support/globals.h"

extern char** environ;

namespace {

constexpr int KEYS = 10;
constexpr int KEY_BITS = 2048;
constexpr int SMALL_RUNS = 41;  // the median of these is reported
constexpr std::size_t SMALL_SIZE = 1024;
constexpr double PEAK_LIMIT_KIB = 16384;
constexpr std::size_t CHUNK = 64 * 1024;

std::string work_dir;
std::size_t large_size = std::size_t{64} << 20;

std::string path(const std::string& name) { return work_dir + "/" + name; }

using clock_type = std::chrono::steady_clock;
double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// ---------------------------------------------------------------- keys

struct public_key {
    vek::mpi n{}, e{};
    int units = 0;
};
public_key keys[KEYS];

void load(vek::mp_unit* r, const BIGNUM* x, int units) {
    std::vector<unsigned char> le(static_cast<std::size_t>(units) * 4);
    BN_bn2lebinpad(x, le.data(), static_cast<int>(le.size()));
    for (int i = 0; i < units; ++i)
        for (int b = 3; b >= 0; --b) r[i] = r[i] << 8 | le[static_cast<std::size_t>(i * 4 + b)];
}

// Ten OpenSSL keys, and a public keyring holding them as "bench0".."bench9".
void make_keys() {
    std::string ring;
    for (int i = 0; i < KEYS; ++i) {
        EVP_PKEY* k = EVP_RSA_gen(KEY_BITS);
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
        keys[i].units = (BN_num_bits(n) + 31) / 32;
        load(keys[i].n, n, keys[i].units);
        load(keys[i].e, e, keys[i].units);
        BN_free(n);
        BN_free(e);
        EVP_PKEY_free(k);
        vek::select_precision(keys[i].units);
        const std::string file = path("key.tmp");
        const std::string uid = "bench" + std::to_string(i) + " <bench@example.org>";
        if (vek::emit_key_file(file.c_str(), nullptr, 1700000000, 0, uid.c_str(), keys[i].n, keys[i].e, nullptr,
                               nullptr, nullptr, nullptr) != 0)
            std::abort();
        std::FILE* f = std::fopen(file.c_str(), "rb");
        char buf[4096];
        for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) ring.append(buf, got);
        std::fclose(f);
    }
    vek::select_precision(vek::MPI_MAX_UNITS);
    std::FILE* f = std::fopen(path("pubring.vek").c_str(), "wb");
    std::fwrite(ring.data(), 1, ring.size(), f);
    std::fclose(f);
    std::filesystem::remove(path("key.tmp"));
    benchkit::make_random_file(path("randseed.bin"), 1560);
}

// ---------------------------------------------------------------- the baseline

// `recipients` RSA public operations on a session key block, then IDEA-CFB
// over `input` (the literal packet vek would encrypt) into a file.
double baseline(const std::string& input, int recipients) {
    static const std::uint8_t block[vek::SESSION_BLOCK_SIZE] = {1,  2,  3,  4,  5,  6,  7,  8, 9,  10,
                                                                11, 12, 13, 14, 15, 16, 17, 0, 136};
    static const std::uint8_t material[vek::CFB_KEY_MATERIAL_SIZE] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                                                      0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c,
                                                                      1,    2,    3,    4,    5,    6,    7,    8};
    static char in_buffer[CHUNK], out_buffer[CHUNK];
    vek::mpi c;
    std::FILE* in = std::fopen(input.c_str(), "rb");
    std::FILE* out = std::fopen(path("baseline.out").c_str(), "wb");
    if (in == nullptr || out == nullptr) std::abort();
    std::setvbuf(in, in_buffer, _IOFBF, CHUNK);
    std::setvbuf(out, out_buffer, _IOFBF, CHUNK);
    auto t0 = clock_type::now();
    for (int i = 0; i < recipients; ++i) {
        vek::select_precision(keys[i].units);
        if (vek::rsa_encrypt_block(c, block, static_cast<int>(sizeof block), keys[i].e, keys[i].n) != 0) std::abort();
        benchmark::DoNotOptimize(c);
    }
    if (vek::cfb_transform_body(material, false, in, out, -1) != 0) std::abort();
    std::fflush(out);
    const double s = seconds_since(t0);
    std::fclose(in);
    std::fclose(out);
    vek::select_precision(vek::MPI_MAX_UNITS);
    return s;
}

// ---------------------------------------------------------------- whole runs

using benchkit::run_figures;

// One whole vek run in the work directory (bench_common.h), polling its peak
// memory as it goes.
run_figures run_vek(const std::vector<std::string>& args) {
    return benchkit::run_vek(VEK_BIN, work_dir, args, std::chrono::microseconds(200));
}

std::vector<std::string> encrypt_args(const std::string& input, int recipients) {
    std::vector<std::string> args = {"-e", input};
    for (int i = 0; i < recipients; ++i) args.push_back("bench" + std::to_string(i));
    for (const char* a : {"-o", "out.vek", "+batchmode=on", "+force=on", "+compress=off"}) args.push_back(a);
    return args;
}

struct result {
    double e2e = 0;
    double base = 0;
    long peak_kib = -1;
    bool ok = false;
};
std::map<std::string, result> results;

void BM_encrypt(benchmark::State& state, const char* input, int recipients, int runs) {
    const std::string key = std::string(input) + "/" + std::to_string(recipients);
    result& r = results[key];
    for (auto _ : state) {
        std::vector<double> e2e, base;
        r = {0, 0, -1, true};
        for (int i = 0; i < runs; ++i) {
            // The literal packet vek encrypts is a few bytes longer than the
            // input; the input itself is close enough for the baseline.
            base.push_back(baseline(path(input), recipients));
            std::filesystem::remove(path("out.vek"));
            const run_figures fig = run_vek(encrypt_args(input, recipients));
            if (fig.status != 0) r.ok = false;
            e2e.push_back(fig.seconds);
            r.peak_kib = std::max(r.peak_kib, fig.peak_kib);
        }
        r.e2e = median(e2e);
        r.base = median(base);
        state.SetIterationTime(r.e2e);
        if (!r.ok) state.SkipWithError("vek -e failed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* mib = std::getenv("VEK_BENCH_MIB")) large_size = std::strtoull(mib, nullptr, 10) << 20;
    const char* parent = std::getenv("VEK_BENCH_DIR");
    std::string templ_string = std::string(parent != nullptr ? parent : "/tmp") + "/vekbench-pk.XXXXXX";
    std::vector<char> templ(templ_string.begin(), templ_string.end());
    templ.push_back('\0');
    if (mkdtemp(templ.data()) == nullptr) return 1;
    work_dir = templ.data();
    vek::settings.quiet = true;
    vek::message_stream = stderr;
    make_keys();
    benchkit::make_random_file(path("small"), SMALL_SIZE);
    benchkit::make_random_file(path("large"), large_size);

    for (int recipients : {1, KEYS}) {
        const std::string n = std::to_string(recipients);
        benchmark::RegisterBenchmark(("encrypt/1KiB/" + n).c_str(), BM_encrypt, "small", recipients, SMALL_RUNS)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("encrypt/large/" + n).c_str(), BM_encrypt, "large", recipients, 1)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    for (const auto& [name, r] : results) {
        const std::string label = name.rfind("small", 0) == 0 ? "1 KiB" : std::to_string(large_size >> 20) + " MiB";
        const std::string who = name.substr(name.find('/') + 1) + " recipient(s)";
        if (!r.ok || r.e2e <= 0 || r.base <= 0) {
            std::printf("ratio: vek -e, %s, %s: no figures (the run failed)\n", label.c_str(), who.c_str());
            continue;
        }
        std::printf(
            "ratio: vek -e, %s, %s: vek %.3f ms, RSA public operations + IDEA-CFB %.3f ms, "
            "vek/baseline = %.2f\n",
            label.c_str(), who.c_str(), r.e2e * 1e3, r.base * 1e3, r.e2e / r.base);
        std::printf("ratio: vek -e, %s, %s: peak memory %ld KiB, peak/limit = %.2f (goal < 1.00 of 16 MiB)\n",
                    label.c_str(), who.c_str(), r.peak_kib, static_cast<double>(r.peak_kib) / PEAK_LIMIT_KIB);
    }
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
    benchmark::Shutdown();
    return 0;
}
