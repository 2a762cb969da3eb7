// MD5 throughput, ours against OpenSSL's MD5() in the same run, on a long
// buffer and on a 64-byte one (where start and finish dominate).
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5() is the baseline we want
#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "crypto/md5.h"

namespace {

// Measures MD5 over a 1 MiB and a 64-byte message with vek and with OpenSSL, and prints how the
// two rates compare. Both benchmarks take the length as their argument and hash the same generated
// bytes, and main finds their rates in the reporter by name and length.
std::vector<unsigned char> input(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

void BM_md5_vek(benchmark::State& state) {
    auto data = input(static_cast<std::size_t>(state.range(0)));
    std::uint8_t d[vek::MD5_DIGEST_SIZE];
    // Every pass hashes the whole buffer from a fresh start, so the fixed cost per message weighs
    // far more at 64 bytes than at 1 MiB.
    for (auto _ : state) {
        vek::md5_buffer(data.data(), data.size(), d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_md5_openssl(benchmark::State& state) {
    auto data = input(static_cast<std::size_t>(state.range(0)));
    unsigned char d[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        MD5(data.data(), data.size(), d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_md5_vek)->Arg(1 << 20)->Arg(64);
BENCHMARK(BM_md5_openssl)->Arg(1 << 20)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchkit::throughput_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The library appends the argument to the name in decimal, so 1 << 20 has to be spelt 1048576
    // here.
    for (const char* size : {"1048576", "64"}) {
        double ours = reporter.bytes_per_second[std::string("BM_md5_vek/") + size];
        double base = reporter.bytes_per_second[std::string("BM_md5_openssl/") + size];
        // A rate that is not positive gives no line, which also keeps zero out of the division.
        if (ours <= 0 || base <= 0) continue;
        std::printf("ratio: md5 %s bytes: vek %.1f MB/s, openssl %.1f MB/s, vek/openssl = %.2f\n", size, ours / 1e6,
                    base / 1e6, ours / base);
    }
    benchmark::Shutdown();
    return 0;
}
