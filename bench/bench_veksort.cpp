// Sorting a keyring of 20 000 keys by each sort key, against copying the same
// file in the same run.
//
// The sorter runs as the built program (VEKSORT_BIN, started like cp, so both
// pay for a process) and, separately, as a library call. Baselines: `cp` as a
// process, a plain read+write copy, and the same copy with an fsync (which the
// sorter does before it renames the new keyring into place).
//
// The keyring is synthetic: 20 000 keys with random user IDs, key IDs, dates
// and sizes between 512 and 2048 bits, each with a trust packet, one user ID,
// a signature and their trust packets. A second keyring where every key has
// the same size shows the cost of long runs of equal keys in the quicksort.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cmdline.h"
#include "keyring.h"
#include "../tests/unit/veksort/ring_builder.h"

extern char** environ;

namespace {

std::string work_dir;
std::string mixed_ring;  // the keyring bytes, sizes 512..2048
std::string same_ring;   // every key 1024 bits

std::string make_ring(bool one_size) {
    static const char* first[] = {"Jane",  "John", "Amy",  "Bob", "Carla", "Dmitri", "Eve",  "Farid",
                                  "Grace", "Hiro", "Ines", "Jon", "Kim",   "Lars",   "Mona", "Nils"};
    static const char* last[] = {"Doe",   "Public", "Adams", "Brown", "Chen",     "Diaz", "Evans",  "Fox",
                                 "Gupta", "Hansen", "Ito",   "Jones", "Kowalski", "Lee",  "Moreau", "Novak"};
    std::mt19937 rng(20000);
    std::string ring;
    for (int i = 0; i < veksort::MAX_KEYS; ++i) {
        ringbuild::ring_key k;
        k.id32 = static_cast<uint32_t>(rng());
        k.bits = one_size ? 1024 : static_cast<uint16_t>(512 + rng() % 1537);
        k.created = 700000000 + static_cast<uint32_t>(rng() % 1000000000);
        k.user_ids = {std::string(first[rng() % 16]) + " " + last[rng() % 16] + " " + std::to_string(rng() % 1000) +
                      " <u" + std::to_string(i) + "@example.org>"};
        ring += ringbuild::key_block(k);
    }
    return ring;
}

// Writes `bytes` to `path`; with `sync`, waits until they are on disk. The
// sorter's runs start from a keyring written to disk: otherwise its fsync
// would also wait for the writeback of the copy the benchmark has just made
// (rewriting a file in place starts that writeback at once), a cost that
// belongs to the set-up, and that cp never meets.
void write_file(const std::string& path, const std::string& bytes, bool sync = false) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (sync) fsync(fd);
    close(fd);
}

int spawn_wait(const std::vector<std::string>& args) {
    benchkit::process_plan plan;
    plan.args = args;
    plan.in.clear();
    return benchkit::run_process(plan).status;
}

int plain_copy(const std::string& from, const std::string& to, bool sync) {
    const int in = open(from.c_str(), O_RDONLY);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) return -1;
    static char buffer[64 * 1024];
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) {
        if (write(out, buffer, static_cast<size_t>(n)) != n) return -1;
    }
    if (sync) fsync(out);
    close(in);
    close(out);
    return 0;
}

// Waits until everything written to the work directory's file system so
// far is on disk, so that a sorter run does not queue its fsync behind the
// writeback of the copies the baselines left behind.
void settle_disk() {
    const int fd = open(work_dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    (void)syncfs(fd);
    close(fd);
}

const std::string& ring_for(int which) { return which == 0 ? mixed_ring : same_ring; }

void BM_cp(benchmark::State& state) {
    const std::string src = work_dir + "/src.vek", dst = work_dir + "/dst.vek";
    write_file(src, mixed_ring);
    for (auto _ : state) {
        if (spawn_wait({"/bin/cp", src, dst}) != 0) state.SkipWithError("cp failed");
    }
}

void BM_copy(benchmark::State& state) {
    const std::string src = work_dir + "/src.vek", dst = work_dir + "/dst.vek";
    write_file(src, mixed_ring);
    for (auto _ : state) {
        if (plain_copy(src, dst, state.range(0) != 0) != 0) state.SkipWithError("copy failed");
    }
}

// range(0): option index; range(1): 0 mixed sizes, 1 one size.
const char* const OPTIONS[] = {"+u", "+k", "+s", "+d", "-r"};

void BM_veksort_program(benchmark::State& state) {
    const std::string ring = work_dir + "/pubring.vek";
    const std::string option = OPTIONS[state.range(0)];
    settle_disk();
    for (auto _ : state) {
        state.PauseTiming();
        write_file(ring, ring_for(static_cast<int>(state.range(1))), true);
        state.ResumeTiming();
        if (spawn_wait({VEKSORT_BIN, option, ring}) != 0) state.SkipWithError("veksort failed");
    }
}

void BM_veksort_library(benchmark::State& state) {
    const std::string ring = work_dir + "/pubring.vek";
    veksort::sort_run run;
    if (veksort::parse_option(OPTIONS[state.range(0)], run) != 0) state.SkipWithError("option");
    run.out = std::fopen("/dev/null", "w");
    settle_disk();
    for (auto _ : state) {
        state.PauseTiming();
        write_file(ring, ring_for(static_cast<int>(state.range(1))), true);
        state.ResumeTiming();
        if (veksort::process_keyring(ring, run) != 0) state.SkipWithError("process_keyring failed");
    }
    std::fclose(run.out);
}

// The disk and the processors are shared with other work, and an fsync now
// and then waits much longer than usual: every figure is the median of a few
// repetitions.
constexpr int REPETITIONS = 5;

struct Collector : benchmark::ConsoleReporter {
    std::map<std::string, double> ms;  // median real time per iteration
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
                ms[r.run_name.str()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

benchmark::internal::Benchmark* timed(benchmark::internal::Benchmark* b) {
    return b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/bench-veksort-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    work_dir = tmpl;
    mixed_ring = make_ring(false);
    same_ring = make_ring(true);
    std::printf("keyring: %d keys, %zu bytes\n", veksort::MAX_KEYS, mixed_ring.size());

    timed(benchmark::RegisterBenchmark("cp", BM_cp));
    timed(benchmark::RegisterBenchmark("copy", BM_copy)->Arg(0));
    timed(benchmark::RegisterBenchmark("copy+fsync", BM_copy)->Arg(1));
    for (int o = 0; o < 5; ++o) {
        const std::string name = std::string("veksort ") + OPTIONS[o];
        timed(benchmark::RegisterBenchmark(name.c_str(), BM_veksort_program)->Args({o, 0}));
        timed(benchmark::RegisterBenchmark((name + " (library)").c_str(), BM_veksort_library)->Args({o, 0}));
    }
    timed(benchmark::RegisterBenchmark("veksort +s, all keys 1024 bits", BM_veksort_program)->Args({2, 1}));

    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);

    auto find = [&](const std::string& prefix) {
        for (const auto& [name, t] : collector.ms) {
            if (name.rfind(prefix + "/", 0) == 0 || name == prefix) return t;
        }
        return 0.0;
    };
    const double cp = find("cp"), copy = find("copy"), copy_sync = find("copy+fsync");
    std::printf("\nmedians of %d repetitions\n", REPETITIONS);
    std::printf("baselines: cp %.2f ms, read+write copy %.2f ms, copy+fsync %.2f ms\n", cp, copy, copy_sync);
    for (const auto& [name, t] : collector.ms) {
        if (name.rfind("veksort", 0) != 0) continue;
        std::printf("ratio: %-40s %8.2f ms  vs cp %5.2fx  vs copy %5.2fx  vs copy+fsync %5.2fx\n",
                    name.substr(0, name.find('/')).c_str(), t, cp > 0 ? t / cp : 0.0, copy > 0 ? t / copy : 0.0,
                    copy_sync > 0 ? t / copy_sync : 0.0);
    }
    return 0;
}
