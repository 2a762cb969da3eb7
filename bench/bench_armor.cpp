// Armor and de-armor of 64 MiB of random bytes (VEK_BENCH_MIB changes the
// size), file to file in this process, against coreutils `base64` and
// `base64 -d` on the same bytes in the same run (both read and write
// files; base64 wraps at 76 columns and has no checksum, we compute the
// CRC-24 as well). Goal: our throughput at least that of base64 (ratio >=
// 1.0). Peak memory: `vek -da` is run on the armor of 4 MiB and of the full
// size, and its peak resident set (VmHWM) must not grow with the size.
// VEK_BENCH_DIR names the directory to work in (default /tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "armor/reader.h"
#include "armor/writer.h"
#include "bench_common.h"
#include "support/globals.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

std::string work_dir;
std::size_t file_size = std::size_t{64} << 20;
std::map<std::string, double> seconds;

std::string path(const std::string& name) { return work_dir + "/" + name; }

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

using spawned = benchkit::run_figures;

// Runs `argv` with standard input and output redirected to files (empty
// name: /dev/null), polling its peak resident set until it exits.
spawned run(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
    benchkit::process_plan plan;
    plan.args = args;
    plan.env = {"VEKPATH=" + work_dir, "HOME=" + work_dir, "LANG=C", "TZ=UTC", "PATH=/usr/bin:/bin"};
    plan.work_dir = work_dir;
    if (!in.empty()) plan.in = in;
    if (!out.empty()) plan.out = out;
    plan.new_session = true;
    plan.search_path = true;
    return benchkit::run_process(plan, std::chrono::milliseconds(1));
}

void BM_armor_vek(benchmark::State& state) {
    for (auto _ : state) {
        static char out[PATH_MAX];
        std::snprintf(out, sizeof out, "%s", path("data.asc").c_str());
        const auto t0 = clock_type::now();
        const int rc = vek::armor_file(path("data").c_str(), out, sizeof out, "data", nullptr, false);
        const double s = since(t0);
        if (rc != vek::ARMOR_OK) state.SkipWithError("armor_file failed");
        state.SetIterationTime(s);
        seconds["armor/vek"] = s;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_dearmor_vek(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        const int rc = vek::de_armor_file(path("data.asc").c_str(), path("data.back").c_str(), nullptr);
        const double s = since(t0);
        if (rc != vek::DEARMOR_OK) state.SkipWithError("de_armor_file failed");
        state.SetIterationTime(s);
        seconds["dearmor/vek"] = s;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_base64(benchmark::State& state) {
    for (auto _ : state) {
        const spawned s = run({"base64", path("data")}, "", path("data.b64"));
        if (s.status != 0) state.SkipWithError("base64 failed");
        state.SetIterationTime(s.seconds);
        seconds["armor/base64"] = s.seconds;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_base64_decode(benchmark::State& state) {
    for (auto _ : state) {
        const spawned s = run({"base64", "-d", path("data.b64")}, "", path("data.b64back"));
        if (s.status != 0) state.SkipWithError("base64 -d failed");
        state.SetIterationTime(s.seconds);
        seconds["dearmor/base64"] = s.seconds;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

bool same_files(const std::string& a, const std::string& b) {
    return std::filesystem::file_size(a) == std::filesystem::file_size(b) &&
           run({"cmp", "-s", a, b}, "", "").status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* mib = std::getenv("VEK_BENCH_MIB")) file_size = std::strtoull(mib, nullptr, 10) << 20;
    const char* parent = std::getenv("VEK_BENCH_DIR");
    std::string templ = std::string(parent != nullptr ? parent : "/tmp") + "/vekbench-armor.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return 1;
    work_dir = templ;
    vek::settings.quiet = true;
    vek::settings.ARMORLINES = 0;  // one part, as base64 writes one stream
    vek::message_stream = std::fopen("/dev/null", "w");
    benchkit::make_random_file(path("data"), file_size);

    // Interleaved, so that both meet the same state of the page cache.
    using bench_fn = void (*)(benchmark::State&);
    const std::pair<const char*, bench_fn> cases[] = {{"armor/vek", BM_armor_vek},
                                                      {"armor/base64", BM_base64},
                                                      {"dearmor/vek", BM_dearmor_vek},
                                                      {"dearmor/base64", BM_base64_decode}};
    for (const auto& [name, fn] : cases)
        benchmark::RegisterBenchmark(name, fn)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    const double mb = static_cast<double>(file_size) / 1e6;
    const bool round_trip = same_files(path("data"), path("data.back"));
    for (const char* what : {"armor", "dearmor"}) {
        const double ours = seconds[std::string(what) + "/vek"];
        const double base = seconds[std::string(what) + "/base64"];
        if (ours <= 0 || base <= 0 || !round_trip) {
            std::printf("ratio: %s: no figures (a run failed)\n", what);
            continue;
        }
        std::printf("ratio: %s %zu MiB: vek %.0f MB/s, base64 %.0f MB/s, vek/base64 = %.2f (goal >= 1.00)\n", what,
                    file_size >> 20, mb / ours, mb / base, base / ours);
    }

    // Peak memory of whole `vek -da` runs at two sizes.
    long peaks[2] = {-1, -1};
    const std::size_t sizes[2] = {std::size_t{4} << 20, file_size};
    for (int i = 0; i < 2; ++i) {
        benchkit::make_random_file(path("m.bin"), sizes[i]);
        static char out[PATH_MAX];
        std::snprintf(out, sizeof out, "%s", path("m.asc").c_str());
        if (vek::armor_file(path("m.bin").c_str(), out, sizeof out, "m", nullptr, false) != vek::ARMOR_OK) break;
        std::filesystem::remove(path("m.vek"));
        const spawned s = run({VEK_BIN, "-da", "m.asc", "-o", "m.vek"}, "", "");
        if (s.status == 0 && same_files(path("m.bin"), path("m.vek"))) peaks[i] = s.peak_kib;
    }
    if (peaks[0] > 0 && peaks[1] > 0)
        std::printf(
            "ratio: vek -da peak memory: %zu MiB %ld KiB, %zu MiB %ld KiB, large/small = %.2f (goal: flat, <= 1.10)\n",
            sizes[0] >> 20, peaks[0], sizes[1] >> 20, peaks[1],
            static_cast<double>(peaks[1]) / static_cast<double>(peaks[0]));
    else
        std::printf("ratio: vek -da peak memory: no figures (a run failed)\n");

    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
    benchmark::Shutdown();
    return 0;
}
