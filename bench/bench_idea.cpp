// IDEA in 64-bit CFB over 1 MiB, ours against libgcrypt's IDEA CFB in the
// same run, both directions. Key setup is included in each iteration.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "crypto/cfb.h"

namespace {

// Times whole 1 MiB messages in IDEA CFB, through vek and through libgcrypt, and then vek's
// decryption once more on each cipher path. The benchmark functions report bytes processed, the
// reporter keeps the rates by benchmark name, and main looks them up to print the ratio lines. The
// names given at registration and the strings built in main therefore have to agree. The selected
// cipher path outlives a benchmark, so the function that changes it puts the earlier one back
// after its run.
constexpr std::size_t SIZE = 1 << 20;
const std::uint8_t KEY[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                              0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

std::vector<std::uint8_t> input() {
    std::vector<std::uint8_t> v(SIZE);
    // The bytes run 7, 138, 13 and so on; as 131 is odd, each stretch of 256 bytes holds every
    // byte value once.
    for (std::size_t i = 0; i < SIZE; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return v;
}

template <bool Decrypt>
void BM_cfb_vek(benchmark::State& state) {
    // The buffer is worked on in place and never refilled, so from the second pass on the input is
    // the output of the pass before. The length stays the same, and no copying enters the timing.
    auto data = input();
    for (auto _ : state) {
        vek::cfb_context ctx;
        vek::cfb_start(ctx, KEY);
        if (Decrypt)
            vek::cfb_decrypt(ctx, data.data(), data.data(), data.size());
        else
            vek::cfb_encrypt(ctx, data.data(), data.data(), data.size());
        vek::cfb_end(ctx);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

template <bool Decrypt>
void BM_cfb_gcrypt(benchmark::State& state) {
    auto data = input();
    const std::uint8_t iv[8] = {};
    gcry_cipher_hd_t h;
    if (gcry_cipher_open(&h, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CFB, 0) != 0) {
        state.SkipWithError("libgcrypt has no IDEA");
        return;
    }
    for (auto _ : state) {
        // Key and IV are set in every pass, so that each pass starts a new message with its own
        // key setup, as cfb_start does on the other side. The handle itself is opened once,
        // outside the timing.
        gcry_cipher_setkey(h, KEY, sizeof KEY);
        gcry_cipher_setiv(h, iv, sizeof iv);
        if (Decrypt)
            gcry_cipher_decrypt(h, data.data(), data.size(), nullptr, 0);
        else
            gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    gcry_cipher_close(h);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

BENCHMARK(BM_cfb_vek<false>)->Name("BM_cfb_encrypt_vek");
BENCHMARK(BM_cfb_gcrypt<false>)->Name("BM_cfb_encrypt_gcrypt");
BENCHMARK(BM_cfb_vek<true>)->Name("BM_cfb_decrypt_vek");
BENCHMARK(BM_cfb_gcrypt<true>)->Name("BM_cfb_decrypt_gcrypt");

// Decryption on each cipher path in turn.
void BM_cfb_decrypt_path(benchmark::State& state) {
    const int saved = vek::idea_current_path();
    if (vek::idea_select_path(static_cast<int>(state.range(0))) != 0) {
        state.SkipWithError("path not on this machine");
        return;
    }
    BM_cfb_vek<true>(state);
    (void)vek::idea_select_path(saved);
}
BENCHMARK(BM_cfb_decrypt_path)->DenseRange(vek::IDEA_PATH_PORTABLE, vek::IDEA_PATH_AVX512);

}  // namespace

int main(int argc, char** argv) {
    if (!gcry_check_version(GCRYPT_VERSION)) {
        std::fprintf(stderr, "libgcrypt version mismatch\n");
        return 1;
    }
    // libgcrypt wants the version check first, then its options, and the call that ends
    // initialization last, all before a cipher handle is opened.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    benchmark::Initialize(&argc, argv);
    benchkit::throughput_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* dir : {"encrypt", "decrypt"}) {
        double ours = reporter.bytes_per_second[std::string("BM_cfb_") + dir + "_vek"];
        double base = reporter.bytes_per_second[std::string("BM_cfb_") + dir + "_gcrypt"];
        if (ours <= 0 || base <= 0) continue;
        std::printf("ratio: idea-cfb %s 1 MiB: vek %.1f MB/s, gcrypt %.1f MB/s, vek/gcrypt = %.2f\n", dir, ours / 1e6,
                    base / 1e6, ours / base);
    }
    const char* names[] = {"portable", "avx2", "avx512bw"};
    const double base = reporter.bytes_per_second["BM_cfb_decrypt_gcrypt"];
    for (int path = vek::IDEA_PATH_PORTABLE; path <= vek::IDEA_PATH_AVX512; ++path) {
        // The path number is part of the benchmark's name, so path 1 is found under
        // BM_cfb_decrypt_path/1. The same number indexes names, whose order must follow the path
        // constants.
        const double ours = reporter.bytes_per_second["BM_cfb_decrypt_path/" + std::to_string(path)];
        if (ours <= 0 || base <= 0) continue;
        std::printf("ratio: idea-cfb decrypt 1 MiB, %s path: vek %.1f MB/s, vek/gcrypt = %.2f (goal >= 3)\n",
                    names[path], ours / 1e6, ours / base);
    }
    benchmark::Shutdown();
    return 0;
}
