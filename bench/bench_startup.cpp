// Start-up: `vek -h` (VEK_BIN) against /bin/true, each spawned and waited
// for, in a key directory of its own; the median over many runs of each,
// taken in turn so that both meet the same machine. Prints a "ratio:" line
// (goal: at most 1.3).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

constexpr int RUNS = 301;

double spawn_seconds(const benchkit::process_plan& plan) {
    const benchkit::run_figures fig = benchkit::run_process(plan);
    if (fig.status < 0) std::exit(1);
    return fig.seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/vek-startup-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return 1;
    benchkit::process_plan vek, truth;
    vek.args = {VEK_BIN, "-h"};
    truth.args = {"/bin/true"};
    vek.env = truth.env = {std::string("VEKPATH=") + dir, std::string("HOME=") + dir, "PATH=/usr/bin:/bin"};
    std::vector<double> ours, base;
    for (int i = 0; i < RUNS; ++i) {
        ours.push_back(spawn_seconds(vek));
        base.push_back(spawn_seconds(truth));
    }
    rmdir(dir);
    const double a = median(ours), b = median(base);
    std::printf("start-up, median of %d runs: vek -h %.3f ms, /bin/true %.3f ms\n", RUNS, a * 1e3, b * 1e3);
    std::printf("ratio: vek -h start-up vs /bin/true: %.2f (goal <= 1.3)\n", a / b);
    return 0;
}
