/*
 * Gives a test a throwaway directory and runs one program in it, with or without a
 * pseudo-terminal, feeding it scripted input and collecting what it writes. KeyDir owns the
 * directory from construction to destruction, and run points the child's HOME and VEKPATH there.
 * After the fork, run loops over the same round: carry out the steps that are due, reap the child,
 * poll the descriptors, move bytes. Output is kept per stream and also in one text in arrival
 * order, which the steps search for their prompts. The loop ends when the child is gone and both
 * output pipes are closed, or at the deadline.
 */
#include "harness/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vektest {

namespace {

// Aborts the whole test process, not just the current test. Call it right after the failing call,
// while errno still belongs to that call.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// Returns 0 even when the removal failed, because any other value would stop nftw and leave the
// rest of the tree behind.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

using clock_type = std::chrono::steady_clock;

}  // namespace

KeyDir::KeyDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made in the root of the
    // file system.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vektest.XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) die("mkdtemp");
    dir = buf.data();
}

// FTW_DEPTH visits the contents before their directory, which can only be removed once empty.
// FTW_PHYS does not follow symbolic links, so a link is removed and what it points to is left
// alone.
KeyDir::~KeyDir() { ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

std::string KeyDir::path(const std::string& name) const { return dir + "/" + name; }

// Unlinking first makes a new file, so a read-only old one is no obstacle and other hard links to
// it keep their bytes. The umask can take bits from the mode given to open, so fchmod sets it
// exactly.
void KeyDir::write(const std::string& name, const std::string& bytes, mode_t mode) const {
    std::string p = path(name);
    ::unlink(p.c_str());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) die("open for writing");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) die("write");
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// A missing file reads as an empty string, just like an empty one; use exists to tell them apart.
std::string KeyDir::read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat looks at the name itself, so a dangling symbolic link exists too.
bool KeyDir::exists(const std::string& name) const {
    struct stat st;
    return ::lstat(path(name).c_str(), &st) == 0;
}

// Permission bits without the file type; 0 when there is no such name.
mode_t KeyDir::mode(const std::string& name) const {
    struct stat st;
    if (::lstat(path(name).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> KeyDir::list() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order; sorting lets tests compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

Run run(const KeyDir& dir, const std::string& binary, const Options& opt) {
    ::signal(SIGPIPE, SIG_IGN);
    Run result;

    int master = -1;
    std::string slave_name;
    if (opt.terminal) {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // runner.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) die("posix_openpt");
        slave_name = ::ptsname(master);
    }

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) die("pipe");

    // The environment and argument vector are built before fork: only
    // async-signal-safe calls happen in the child.
    std::vector<std::string> env_strings = {
        "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.dir, "VEKPATH=" + dir.dir, "LANG=C", "TZ=UTC", "TERM=dumb"};
    // Drops the default of the same name before adding the new value, so the child never sees
    // both. The prefix includes the equals sign, so HOME does not match a longer name that starts
    // with it. Unsetting comes afterwards and wins for a name given in both.
    for (const auto& [k, v] : opt.env) {
        std::string prefix = k + "=";
        std::erase_if(env_strings, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        env_strings.push_back(prefix + v);
    }
    for (const auto& k : opt.unset) {
        std::string prefix = k + "=";
        std::erase_if(env_strings, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }
    // These pointers lead into env_strings, which must not change from here until execve.
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = {binary};
    arg_strings.insert(arg_strings.end(), opt.args.begin(), opt.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string cwd = opt.cwd.empty() ? dir.dir : opt.cwd;

    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::setsid();
        int slave = -1;
        // Only a session leader without a controlling terminal can take one, hence setsid before
        // this. Standard input stays the pipe even here, so typed keys reach the program only
        // through the terminal it opens itself.
        if (opt.terminal) {
            slave = ::open(slave_name.c_str(), O_RDWR);
            // Statuses 125, 126 and 127 stand for a failed terminal, directory change and execve.
            // _exit skips destructors and stdio flushing, which belong to the parent: an ordinary
            // exit could write buffered test output twice.
            if (slave < 0) _exit(125);
            ::ioctl(slave, TIOCSCTTY, 0);
            ::close(master);
        }
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (slave >= 0 && opt.stdout_on_terminal) ::dup2(slave, 1);
        if (slave >= 0 && opt.stderr_on_terminal) ::dup2(slave, 2);
        if (slave > 2) ::close(slave);
        // If the child kept the write end of its own input pipe, it would never see the end of
        // input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) _exit(126);
        // The program starts as from a login shell: default dispositions and no
        // blocked signals, whatever the test runner inherited or set (it ignores
        // SIGPIPE itself).
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Non-blocking, because a large input could otherwise block the parent on a full pipe while
    // the child is blocked on output nobody reads.
    int in_fd = in_pipe[1];
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    // The terminal is read without blocking: poll may call it readable and the
    // child then take the bytes back (a flush of its output queue), and a
    // blocking read would then wait for ever while the child waits for keys.
    if (master >= 0) ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    std::string pending_in = opt.input;
    std::string seen;  // everything the child wrote, in arrival order
    // Where the next prompt search begins: just past the last match. If the 17 characters of
    // "Remove it <y/N>? " match at 100, the search goes on from 117, so a repeated question needs
    // a new occurrence.
    size_t match_from = 0;
    size_t step = 0;
    bool out_open = true, err_open = true, tty_open = opt.terminal;
    int status = 0;
    bool exited = false;
    auto deadline = clock_type::now() + std::chrono::seconds(opt.timeout_seconds);

    // The master side reports the settings the child made on its terminal; canonical mode switched
    // off is taken as raw.
    auto terminal_is_raw = [&]() {
        struct termios t;
        if (master < 0 || ::tcgetattr(master, &t) != 0) return false;
        return (t.c_lflag & ICANON) == 0;
    };
    auto stdin_done = [&]() {
        // Without a terminal, typed answers travel on standard input, which
        // stays open until every step has been carried out.
        return pending_in.empty() && (opt.terminal || step >= opt.steps.size());
    };

    while (true) {
        // Carry out the next step once its prompt has appeared.
        while (step < opt.steps.size()) {
            const Step& s = opt.steps[step];
            size_t at = s.wait_for.empty() ? match_from : seen.find(s.wait_for, match_from);
            if (at == std::string::npos) break;
            // A prompt can show up before the child changes the terminal mode, and a change that
            // flushes input would discard keys typed too early. So the step waits for raw mode,
            // then a little longer.
            if (opt.terminal && s.raw && !terminal_is_raw()) break;
            if (opt.terminal && s.raw) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            match_from = at + s.wait_for.size();
            if (s.signal) {
                ::kill(pid, s.signal);
            } else if (opt.terminal) {
                size_t done = 0;
                // The terminal's input queue may be full, so the text goes out in parts, with
                // waits of up to 10 ms for room. The deadline keeps a child that never reads from
                // holding the loop.
                while (done < s.type.size() && clock_type::now() < deadline) {
                    ssize_t n = ::write(master, s.type.data() + done, s.type.size() - done);
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                        struct pollfd room = {master, POLLOUT, 0};
                        ::poll(&room, 1, 10);
                        continue;
                    }
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
            } else {
                pending_in += s.type;
            }
            ++step;
        }
        // Closing the pipe is what gives the child its end of input.
        if (in_fd >= 0 && stdin_done()) {
            ::close(in_fd);
            in_fd = -1;
        }

        if (!exited) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) exited = true;
        }
        // Exit alone is not enough, since the pipes may still hold output. A descendant that keeps
        // one of them open delays the end until the deadline.
        if (exited && !out_open && !err_open) break;
        if (clock_type::now() > deadline) {
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            // After a kill here the status becomes 128 + 9 = 137; timed_out tells this from a
            // program that was killed by other means.
            if (!exited) ::waitpid(pid, &status, 0);
            exited = true;
            break;
        }

        struct pollfd fds[4];
        int n = 0;
        // Slots are filled only for open descriptors, so their places shift; -1 marks one that is
        // not polled this round. The 10 ms limit on poll brings the loop back to steps, exit and
        // deadline even when nothing arrives.
        int idx_out = -1, idx_err = -1, idx_tty = -1, idx_in = -1;
        if (out_open) {
            idx_out = n;
            fds[n++] = {out_pipe[0], POLLIN, 0};
        }
        if (err_open) {
            idx_err = n;
            fds[n++] = {err_pipe[0], POLLIN, 0};
        }
        if (tty_open) {
            idx_tty = n;
            fds[n++] = {master, POLLIN, 0};
        }
        if (in_fd >= 0 && !pending_in.empty()) {
            idx_in = n;
            fds[n++] = {in_fd, POLLOUT, 0};
        }
        ::poll(fds, static_cast<nfds_t>(n), 10);

        char buf[4096];
        // Takes at most one buffer per round. POLLHUP counts as readable, because a closed writer
        // may raise nothing else and the read is what finds the end. A terminal whose other side
        // is closed gives an error instead of 0, which also ends it; EAGAIN and EINTR leave it
        // open.
        auto drain = [&](int idx, int fd, std::string& into, bool& open) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                into.append(buf, static_cast<size_t>(got));
                seen.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                open = false;
            }
        };
        drain(idx_out, out_pipe[0], result.out, out_open);
        drain(idx_err, err_pipe[0], result.err, err_open);
        drain(idx_tty, master, result.tty, tty_open);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(in_fd, pending_in.data(), pending_in.size());
            if (put > 0) {
                // A pipe may take only part of the text; the rest waits for a later round.
                pending_in.erase(0, static_cast<size_t>(put));
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                pending_in.clear();  // the child closed its standard input
            }
        }
    }

    if (in_fd >= 0) ::close(in_fd);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (master >= 0) ::close(master);
    result.steps_done = step;
    // Follows the shell's convention, 128 plus the signal number, so a test can check one number
    // for both kinds of ending.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

}  // namespace vektest
