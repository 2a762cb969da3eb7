// The two data stages of a conventionally encrypted message, in process and
// file to file, on a large file (256 MiB by default; VEK_BENCH_MIB changes
// it): ours (encrypt_data_packet: deflate into a temporary compressed packet,
// then IDEA-CFB into the encrypted packet; and back: idea_decryptfile, then
// expand_compressed) against zlib (raw deflate, 8 KiB window, level 6) with
// libgcrypt's IDEA-CFB, staged the same way through a temporary file. Runs
// on English-like text and on random bytes, built in a temporary directory.
// Prints MB/s, the peak resident memory of a fresh process doing one run of
// each, and "ratio:" lines (ours against the baseline). Whole-process `vek`
// figures are measured elsewhere and compare against these.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "crypto/cfb.h"
#include "message/compression.h"
#include "message/conventional.h"
#include "support/globals.h"
#include "support/passphrases.h"
#include "support/tempfiles.h"

extern char** environ;

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::uint8_t KEY_BLOCK[vek::CFB_KEY_MATERIAL_SIZE] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c,
                                                                1,    2,    3,    4,    5,    6,    7,    8};

std::string work_dir;
std::size_t file_size = std::size_t{256} << 20;

std::string path(const std::string& name) { return work_dir + "/" + name; }

// ---------------------------------------------------------------- inputs

// ---------------------------------------------------------------- ours

void ours_encrypt(const std::string& in_name, const std::string& out_name) {
    std::FILE* in = std::fopen(in_name.c_str(), "rb");
    std::FILE* out = std::fopen(out_name.c_str(), "wb");
    if (vek::encrypt_data_packet(KEY_BLOCK, in, out, true, in_name.c_str()) != 0) std::abort();
    std::fclose(in);
    std::fclose(out);
}

void ours_decrypt(const std::string& in_name, const std::string& out_name) {
    if (vek::passphrase_add(vek::passphrase_source::option, KEY_BLOCK) != 0) std::abort();
    const std::string middle = path("ours.mid");
    if (vek::idea_decryptfile(in_name.c_str(), middle.c_str()) != vek::CKE_DECRYPTED) std::abort();
    if (vek::expand_compressed(middle.c_str(), out_name.c_str()) != vek::COMPRESSION_EXPANDED) std::abort();
    std::remove(middle.c_str());
}

// ---------------------------------------------------------------- baseline

// IDEA-CFB of the rest of `in` into `out` (the baseline's cipher stage; no
// check prefix, which costs nothing measurable).
void gcrypt_cfb_file(std::FILE* in, std::FILE* out, bool decrypt) {
    static unsigned char buf[CHUNK];
    const std::uint8_t iv[8] = {};
    gcry_cipher_hd_t h;
    if (gcry_cipher_open(&h, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CFB, 0) != 0) std::abort();
    gcry_cipher_setkey(h, KEY_BLOCK, 16);
    gcry_cipher_setiv(h, iv, sizeof iv);
    std::size_t n;
    while ((n = std::fread(buf, 1, CHUNK, in)) > 0) {
        if (decrypt)
            gcry_cipher_decrypt(h, buf, n, nullptr, 0);
        else
            gcry_cipher_encrypt(h, buf, n, nullptr, 0);
        std::fwrite(buf, 1, n, out);
    }
    gcry_cipher_close(h);
}

void base_encrypt(const std::string& in_name, const std::string& out_name) {
    const std::string middle = path("base.mid");
    std::FILE* in = std::fopen(in_name.c_str(), "rb");
    std::FILE* mid = std::fopen(middle.c_str(), "w+b");
    benchkit::zlib_deflate_file(in, mid);
    std::fclose(in);
    std::rewind(mid);
    std::FILE* out = std::fopen(out_name.c_str(), "wb");
    gcrypt_cfb_file(mid, out, false);
    std::fclose(mid);
    std::fclose(out);
    std::remove(middle.c_str());
}

void base_decrypt(const std::string& in_name, const std::string& out_name) {
    const std::string middle = path("base.mid");
    std::FILE* in = std::fopen(in_name.c_str(), "rb");
    std::FILE* mid = std::fopen(middle.c_str(), "w+b");
    gcrypt_cfb_file(in, mid, true);
    std::fclose(in);
    std::rewind(mid);
    std::FILE* out = std::fopen(out_name.c_str(), "wb");
    benchkit::zlib_inflate_file(mid, out);
    std::fclose(mid);
    std::fclose(out);
    std::remove(middle.c_str());
}

// ---------------------------------------------------------------- runs

struct stage {
    const char* name;
    void (*run)(const std::string&, const std::string&);
    bool decrypt;
};
const stage STAGES[] = {{"ours-encrypt", ours_encrypt, false},
                        {"base-encrypt", base_encrypt, false},
                        {"ours-decrypt", ours_decrypt, true},
                        {"base-decrypt", base_decrypt, true}};

// Decrypting stages read what the matching encrypting stage wrote.
std::string input_of(const stage& s, const char* data) {
    if (!s.decrypt) return path(data);
    return path(std::string(data) + (std::strncmp(s.name, "ours", 4) == 0 ? ".ours" : ".base"));
}
std::string output_of(const stage& s, const char* data) {
    if (s.decrypt) return path(std::string(data) + ".back");
    return path(std::string(data) + (std::strncmp(s.name, "ours", 4) == 0 ? ".ours" : ".base"));
}

void BM_stage(benchmark::State& state, const stage* s, const char* data) {
    for (auto _ : state) s->run(input_of(*s, data), output_of(*s, data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
    if (s->decrypt) {
        // Each round trip must give the input back.
        std::FILE* a = std::fopen(path(data).c_str(), "rb");
        std::FILE* b = std::fopen(output_of(*s, data).c_str(), "rb");
        static unsigned char x[CHUNK], y[CHUNK];
        bool same = a != nullptr && b != nullptr;
        for (std::size_t n; same && (n = std::fread(x, 1, CHUNK, a)) > 0;)
            same = std::fread(y, 1, CHUNK, b) == n && std::memcmp(x, y, n) == 0;
        if (same && b != nullptr) same = std::fgetc(b) == EOF;
        if (a) std::fclose(a);
        if (b) std::fclose(b);
        if (!same) state.SkipWithError("round trip lost data");
    }
}

// ---------------------------------------------------------------- peak memory

// A fresh process (this program again) runs one stage and writes its own
// peak resident set (VmHWM, KiB) to `result`.
long peak_kib(const char* stage_name, const char* data, const std::string& result) {
    const char* argv[] = {"bench_roundtrip", "--peak", stage_name, data, result.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    std::FILE* r = std::fopen(result.c_str(), "r");
    long kib = -1;
    if (r != nullptr) {
        if (std::fscanf(r, "%ld", &kib) != 1) kib = -1;
        std::fclose(r);
    }
    std::remove(result.c_str());
    return kib;
}

void setup_library(const std::string& dir) {
    work_dir = dir;
    vek::settings.quiet = true;
    vek::message_stream = stderr;
    if (vek::set_tmp_directory(dir.c_str()) != 0) std::abort();
    vek::set_temp_home(nullptr);
    if (!gcry_check_version(GCRYPT_VERSION)) std::abort();
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

int peak_child(const char* stage_name, const char* data, const char* result) {
    const char* dir = std::getenv("VEK_ROUNDTRIP_DIR");
    if (dir == nullptr) return 2;
    setup_library(dir);
    for (const auto& s : STAGES) {
        if (std::strcmp(s.name, stage_name) != 0) continue;
        s.run(input_of(s, data), output_of(s, data));
        std::FILE* r = std::fopen(result, "w");
        if (r == nullptr) return 3;
        std::fprintf(r, "%ld\n", benchkit::peak_kib_of(0));
        std::fclose(r);
        return 0;
    }
    return 4;
}

struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> bytes_per_second;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred) bytes_per_second[r.run_name.function_name] = it->second;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--peak") == 0) return peak_child(argv[2], argv[3], argv[4]);

    if (const char* mib = std::getenv("VEK_BENCH_MIB")) file_size = std::strtoull(mib, nullptr, 10) << 20;
    char templ[] = "/tmp/vekbench.XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    setup_library(templ);
    setenv("VEK_ROUNDTRIP_DIR", templ, 1);
    benchkit::make_text_file(path("text"), file_size);
    benchkit::make_random_file(path("random"), file_size);

    const char* const datas[] = {"text", "random"};
    for (const char* data : datas)
        for (const auto& s : STAGES)
            benchmark::RegisterBenchmark((std::string(s.name) + "/" + data).c_str(), BM_stage, &s, data)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::size_t mib = file_size >> 20;
    for (const char* data : datas) {
        for (const char* dir : {"encrypt", "decrypt"}) {
            double ours = reporter.bytes_per_second[std::string("ours-") + dir + "/" + data];
            double base = reporter.bytes_per_second[std::string("base-") + dir + "/" + data];
            if (ours <= 0 || base <= 0) continue;
            std::printf(
                "ratio: deflate+idea-cfb %s, %zu MiB %s: vek %.1f MB/s, zlib+gcrypt %.1f MB/s, "
                "vek/base speed = %.2f\n",
                dir, mib, data, ours / 1e6, base / 1e6, ours / base);
        }
    }
    for (const char* data : datas) {
        for (const char* dir : {"encrypt", "decrypt"}) {
            long ours = peak_kib((std::string("ours-") + dir).c_str(), data, path("peak"));
            long base = peak_kib((std::string("base-") + dir).c_str(), data, path("peak"));
            if (ours <= 0 || base <= 0) continue;
            std::printf(
                "ratio: peak memory %s, %zu MiB %s: vek %ld KiB (limit 16384), zlib+gcrypt %ld KiB, "
                "vek/base = %.2f\n",
                dir, mib, data, ours, base, static_cast<double>(ours) / static_cast<double>(base));
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(templ, ec);
    benchmark::Shutdown();
    return 0;
}
