// Deflate and inflate against zlib (raw deflate, 8 KiB window, memLevel 8,
// level 6), measured in the same run on a corpus built the same way every
// time: the C++ standard library headers of this machine concatenated in
// sorted order of their paths, then seeded random bytes, then repetitive
// data. Prints MB/s, the output sizes, peak memory of a fresh process doing
// one run of each, and "ratio:" lines (ours against zlib).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "compress/deflate.h"
#include "compress/inflate.h"

// Builds two corpora in memory, compresses each with our deflater and with zlib, and goes on only
// if our streams decode back to the input. The streams, and files holding the same bytes, feed
// benchmarks that point into the corpus vector. A reporter collects median times by benchmark
// name, and main looks those names up again to print ratios. Peak memory comes last: the program
// starts itself again with `--peak`, and that child runs one coder and returns its high-water mark
// through a result file. The corpus files must outlive those runs.
extern char** environ;

namespace {

using bytes = std::vector<unsigned char>;

constexpr const char* HEADER_DIR = "/usr/include/c++/12";
constexpr int ZLIB_LEVEL = 6;
// The minus sign selects raw deflate, with no zlib header or trailer, and 13 gives a window of
// 2^13 = 8192 bytes. Compressor and decompressor are set up with the same value.
constexpr int ZLIB_WINDOW_BITS = -13;
constexpr int ZLIB_MEM_LEVEL = 8;
// Buffer size handed to the zlib file helpers, which cut anything above their own 64 KiB buffers
// down to that size.
constexpr std::size_t PIECE = 16384;

// ---------------------------------------------------------------- corpus

bytes header_text(std::size_t* files) {
    // Walks the directory with the error_code overloads, so a missing directory gives an empty
    // result, which main reports, instead of an exception. An error during the walk ends it and
    // keeps the paths found so far. A header that cannot be opened is left out of the text.
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(HEADER_DIR, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) paths.push_back(it->path().string());
    // Directory iteration order is unspecified; sorting makes the concatenation the same on every
    // run over the same headers.
    std::sort(paths.begin(), paths.end());
    bytes out;
    for (const auto& p : paths) {
        std::FILE* f = std::fopen(p.c_str(), "rb");
        if (f == nullptr) continue;
        unsigned char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    *files = paths.size();
    return out;
}

// Takes the top byte of each 64-bit draw. The fixed seed and the standard's exact definition of
// mt19937_64 give the same bytes every time.
bytes random_part(std::size_t size) {
    std::mt19937_64 rng(20240601);
    bytes out(size);
    for (std::size_t i = 0; i < size; i++) out[i] = static_cast<unsigned char>(rng() >> 56);
    return out;
}

// Each round appends three kinds of redundancy: 50 copies of a 45-byte phrase (2250 bytes), a run
// of 2000 equal digits, and 1000 bytes stepping by k, so 5250 bytes in all. For 2 MiB that makes
// 400 rounds, the last one cut short.
bytes repetitive_part(std::size_t size) {
    const std::string phrase = "The quick brown fox jumps over the lazy dog; ";
    bytes out;
    out.reserve(size);
    unsigned k = 0;
    while (out.size() < size) {
        for (int r = 0; r < 50 && out.size() < size; r++) out.insert(out.end(), phrase.begin(), phrase.end());
        for (int i = 0; i < 2000 && out.size() < size; i++) out.push_back(static_cast<unsigned char>('0' + k % 10));
        // The product is cut to its low 8 bits: with k = 3 the bytes run 0, 3, 6 up to 255 and go
        // on at 2, while k = 0 gives 1000 zero bytes.
        for (unsigned i = 0; i < 1000 && out.size() < size; i++) out.push_back(static_cast<unsigned char>(i * k));
        k++;
    }
    // Phrases are inserted whole and can overshoot by up to 44 bytes; this trims the result to
    // exactly `size`.
    out.resize(size);
    return out;
}

// ---------------------------------------------------------------- coders

bytes ours_deflate(const bytes& in) {
    bytes out(vek::deflate_bound(in.size()));
    long n = vek::deflate_memory(in.data(), in.size(), out.data(), out.size());
    // A negative result means failure and becomes an empty vector; cast directly, it would ask for
    // an enormous size.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// Owns one zlib stream for its lifetime, so that repeated runs pay for a reset but not for setting
// the stream up again. A copy would share the zlib state behind `z`, and both destructors would
// end it.
struct zlib_deflater {
    z_stream z{};
    zlib_deflater() {
        if (deflateInit2(&z, ZLIB_LEVEL, Z_DEFLATED, ZLIB_WINDOW_BITS, ZLIB_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
            std::abort();
    }
    ~zlib_deflater() { deflateEnd(&z); }
    std::size_t run(const bytes& in, bytes& out) {
        // Forgets the previous input but keeps the allocated buffers. It also sets total_out back
        // to zero, which makes the value returned below the length of this run alone.
        deflateReset(&z);
        z.next_in = const_cast<unsigned char*>(in.data());
        // zlib counts in uInt, so the input and the output buffer must each have a size that fits
        // in that type.
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // With the whole input given at once, Z_STREAM_END comes back only if `out` had room for
        // the complete stream. Callers therefore size it with deflateBound; a buffer too small
        // aborts.
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
        return z.total_out;
    }
};

struct zlib_inflater {
    z_stream z{};
    zlib_inflater() {
        if (inflateInit2(&z, ZLIB_WINDOW_BITS) != Z_OK) std::abort();
    }
    ~zlib_inflater() { inflateEnd(&z); }
    // Decodes a whole stream in one call, so `out` must hold at least the full decoded size. A
    // damaged or truncated stream, or too small a buffer, aborts instead of returning a short
    // count.
    std::size_t run(const bytes& in, bytes& out) {
        inflateReset(&z);
        z.next_in = const_cast<unsigned char*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
        return z.total_out;
    }
};

bytes zlib_deflate(const bytes& in) {
    zlib_deflater d;
    // The bound depends on the window and memory level of the stream, so the deflater has to be
    // initialised first.
    bytes out(deflateBound(&d.z, in.size()) + 64);
    out.resize(d.run(in, out));
    return out;
}

// ---------------------------------------------------------------- peak memory

int peak_child(const std::string& mode, const char* path, const char* result) {
    // Runs inside the spawned child. Mode "none" opens the same files but codes nothing, which
    // gives the idle baseline. Each kind of failure has its own exit code from 2 to 5, and the
    // parent takes any nonzero code as no figure.
    std::FILE* in = std::fopen(path, "rb");
    std::FILE* out = std::fopen("/dev/null", "wb");
    if (in == nullptr || out == nullptr) return 2;
    if (mode == "ours-deflate") {
        (void)vek::compress_to_stream(in, out);
    } else if (mode == "zlib-deflate") {
        benchkit::zlib_deflate_file(in, out, PIECE);
    } else if (mode == "ours-inflate") {
        if (vek::expand_from_stream(in, out) != 0) return 3;
    } else if (mode == "zlib-inflate") {
        benchkit::zlib_inflate_file(in, out, PIECE);
    } else if (mode != "none") {
        return 4;
    }
    std::fclose(in);
    std::fclose(out);
    std::FILE* r = std::fopen(result, "w");
    if (r == nullptr) return 5;
    // Read after the coder has finished: VmHWM is a high-water mark, so memory already freed still
    // counts.
    std::fprintf(r, "%ld\n", benchkit::peak_kib_of(0));
    std::fclose(r);
    return 0;
}

// Returns the child's peak in KiB, or -1 if the start, the run or the reading of the result fails.
// The five arguments before the null must keep the count and order that main tests for at its top.
long peak_once(const char* self, const char* mode, const std::string& path, const std::string& result) {
    const char* argv[] = {self, "--peak", mode, path.c_str(), result.c_str(), nullptr};
    pid_t pid;
    // /proc/self/exe names the running binary whatever the current directory or PATH; `self` only
    // fills the child's argv[0].
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    std::FILE* r = std::fopen(result.c_str(), "r");
    if (r == nullptr) return -1;
    long kib = -1;
    if (std::fscanf(r, "%ld", &kib) != 1) kib = -1;
    std::fclose(r);
    // Removed so that a later run cannot pick up an old figure and the directory is empty when
    // main calls rmdir.
    std::remove(result.c_str());
    return kib;
}

// The least of three runs: page-level noise only ever adds.
long peak_kib(const char* self, const char* mode, const std::string& path, const std::string& result) {
    long best = -1;
    for (int i = 0; i < 3; i++) {
        long k = peak_once(self, mode, path, result);
        // One failed run voids the figure, so a minimum always stands for three runs: 4100, 4080
        // and 4096 KiB give 4080.
        if (k < 0) return -1;
        if (best < 0 || k < best) best = k;
    }
    return best;
}

// ---------------------------------------------------------------- reporting

// Keeps the median CPU time per iteration of every benchmark, in seconds.
class collecting_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Only the median aggregate is kept. The key is function_name, the name as registered,
        // because the full benchmark name also carries suffixes for settings such as the minimum
        // time and repetitions, and main's lookups would miss it.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && r.iterations > 0)
                seconds[r.run_name.function_name] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

// One input with its two compressed forms, each held in memory for the buffer benchmarks and on
// disk for the file benchmarks and the memory runs.
struct corpus {
    std::string name;
    bytes data;
    bytes ours_z;
    bytes zlib_z;
    std::string file, ours_file, zlib_file;
};

void write_file(const std::string& path, const bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// Registers nine benchmarks per corpus, named kind/coder/corpus. main builds the same names to
// find the times, so a name changed here has to change there too.
void register_all(std::vector<corpus>& corpora) {
    for (corpus& c : corpora) {
        // The lambdas keep this pointer and run much later, so the vector must not grow, move its
        // elements or be destroyed before the benchmarks have run.
        auto* cp = &c;
        auto tune = [](benchmark::internal::Benchmark* b) {
            // The repetitions are needed for more than steadiness: the library computes a median
            // only from repeated runs, and the reporter collects nothing else.
            b->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(3)->ReportAggregatesOnly(true);
        };
        tune(benchmark::RegisterBenchmark(("deflate/ours/" + c.name).c_str(), [cp](benchmark::State& st) {
            // Allocated before the loop, so the timing covers coding and not the allocation of the
            // output.
            bytes out(vek::deflate_bound(cp->data.size()));
            for (auto _ : st) {
                long n = vek::deflate_memory(cp->data.data(), cp->data.size(), out.data(), out.size());
                benchmark::DoNotOptimize(n);
            }
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * cp->data.size()));
        }));
        tune(benchmark::RegisterBenchmark(("deflate/zlib/" + c.name).c_str(), [cp](benchmark::State& st) {
            zlib_deflater d;
            bytes out(deflateBound(&d.z, cp->data.size()) + 64);
            for (auto _ : st) benchmark::DoNotOptimize(d.run(cp->data, out));
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * cp->data.size()));
        }));
        // Here each decoder reads the stream of its own encoder, so the comparison reflects the
        // streams as well as the decoders.
        tune(benchmark::RegisterBenchmark(("inflate/ours/" + c.name).c_str(), [cp](benchmark::State& st) {
            bytes out(cp->data.size());
            for (auto _ : st) {
                std::size_t n = 0;
                if (vek::inflate_memory(cp->ours_z.data(), cp->ours_z.size(), out.data(), out.size(), &n) != 0)
                    st.SkipWithError("inflate failed");
                benchmark::DoNotOptimize(n);
            }
            // Throughput counts decoded bytes, not compressed ones, so streams of different
            // lengths can be compared.
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * cp->data.size()));
        }));
        tune(benchmark::RegisterBenchmark(("inflate/zlib/" + c.name).c_str(), [cp](benchmark::State& st) {
            zlib_inflater d;
            bytes out(cp->data.size());
            for (auto _ : st) benchmark::DoNotOptimize(d.run(cp->zlib_z, out));
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * cp->data.size()));
        }));
        // Our stream decoder on zlib's stream: the same input for both.
        tune(benchmark::RegisterBenchmark(("inflate/ours-on-zlib/" + c.name).c_str(), [cp](benchmark::State& st) {
            bytes out(cp->data.size());
            for (auto _ : st) {
                std::size_t n = 0;
                if (vek::inflate_memory(cp->zlib_z.data(), cp->zlib_z.size(), out.data(), out.size(), &n) != 0)
                    st.SkipWithError("inflate failed");
                benchmark::DoNotOptimize(n);
            }
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * cp->data.size()));
        }));
        // The file interfaces, file to /dev/null, against zlib in 16 KiB pieces.
        tune(benchmark::RegisterBenchmark(("deflate-file/ours/" + c.name).c_str(), [cp](benchmark::State& st) {
            // Opening and closing both files is part of the timed work, for our coder and for zlib
            // alike.
            for (auto _ : st) {
                std::FILE* in = std::fopen(cp->file.c_str(), "rb");
                std::FILE* out = std::fopen("/dev/null", "wb");
                (void)vek::compress_to_stream(in, out);
                std::fclose(in);
                std::fclose(out);
            }
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * cp->data.size()));
        }));
        tune(benchmark::RegisterBenchmark(("deflate-file/zlib/" + c.name).c_str(), [cp](benchmark::State& st) {
            for (auto _ : st) {
                std::FILE* in = std::fopen(cp->file.c_str(), "rb");
                std::FILE* out = std::fopen("/dev/null", "wb");
                benchkit::zlib_deflate_file(in, out, PIECE);
                std::fclose(in);
                std::fclose(out);
            }
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * cp->data.size()));
        }));
        tune(benchmark::RegisterBenchmark(("inflate-file/ours/" + c.name).c_str(), [cp](benchmark::State& st) {
            for (auto _ : st) {
                std::FILE* in = std::fopen(cp->ours_file.c_str(), "rb");
                std::FILE* out = std::fopen("/dev/null", "wb");
                if (vek::expand_from_stream(in, out) != 0) st.SkipWithError("inflate failed");
                std::fclose(in);
                std::fclose(out);
            }
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * cp->data.size()));
        }));
        tune(benchmark::RegisterBenchmark(("inflate-file/zlib/" + c.name).c_str(), [cp](benchmark::State& st) {
            for (auto _ : st) {
                std::FILE* in = std::fopen(cp->zlib_file.c_str(), "rb");
                std::FILE* out = std::fopen("/dev/null", "wb");
                benchkit::zlib_inflate_file(in, out, PIECE);
                std::fclose(in);
                std::fclose(out);
            }
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * cp->data.size()));
        }));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before anything else: a child that first built the corpora would count them in
    // its peak memory.
    if (argc == 5 && std::strcmp(argv[1], "--peak") == 0) return peak_child(argv[2], argv[3], argv[4]);

    std::size_t files = 0;
    bytes text = header_text(&files);
    if (text.empty()) {
        std::fprintf(stderr, "no headers under %s\n", HEADER_DIR);
        return 1;
    }
    // Copied here because `text` is moved into the corpus list further down.
    bytes mixed = text;
    bytes r = random_part(1 << 20);
    bytes p = repetitive_part(2 << 20);
    mixed.insert(mixed.end(), r.begin(), r.end());
    mixed.insert(mixed.end(), p.begin(), p.end());

    char dir_template[] = "/tmp/bench_compress.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 1;
    const std::string dir = dir_template;

    std::vector<corpus> corpora;
    // The order is relied on below: index 0 is printed as the text corpus, and index 1 as the
    // mixed one, which also serves the memory runs.
    corpora.push_back({"text", std::move(text), {}, {}, "", "", ""});
    corpora.push_back({"mixed", std::move(mixed), {}, {}, "", "", ""});
    for (corpus& c : corpora) {
        c.ours_z = ours_deflate(c.data);
        c.zlib_z = zlib_deflate(c.data);
        c.file = dir + "/" + c.name;
        c.ours_file = c.file + ".ours";
        c.zlib_file = c.file + ".zlib";
        write_file(c.file, c.data);
        write_file(c.ours_file, c.ours_z);
        write_file(c.zlib_file, c.zlib_z);
        // Both streams must give the corpus back before any figure counts.
        bytes back(c.data.size());
        std::size_t n = 0;
        if (vek::inflate_memory(c.ours_z.data(), c.ours_z.size(), back.data(), back.size(), &n) != 0 ||
            n != back.size() || back != c.data) {
            std::fprintf(stderr, "our stream of %s does not decode to it\n", c.name.c_str());
            return 1;
        }
        // Decoding our stream with zlib as well catches a mistake that our encoder and decoder
        // share and that would cancel out in the check above.
        zlib_inflater zi;
        if (zi.run(c.ours_z, back) != c.data.size() || back != c.data) {
            std::fprintf(stderr, "zlib does not decode our stream of %s\n", c.name.c_str());
            return 1;
        }
    }

    register_all(corpora);
    benchmark::Initialize(&argc, argv);
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\ncorpus text: %zu bytes, the %zu files under %s in sorted order\n", corpora[0].data.size(), files,
                HEADER_DIR);
    std::printf("corpus mixed: text + 1 MiB seeded random + 2 MiB repetitive = %zu bytes\n", corpora[1].data.size());
    std::printf("zlib %s: raw deflate, windowBits %d, memLevel %d, level %d\n\n", zlibVersion(), ZLIB_WINDOW_BITS,
                ZLIB_MEM_LEVEL, ZLIB_LEVEL);
    // Converts a median time to MB/s with 1 MB = 10^6 bytes: 10,000,000 bytes in 0.05 s give 200.
    // A benchmark that did not run, for instance because a filter left it out, gives 0.
    auto mbps = [&](const std::string& name, std::size_t size) {
        auto it = reporter.seconds.find(name);
        return it == reporter.seconds.end() || it->second <= 0 ? 0.0 : static_cast<double>(size) / it->second / 1e6;
    };
    for (const corpus& c : corpora) {
        const std::size_t n = c.data.size();
        struct pair {
            const char* what;
            std::string ours, zlib;
        };
        const pair pairs[] = {
            {"deflate_speed", "deflate/ours/" + c.name, "deflate/zlib/" + c.name},
            {"inflate_speed", "inflate/ours/" + c.name, "inflate/zlib/" + c.name},
            {"inflate_speed_same_stream", "inflate/ours-on-zlib/" + c.name, "inflate/zlib/" + c.name},
            {"deflate_file_speed", "deflate-file/ours/" + c.name, "deflate-file/zlib/" + c.name},
            {"inflate_file_speed", "inflate-file/ours/" + c.name, "inflate-file/zlib/" + c.name},
        };
        for (const pair& pr : pairs) {
            double o = mbps(pr.ours, n), z = mbps(pr.zlib, n);
            std::printf("%-26s %-6s ours %8.1f MB/s  zlib %8.1f MB/s\n", pr.what, c.name.c_str(), o, z);
            // Speeds are ours over zlib's, so above 1 means ours is faster; without a zlib figure
            // the ratio is printed as 0. For the size ratio further down, below 1 means our output
            // is smaller.
            std::printf("ratio: %s_%s = %.3f\n", pr.what, c.name.c_str(), z > 0 ? o / z : 0.0);
        }
        std::printf("%-26s %-6s ours %10zu B    zlib %10zu B   (input %zu B)\n", "deflate_size", c.name.c_str(),
                    c.ours_z.size(), c.zlib_z.size(), n);
        std::printf("ratio: deflate_size_%s = %.4f\n\n", c.name.c_str(),
                    static_cast<double>(c.ours_z.size()) / static_cast<double>(c.zlib_z.size()));
    }

    const corpus& m = corpora[1];
    const std::string result = dir + "/peak";
    // Cost of the process itself, subtracted below to isolate what a coder adds. With 4000 KiB
    // idle, 4300 for ours and 4200 for zlib, the peak ratio is 1.024 but the working memory ratio
    // is 300 / 200 = 1.5.
    long base = peak_kib(argv[0], "none", m.file, result);
    long od = peak_kib(argv[0], "ours-deflate", m.file, result);
    long zd = peak_kib(argv[0], "zlib-deflate", m.file, result);
    long oi = peak_kib(argv[0], "ours-inflate", m.ours_file, result);
    long zi = peak_kib(argv[0], "zlib-inflate", m.zlib_file, result);
    std::printf("peak memory (least VmHWM of three fresh processes, mixed corpus file to /dev/null): idle %ld KiB\n",
                base);
    std::printf("  deflate: ours %ld KiB (+%ld), zlib %ld KiB (+%ld)\n", od, od - base, zd, zd - base);
    std::printf("  inflate: ours %ld KiB (+%ld), zlib %ld KiB (+%ld)\n", oi, oi - base, zi, zi - base);
    if (od > 0 && zd > 0)
        std::printf("ratio: deflate_peak_rss = %.3f\n", static_cast<double>(od) / static_cast<double>(zd));
    if (oi > 0 && zi > 0)
        std::printf("ratio: inflate_peak_rss = %.3f\n", static_cast<double>(oi) / static_cast<double>(zi));
    // Both must exceed the idle figure, or the quotient would divide by zero or turn negative.
    if (od > base && zd > base)
        std::printf("ratio: deflate_working_memory = %.3f\n",
                    static_cast<double>(od - base) / static_cast<double>(zd - base));
    if (oi > base && zi > base)
        std::printf("ratio: inflate_working_memory = %.3f\n",
                    static_cast<double>(oi - base) / static_cast<double>(zi - base));

    // Files go first, since rmdir removes only an empty directory.
    for (const corpus& c : corpora) {
        std::remove(c.file.c_str());
        std::remove(c.ours_file.c_str());
        std::remove(c.zlib_file.c_str());
    }
    rmdir(dir.c_str());
    benchmark::Shutdown();
    return 0;
}
