// Runs the built binaries the way a user would: in a fresh key directory,
// with a clean environment, answers typed at a pseudo-terminal that is the
// child's controlling terminal, and standard output and standard error
// captured apart.
//
//   vektest::KeyDir dir;                       // VEKPATH and HOME point here
//   dir.write("letter.txt", "hello\n");
//   vektest::Run r = vektest::run(dir, VEK_BIN, {.args = {"-w", "letter.txt"}});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_NE(r.out.find("wiped and deleted"), std::string::npos);
//
// Typed answers wait for a prompt: each Step waits until its text has
// appeared on standard output, standard error or the terminal (after the
// point where the previous step matched), then waits until the terminal is
// in raw mode (the child is reading a key), and only then types.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vektest {

// A throw-away directory, removed with everything in it at destruction.
struct KeyDir {
    KeyDir();
    ~KeyDir();
    KeyDir(const KeyDir&) = delete;
    KeyDir& operator=(const KeyDir&) = delete;

    std::string dir;  // absolute path, no trailing '/'

    std::string path(const std::string& name) const;  // dir + "/" + name
    void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const;
    std::string read(const std::string& name) const;  // whole file; empty if missing
    bool exists(const std::string& name) const;       // lstat succeeds
    mode_t mode(const std::string& name) const;       // permission bits, 0 if missing
    std::vector<std::string> list() const;            // names in dir, sorted, without . and ..
};

// One interaction at the terminal or with the process.
struct Step {
    std::string wait_for;  // text to wait for; empty: act at once
    std::string type;      // bytes typed at the terminal ("\n" ends a line, "\x03" is Ctrl-C)
    int signal = 0;        // if non-zero, sent to the child instead of typing
    bool raw = true;       // wait for the terminal to be in raw mode before typing
};

struct Options {
    std::vector<std::string> args;                         // argv[1..]
    std::vector<std::pair<std::string, std::string>> env;  // added to the clean environment
    std::vector<std::string> unset;                        // names removed (e.g. "VEKPATH")
    std::string input;                                     // written to standard input, which is then closed
    bool terminal = true;                                  // false: no controlling terminal at all (setsid, no pty)
    bool stdout_on_terminal = false;  // standard output is the terminal too (its text lands in Run::tty)
    bool stderr_on_terminal = false;  // standard error is the terminal too (its text lands in Run::tty)
    std::vector<Step> steps;          // done in order
    std::string cwd;                  // working directory; default: the key directory
    int timeout_seconds = 120;        // the child is killed after this long
};

struct Run {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
    std::string tty;  // what the child wrote to the terminal
    bool timed_out = false;
    size_t steps_done = 0;  // how many steps were carried out
    std::string all() const { return out + err + tty; }
};

// Runs `binary` with `opt`. The clean environment holds PATH, HOME and
// VEKPATH (the key directory), LANG=C, TZ=UTC, TERM=dumb, then opt.env.
Run run(const KeyDir& dir, const std::string& binary, const Options& opt);

// True when `hay` contains `needle`.
inline bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string file_bytes(const std::string& path) {
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

// The bytes of the file `name` the program ships in docs/ (the catalogue,
// the help files); empty when it cannot be read.
inline std::string shipped(const std::string& name) {
    return file_bytes(std::string(VEK_TEST_FIXTURES) + "/../../docs/" + name);
}

}  // namespace vektest
