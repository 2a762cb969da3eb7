// Whole runs of the built `vek` (VEK_BIN) against the sum of their data
// stages measured in this process on the same bytes: `vek -c` (literal
// packet, deflate, IDEA-CFB, output placement, scrubbed temporary files)
// against our deflate plus our IDEA-CFB file to file; its decryption against
// IDEA-CFB plus our inflate. 256 MiB of English-like text and of random
// bytes (VEK_BENCH_MIB changes the size), with COMPRESS on and off.
// VEK_BENCH_DIR names the directory to work in (default /tmp).
// Prints MB/s, the peak resident memory of each `vek` process (VmHWM,
// polled from /proc while it runs) and "ratio:" lines: end-to-end time over
// the stage sum (goal: at most 1.3) and peak memory (goal: under 16 MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "compress/deflate.h"
#include "compress/inflate.h"
#include "crypto/cfb.h"
#include "support/globals.h"

extern char** environ;

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::uint8_t KEY_BLOCK[vek::CFB_KEY_MATERIAL_SIZE] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c,
                                                                1,    2,    3,    4,    5,    6,    7,    8};
constexpr double PEAK_LIMIT_KIB = 16384;

std::string work_dir;
std::size_t file_size = std::size_t{256} << 20;

std::string path(const std::string& name) { return work_dir + "/" + name; }

// ---------------------------------------------------------------- inputs

bool same_files(const std::string& a_name, const std::string& b_name) {
    std::FILE* a = std::fopen(a_name.c_str(), "rb");
    std::FILE* b = std::fopen(b_name.c_str(), "rb");
    static unsigned char x[CHUNK], y[CHUNK];
    bool same = a != nullptr && b != nullptr;
    for (std::size_t n; same && (n = std::fread(x, 1, CHUNK, a)) > 0;)
        same = std::fread(y, 1, CHUNK, b) == n && std::memcmp(x, y, n) == 0;
    if (same) same = std::fgetc(b) == EOF;
    if (a) std::fclose(a);
    if (b) std::fclose(b);
    return same;
}

// ---------------------------------------------------------------- stages in process

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Runs `work(in, out)` on two freshly opened files and returns its time.
// The streams get 64 KiB buffers, as vek gives its own, so that the stages
// are not slowed by smaller reads and writes than vek makes.
template <class F>
double timed_file_step(const std::string& in_name, const std::string& out_name, F work) {
    static char in_buffer[CHUNK], out_buffer[CHUNK];
    std::FILE* in = std::fopen(in_name.c_str(), "rb");
    std::FILE* out = std::fopen(out_name.c_str(), "wb");
    if (in == nullptr || out == nullptr) std::abort();
    if (std::setvbuf(in, in_buffer, _IOFBF, CHUNK) != 0 || std::setvbuf(out, out_buffer, _IOFBF, CHUNK) != 0)
        std::abort();
    auto t0 = clock_type::now();
    work(in, out);
    std::fflush(out);
    double s = seconds_since(t0);
    std::fclose(in);
    std::fclose(out);
    return s;
}

double deflate_stage(const std::string& in, const std::string& out) {
    return timed_file_step(in, out, [](std::FILE* i, std::FILE* o) {
        if (vek::compress_to_stream(i, o) < 0) std::abort();
    });
}

double inflate_stage(const std::string& in, const std::string& out) {
    return timed_file_step(in, out, [](std::FILE* i, std::FILE* o) {
        if (vek::expand_from_stream(i, o) != vek::INFLATE_OK) std::abort();
    });
}

double cfb_stage(const std::string& in, const std::string& out, bool decrypt) {
    return timed_file_step(in, out, [decrypt](std::FILE* i, std::FILE* o) {
        if (vek::cfb_transform_body(KEY_BLOCK, decrypt, i, o, -1) != 0) std::abort();
    });
}

// ---------------------------------------------------------------- whole runs

using benchkit::run_figures;

// One whole vek run in the work directory (bench_common.h), polling its peak
// memory as it goes.
run_figures run_vek(const std::vector<std::string>& args) {
    return benchkit::run_vek(VEK_BIN, work_dir, args, std::chrono::milliseconds(2));
}

// ---------------------------------------------------------------- cases

struct result {
    double e2e = 0;
    double stages = 0;
    long peak_kib = -1;
    bool ok = false;
};
std::map<std::string, result> results;

void BM_encode(benchmark::State& state, const char* data, bool compress) {
    const std::string key = std::string("encode/") + data + (compress ? "/compress" : "/plain");
    const std::string base = std::string(data) + (compress ? ".c" : ".p");
    result& r = results[key];
    for (auto _ : state) {
        // The stages: deflate (when on) and the cipher over what vek encrypts.
        double stages = 0;
        std::string cipher_input = path(data);
        if (compress) {
            stages += deflate_stage(path(data), path(base + ".stage.z"));
            cipher_input = path(base + ".stage.z");
        }
        stages += cfb_stage(cipher_input, path(base + ".stage.enc"), false);
        std::filesystem::remove(path(base + ".stage.enc"));

        std::filesystem::remove(path(base + ".vek"));
        run_figures fig = run_vek({"-c", data, "-o", base + ".vek", "-z", "bench pass", "+batchmode=on",
                                   compress ? "+compress=on" : "+compress=off"});
        r = {fig.seconds, stages, fig.peak_kib, fig.status == 0};
        state.SetIterationTime(fig.seconds);
        if (fig.status != 0) state.SkipWithError("vek -c failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_decode(benchmark::State& state, const char* data, bool compress) {
    const std::string key = std::string("decode/") + data + (compress ? "/compress" : "/plain");
    const std::string base = std::string(data) + (compress ? ".c" : ".p");
    result& r = results[key];
    for (auto _ : state) {
        // The stages, on what the in-process encryption gives (made untimed).
        double stages = 0;
        if (compress) {
            (void)cfb_stage(path(base + ".stage.z"), path(base + ".stage.enc"), false);
            stages += cfb_stage(path(base + ".stage.enc"), path(base + ".stage.dec"), true);
            stages += inflate_stage(path(base + ".stage.dec"), path(base + ".stage.back"));
        } else {
            (void)cfb_stage(path(data), path(base + ".stage.enc"), false);
            stages += cfb_stage(path(base + ".stage.enc"), path(base + ".stage.back"), true);
        }
        for (const char* s : {".stage.z", ".stage.enc", ".stage.dec", ".stage.back"})
            std::filesystem::remove(path(base + s));

        std::filesystem::remove(path(base + ".back"));
        run_figures fig = run_vek({base + ".vek", "-o", base + ".back", "-z", "bench pass", "+batchmode=on"});
        // BATCHMODE ends an unsigned decode with status 1; the data is what counts.
        const bool same = same_files(path(data), path(base + ".back"));
        r = {fig.seconds, stages, fig.peak_kib, same};
        state.SetIterationTime(fig.seconds);
        if (!same) state.SkipWithError("the decrypted file differs from the input");
        std::filesystem::remove(path(base + ".back"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* mib = std::getenv("VEK_BENCH_MIB")) file_size = std::strtoull(mib, nullptr, 10) << 20;
    // VEK_BENCH_DIR puts the files elsewhere (on a tmpfs, say, to tell the
    // cost of the disk from the cost of the processor).
    const char* parent = std::getenv("VEK_BENCH_DIR");
    std::string templ_string = std::string(parent != nullptr ? parent : "/tmp") + "/vekbench-e2e.XXXXXX";
    std::vector<char> templ(templ_string.begin(), templ_string.end());
    templ.push_back('\0');
    if (mkdtemp(templ.data()) == nullptr) return 1;
    work_dir = templ.data();
    vek::settings.quiet = true;
    vek::message_stream = stderr;
    benchkit::make_text_file(path("text"), file_size);
    benchkit::make_random_file(path("random"), file_size);

    const char* const datas[] = {"text", "random"};
    for (const char* data : datas) {
        for (bool compress : {true, false}) {
            const std::string suffix = std::string("/") + data + (compress ? "/compress" : "/plain");
            benchmark::RegisterBenchmark(("encode" + suffix).c_str(), BM_encode, data, compress)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("decode" + suffix).c_str(), BM_decode, data, compress)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    const std::size_t mib = file_size >> 20;
    for (const auto& [name, r] : results) {
        if (!r.ok || r.e2e <= 0 || r.stages <= 0) {
            std::printf("ratio: %s, %zu MiB: no figures (the run failed)\n", name.c_str(), mib);
            continue;
        }
        const double mb = static_cast<double>(file_size) / 1e6;
        std::printf("ratio: %s, %zu MiB: vek %.1f MB/s, stages %.1f MB/s, end-to-end/stages = %.2f (goal <= 1.30)\n",
                    name.c_str(), mib, mb / r.e2e, mb / r.stages, r.e2e / r.stages);
        std::printf("ratio: %s, %zu MiB: peak memory %ld KiB, peak/limit = %.2f (goal < 1.00 of 16 MiB)\n",
                    name.c_str(), mib, r.peak_kib, static_cast<double>(r.peak_kib) / PEAK_LIMIT_KIB);
    }
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
    benchmark::Shutdown();
    return 0;
}
