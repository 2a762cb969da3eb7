// Message lookup and character conversion, each against its baseline in the
// same run:
// - translate() of every message of the program with LANGUAGE de (the
//   shipped language.txt and its index) against LANGUAGE en, where the
//   English text is returned directly; and whole runs of `vek -c` on a small
//   file in German against the same runs in English (goal: at most 1.1);
// - conversion of 64 MiB of ISO 8859-1 text to code page 850 with to_local,
//   byte by byte as the copies do it, against glibc's iconv on the same
//   bytes (goal: at least 1.0).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "support/charset.h"
#include "support/globals.h"
#include "support/translate.h"

extern char** environ;

namespace {

constexpr std::size_t CONVERT_SIZE = std::size_t{64} << 20;

std::string work_dir;
std::vector<std::string> messages;

std::vector<std::string> source_messages() {
    std::vector<std::string> list;
    const std::string src = VEK_SOURCE_DIR;
    std::FILE* p = popen(("python3 " + src + "/scripts/messages.py --hex " + src + "/src").c_str(), "r");
    if (p == nullptr) return list;
    static char line[65536];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string text;
        for (const char* h = line; h[0] != '\0' && h[0] != '\n' && h[1] != '\0'; h += 2)
            text += static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16));
        list.push_back(text);
    }
    pclose(p);
    return list;
}

void use_language(const char* language) {
    std::snprintf(vek::settings.LANGUAGE, sizeof vek::settings.LANGUAGE, "%s", language);
    std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "latin1");
    vek::charset_setup();
    vek::translate_reset();
}

void translate_all(benchmark::State& state, const char* language) {
    use_language(language);
    (void)vek::translate("");  // opens the catalogue and reads the index once
    for (auto _ : state) {
        for (const std::string& m : messages) benchmark::DoNotOptimize(vek::translate(m.c_str()));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}

void BM_translate_de(benchmark::State& state) { translate_all(state, "de"); }
void BM_translate_en(benchmark::State& state) { translate_all(state, "en"); }

// One `vek -c` of a small file in `language`, with VEKPATH the work directory.
void run_vek_c(const char* language) {
    const std::string vekpath = "VEKPATH=" + work_dir;
    const std::string lang = std::string("+language=") + language;
    const std::string in = work_dir + "/small.txt";
    std::vector<std::string> args = {VEK_BIN, "+batchmode", "+force", lang, "-c",
                                     in,      "-z",         "pw",     "-o", work_dir + "/small.vek"};
    benchkit::process_plan plan;
    plan.args = args;
    plan.env = {vekpath, "PATH=/usr/bin:/bin"};
    plan.in.clear();
    if (benchkit::run_process(plan).status != 0) std::abort();
}

// Median wall-clock seconds of `pairs` runs in each language, the two taken
// in turn so that the load of the machine falls on both alike.
void time_runs(int pairs, double* de, double* en) {
    std::vector<double> t_de, t_en;
    for (int i = 0; i < pairs; ++i) {
        for (int which = 0; which < 2; ++which) {
            const bool german = (i + which) % 2 == 0;
            const auto start = std::chrono::steady_clock::now();
            run_vek_c(german ? "de" : "en");
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (german ? t_de : t_en).push_back(s);
        }
    }
    std::sort(t_de.begin(), t_de.end());
    std::sort(t_en.begin(), t_en.end());
    *de = t_de[t_de.size() / 2];
    *en = t_en[t_en.size() / 2];
}

// ISO 8859-1 text with an accented letter in every few characters.
std::vector<char> latin1_text() {
    std::vector<char> v(CONVERT_SIZE);
    const char* sample =
        "Gr\xFC\xDF"
        "e aus K\xF6ln, caf\xE9 cr\xE8me, se\xF1or, \xC5ngstr\xF6m.\n";
    const std::size_t n = std::strlen(sample);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = sample[i % n];
    return v;
}

void BM_convert_vek(benchmark::State& state) {
    std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "cp850");
    vek::charset_setup();
    const std::vector<char> in = latin1_text();
    std::vector<char> out(in.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < in.size(); ++i)
            out[i] = static_cast<char>(vek::to_local(static_cast<unsigned char>(in[i])));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_convert_iconv(benchmark::State& state) {
    std::vector<char> in = latin1_text();
    std::vector<char> out(in.size());
    iconv_t cd = iconv_open("CP850", "ISO-8859-1");
    if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
    for (auto _ : state) {
        char* ip = in.data();
        char* op = out.data();
        std::size_t il = in.size();
        std::size_t ol = out.size();
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// Keeps the items_per_second of every plain run too, by benchmark name.
struct language_reporter : benchkit::throughput_reporter {
    std::map<std::string, double> items_per_second;
    void ReportRuns(const std::vector<Run>& runs) override {
        throughput_reporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) items_per_second[r.benchmark_name()] = it->second;
        }
    }
};

BENCHMARK(BM_translate_de);
BENCHMARK(BM_translate_en);
BENCHMARK(BM_convert_vek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_convert_iconv)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv("VEK_BENCH_DIR");
    char templ[4096];
    std::snprintf(templ, sizeof templ, "%s/veklang.XXXXXX", base != nullptr ? base : "/tmp");
    if (mkdtemp(templ) == nullptr) return 1;
    work_dir = templ;
    std::filesystem::copy_file(std::string(VEK_SOURCE_DIR) + "/docs/language.txt", work_dir + "/language.txt");
    std::ofstream(work_dir + "/small.txt") << "A short letter.\nTwo lines.\n";
    setenv("VEKPATH", work_dir.c_str(), 1);
    messages = source_messages();
    if (messages.empty()) return 1;

    benchmark::Initialize(&argc, argv);
    language_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double de = reporter.items_per_second["BM_translate_de"];
    const double en = reporter.items_per_second["BM_translate_en"];
    if (de > 0 && en > 0)
        std::printf("ratio: translate %zu messages: German %.2f us, English %.3f us a message, de/en time = %.1f\n",
                    messages.size(), 1e6 / de, 1e6 / en, en / de);
    double run_de = 0;
    double run_en = 0;
    run_vek_c("de");  // the first German run writes language.idx
    time_runs(100, &run_de, &run_en);
    if (run_de > 0 && run_en > 0)
        std::printf(
            "ratio: vek -c small file, median of 100: German %.2f ms, English %.2f ms, de/en = %.2f "
            "(goal <= 1.1)\n",
            run_de * 1e3, run_en * 1e3, run_de / run_en);
    const double ours = reporter.bytes_per_second["BM_convert_vek"];
    const double iconv_rate = reporter.bytes_per_second["BM_convert_iconv"];
    if (ours > 0 && iconv_rate > 0)
        std::printf(
            "ratio: convert 64 MiB latin1 -> cp850: vek %.0f MB/s, iconv %.0f MB/s, vek/iconv = %.2f "
            "(goal >= 1.0)\n",
            ours / 1e6, iconv_rate / 1e6, ours / iconv_rate);
    benchmark::Shutdown();
    std::filesystem::remove_all(work_dir);
    return 0;
}
