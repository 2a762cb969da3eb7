// Pieces shared by the benchmark programs: reproducible input files, the
// zlib baseline through files, peak memory of a process, and a reporter that
// keeps each run's throughput for the ratio lines.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace benchkit {

inline constexpr std::size_t FILE_PIECE = 64 * 1024;

// `size` bytes of English-like text from a fixed vocabulary with a skewed
// word choice; the same bytes on every run. Written in pieces.
inline void make_text_file(const std::string& name, std::size_t size) {
    static const char* const words[] = {
        "the", "of",      "and",    "to",     "in",     "a",      "is",     "that",    "for",   "it",
        "as",  "was",     "with",   "be",     "by",     "on",     "not",    "he",      "this",  "are",
        "or",  "his",     "from",   "at",     "which",  "but",    "have",   "an",      "had",   "they",
        "you", "were",    "their",  "one",    "all",    "we",     "can",    "her",     "has",   "there",
        "key", "message", "signed", "public", "secret", "window", "stream", "literal", "packet"};
    constexpr std::size_t n_words = sizeof words / sizeof words[0];
    std::mt19937 rng(1);
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::string piece;
    std::size_t written = 0;
    unsigned line = 0;
    while (written < size) {
        piece.clear();
        while (piece.size() < FILE_PIECE) {
            unsigned r = rng() % 1000;
            piece += words[(r * r / 1000) * n_words / 1000];
            if (++line > 9 && rng() % 4 == 0) {
                piece += ".\n";
                line = 0;
            } else {
                piece += ' ';
            }
        }
        std::size_t n = std::min(piece.size(), size - written);
        std::fwrite(piece.data(), 1, n, f);
        written += n;
    }
    std::fclose(f);
}

// `size` seeded random bytes, the same on every run.
inline void make_random_file(const std::string& name, std::size_t size) {
    std::mt19937_64 rng(20240601);
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::vector<std::uint64_t> piece(FILE_PIECE / 8);
    for (std::size_t written = 0; written < size; written += FILE_PIECE) {
        for (auto& v : piece) v = rng();
        std::fwrite(piece.data(), 1, std::min(FILE_PIECE, size - written), f);
    }
    std::fclose(f);
}

// The zlib baseline as the product is measured against it: raw deflate with
// an 8 KiB window (windowBits -13), memLevel 8, level 6, through files in
// pieces of `piece` bytes (at most FILE_PIECE).
inline void zlib_deflate_file(std::FILE* in, std::FILE* out, std::size_t piece = FILE_PIECE) {
    static unsigned char ibuf[FILE_PIECE], obuf[FILE_PIECE];
    piece = std::min(piece, FILE_PIECE);
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    int flush;
    do {
        z.avail_in = static_cast<uInt>(std::fread(ibuf, 1, piece, in));
        z.next_in = ibuf;
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = obuf;
            z.avail_out = static_cast<uInt>(piece);
            deflate(&z, flush);
            std::fwrite(obuf, 1, piece - z.avail_out, out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    std::fflush(out);
}

inline void zlib_inflate_file(std::FILE* in, std::FILE* out, std::size_t piece = FILE_PIECE) {
    static unsigned char ibuf[FILE_PIECE], obuf[FILE_PIECE];
    piece = std::min(piece, FILE_PIECE);
    z_stream z{};
    if (inflateInit2(&z, -13) != Z_OK) std::abort();
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.avail_in = static_cast<uInt>(std::fread(ibuf, 1, piece, in));
        if (z.avail_in == 0) break;
        z.next_in = ibuf;
        do {
            z.next_out = obuf;
            z.avail_out = static_cast<uInt>(piece);
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
            std::fwrite(obuf, 1, piece - z.avail_out, out);
        } while (z.avail_out == 0 && rc != Z_STREAM_END);
    }
    inflateEnd(&z);
    std::fflush(out);
}

// Peak resident set (VmHWM, KiB) of process `pid`, or of this process when
// `pid` is 0; -1 when it cannot be read. (getrusage's maxrss is no use for a
// spawned child: Linux carries the parent's high-water mark over the exec.)
inline long peak_kib_of(pid_t pid) {
    char name[64];
    if (pid == 0)
        std::snprintf(name, sizeof name, "/proc/self/status");
    else
        std::snprintf(name, sizeof name, "/proc/%d/status", static_cast<int>(pid));
    std::FILE* f = std::fopen(name, "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

struct run_figures {
    double seconds = 0;
    long peak_kib = -1;
    int status = -1;  // -1 when the program could not be started
};

// How run_process starts a program.
struct process_plan {
    std::vector<std::string> args;  // args[0]: a path, or a name looked up in PATH with `search_path`
    std::vector<std::string> env;   // empty: this process's environment
    std::string work_dir;           // empty: this process's
    std::string in = "/dev/null";   // standard input (empty: this process's)
    std::string out = "/dev/null";  // standard output, made or truncated (standard error: /dev/null)
    bool new_session = false;       // no controlling terminal: nothing is typed
    bool search_path = false;
};

// Runs `plan` and times it from the start to its end. With a `poll` above
// zero the child's peak resident set (VmHWM) is read that often until it
// ends, which disturbs the timing a little; without, it is only waited for.
inline run_figures run_process(const process_plan& plan, std::chrono::microseconds poll = {}) {
    std::vector<std::string> arg_strings = plan.args, env_strings = plan.env;
    std::vector<char*> argv, envp;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!plan.in.empty()) posix_spawn_file_actions_addopen(&actions, 0, plan.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, plan.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!plan.work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, plan.work_dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (plan.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    run_figures fig;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    char* const* const environment = plan.env.empty() ? environ : envp.data();
    const int rc = plan.search_path ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environment)
                                    : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fig;
    for (;;) {
        siginfo_t info{};
        const int flags = WEXITED | WNOWAIT | (poll.count() > 0 ? WNOHANG : 0);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0 && info.si_pid == pid) break;
        const long kib = peak_kib_of(pid);
        if (kib > fig.peak_kib) fig.peak_kib = kib;
        std::this_thread::sleep_for(poll);
    }
    const auto end = std::chrono::steady_clock::now();
    int status = 0;
    (void)waitpid(pid, &status, 0);
    fig.seconds = std::chrono::duration<double>(end - start).count();
    fig.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return fig;
}

// Runs the program `binary` with `args` in `work_dir` (VEKPATH and HOME
// there, no terminal, standard streams on /dev/null), polling its peak
// resident set every `poll` until it exits. A failed start leaves status -1.
inline run_figures run_vek(const char* binary, const std::string& work_dir, const std::vector<std::string>& args,
                           std::chrono::microseconds poll) {
    process_plan plan;
    plan.args = {binary};
    plan.args.insert(plan.args.end(), args.begin(), args.end());
    plan.env = {"VEKPATH=" + work_dir, "HOME=" + work_dir, "TZ=UTC", "LANG=C", "PATH=/usr/bin:/bin"};
    plan.work_dir = work_dir;
    plan.new_session = true;
    return run_process(plan, poll);
}

struct command_figures {
    double seconds = 0;
    long peak_kib = 0;
};

// Runs the command `args` (args[0] a path) in this process's environment
// with standard input, output and error on /dev/null; aborts when it cannot
// be started. Timed runs only wait; with `watch` the child's peak memory
// (VmHWM) is read every millisecond until it ends, which disturbs the
// timing, so those runs are not timed.
inline command_figures run_command(const std::vector<std::string>& args, bool watch = false) {
    process_plan plan;
    plan.args = args;
    const run_figures fig = run_process(plan, watch ? std::chrono::microseconds(1000) : std::chrono::microseconds(0));
    if (fig.status < 0) std::abort();
    return {fig.seconds, fig.peak_kib < 0 ? 0 : fig.peak_kib};
}

// The median time of `rounds` runs of `args`, `prepare` run before each
// outside the timing, and the peak memory of one more, watched run.
template <typename F>
command_figures median_of_runs(int rounds, const std::vector<std::string>& args, F prepare) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        times.push_back(run_command(args).seconds);
    }
    std::sort(times.begin(), times.end());
    command_figures r;
    r.seconds = times[times.size() / 2];
    prepare();
    r.peak_kib = run_command(args, true).peak_kib;
    return r;
}

struct paired_figures {
    double seconds = 0;  // the command's median time
    double ratio = 0;    // the median of its time over the baseline's, run by run
    long peak_kib = 0;
};

// `rounds` runs of `args`, each right after a run of `baseline` (prepare
// run before each pair, outside the timing), so that a drift of the
// machine's speed touches both sides of every ratio alike; and the peak
// memory of one more, watched run.
template <typename F>
paired_figures median_against(int rounds, const std::vector<std::string>& args,
                              const std::vector<std::string>& baseline, F prepare) {
    std::vector<double> times, ratios;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        const double base = run_command(baseline).seconds;
        const double t = run_command(args).seconds;
        times.push_back(t);
        ratios.push_back(t / base);
    }
    std::sort(times.begin(), times.end());
    std::sort(ratios.begin(), ratios.end());
    paired_figures r;
    r.seconds = times[times.size() / 2];
    r.ratio = ratios[ratios.size() / 2];
    prepare();
    r.peak_kib = run_command(args, true).peak_kib;
    return r;
}

// Copies the file `from` to `to` with cp.
inline void copy_file(const std::string& from, const std::string& to) { (void)run_command({"/bin/cp", from, to}); }

// Prints as usual and keeps the bytes_per_second of every plain run, by
// benchmark name.
struct throughput_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> bytes_per_second;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) bytes_per_second[r.benchmark_name()] = it->second;
        }
    }
};

}  // namespace benchkit
