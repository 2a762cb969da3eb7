// Start-up: `vek -h` (VEK_BIN) against /bin/true, each spawned and waited
// for, in a key directory of its own; the median over many runs of each,
// taken in turn so that both meet the same machine. Prints a "ratio:" line
// (goal: at most 1.3).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int RUNS = 301;

double spawn_seconds(const char* path, char* const argv[], char* const envp[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, path, &actions, nullptr, argv, envp) != 0) std::exit(1);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double>(end - start).count();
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
    std::string vekpath = std::string("VEKPATH=") + dir, home = std::string("HOME=") + dir;
    char* envp[] = {vekpath.data(), home.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    char* vek_argv[] = {const_cast<char*>("vek"), const_cast<char*>("-h"), nullptr};
    char* true_argv[] = {const_cast<char*>("true"), nullptr};
    std::vector<double> ours, base;
    for (int i = 0; i < RUNS; ++i) {
        ours.push_back(spawn_seconds(VEK_BIN, vek_argv, envp));
        base.push_back(spawn_seconds("/bin/true", true_argv, envp));
    }
    rmdir(dir);
    const double a = median(ours), b = median(base);
    std::printf("start-up, median of %d runs: vek -h %.3f ms, /bin/true %.3f ms\n", RUNS, a * 1e3, b * 1e3);
    std::printf("ratio: vek -h start-up vs /bin/true: %.2f (goal <= 1.3)\n", a / b);
    return 0;
}
