// Names that are not plain regular files, met where vek reads, writes or
// wipes: symbolic links, directories, FIFOs, device nodes, pipes given as
// /dev/stdin; names that came from a message with control characters in
// them; and the exit statuses of the failures on these paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::expect_no_temporary_files;
using vektest::give_seed;
using vektest::has;
using vektest::KeyDir;
using vektest::Options;
using vektest::Step;
using vektest::vek;

// What kind_of finds at a path, judged on the name itself and not on what a link points to. The
// tests compare it before and after a run to prove that vek neither removed nor replaced a node.
enum class kind { missing, regular, directory, link, chr, blk, fifo };

kind kind_of(const std::string& path) {
    struct stat st {};
    // lstat, not stat: stat would follow a symbolic link and report its target, so a link swapped
    // for a regular file would look the same as one left alone. A failure of lstat for whatever
    // reason counts as missing.
    if (::lstat(path.c_str(), &st) != 0) return kind::missing;
    if (S_ISLNK(st.st_mode)) return kind::link;
    if (S_ISDIR(st.st_mode)) return kind::directory;
    if (S_ISCHR(st.st_mode)) return kind::chr;
    if (S_ISBLK(st.st_mode)) return kind::blk;
    if (S_ISFIFO(st.st_mode)) return kind::fifo;
    // Whatever matched no test above ends here, so a socket would be called regular too.
    return kind::regular;
}

// A character device node like /dev/null (1, 3) named `name` in `dir`;
// false when this process may not make device nodes.
bool make_null_node(const KeyDir& dir, const std::string& name) {
    // On failure errno is left as mknod set it, and the callers print it as the reason for
    // skipping.
    return ::mknod(dir.path(name).c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

// A block device node with a number no driver serves (240 is kept for
// local use), so that nothing real could be written through it.
bool make_block_node(const KeyDir& dir, const std::string& name) {
    return ::mknod(dir.path(name).c_str(), S_IFBLK | 0600, makedev(240, 0)) == 0;
}

// Writes `bytes` into the FIFO `path` once a reader has opened it, from a
// thread of its own; gives up after a while when no reader comes.
struct fifo_writer {
    // Started in the constructor's body and not in an initialiser: members are initialised in the
    // order declared, so a thread started here at once could run before `wrote` exists.
    std::thread thread;
    std::atomic<bool> wrote{false};

    fifo_writer(const std::string& path, std::string bytes) {
        // The path and bytes are captured by value because the thread outlives the constructor's
        // arguments. `this` is captured as well, so the object has to stay where it is until the
        // join.
        thread = std::thread([this, path, bytes] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int fd = -1;
            while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody has it
                // open for reading, so the loop can retry every 10 ms and still keep its deadline.
                // A blocking open would wait for ever if vek never opened the FIFO, and the join
                // would hang with it.
                fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // No reader came within 30 seconds: nothing is written and `wrote` stays false.
            if (fd < 0) return;
            ::fcntl(fd, F_SETFL, 0);
            // The fcntl above has cleared O_NONBLOCK, so a write larger than the free room in the
            // pipe waits for the reader instead of coming back short.
            wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            ::close(fd);
        });
    }
    // The join has to come before the members go, since the thread still uses `wrote`. It ends
    // even without a reader, because the thread's own deadline does.
    ~fifo_writer() { thread.join(); }
};

// A bare literal packet (header 0xAC) holding `data` under `name`.
std::string literal_packet(const std::string& name, const std::string& data) {
    // The body is the mode byte, one byte of name length, the name, four zero bytes of time, then
    // the data. The packet's length is a single byte as well, so 6 + name + data must not exceed
    // 255. A 19-byte name with "payload" gives 1 + 1 + 19 + 4 + 7 = 32, a packet of 34 bytes with
    // its header.
    std::string body = std::string("b") + static_cast<char>(name.size()) + name + std::string(4, '\0') + data;
    return std::string("\xAC", 1) + static_cast<char>(body.size()) + body;
}

// ------------------------------------------------------------------ the wipe

TEST(WipeSpecialFiles, RefusesWhatIsNotARegularFileAndTouchesNothing) {
    // Each case gets a fresh directory, makes one node in it, asks for a wipe by name and checks
    // three things: the refusal with status 3, the node still of its kind, and the neighbouring
    // file unchanged.
    struct wipe_case {
        const char* label;
        kind made;
        const char* named;  // the kind as the message names it
    };
    const std::vector<wipe_case> cases = {
        {"symbolic link", kind::link, "symbolic link"},
        {"FIFO", kind::fifo, "FIFO"},
        {"character device", kind::chr, "character device"},
        {"block device", kind::blk, "block device"},
    };
    for (const wipe_case& c : cases) {
        SCOPED_TRACE(c.label);
        KeyDir dir;
        // In the symbolic link case this is what the link leads to, so a wipe that followed the
        // link would show up as changed bytes here.
        dir.write("target", "the target's own bytes\n");
        const std::string node = dir.path("node");
        // Only the one branch that matches the case runs. The link's target is relative, and so
        // resolves inside the test's own directory.
        bool made = true;
        if (c.made == kind::link) made = ::symlink("target", node.c_str()) == 0;
        if (c.made == kind::fifo) made = ::mkfifo(node.c_str(), 0600) == 0;
        if (c.made == kind::chr) made = make_null_node(dir, "node");
        if (c.made == kind::blk) made = make_block_node(dir, "node");
        if (!made) {
            // Making device nodes usually needs privilege. Only this case is passed over; the link
            // and FIFO cases still count.
            std::printf("skipped %s: device nodes cannot be made here (%s)\n", c.label, std::strerror(errno));
            continue;
        }
        // Opening a FIFO for writing blocks while it has no reader, so a wipe that opened the node
        // before looking at its kind would hang. The time limit turns that into a failure.
        vektest::Run r = vek(dir, {"-w", "node"}, {.timeout_seconds = 20});
        EXPECT_FALSE(r.timed_out) << r.all();
        EXPECT_EQ(r.status, 3) << r.all();
        EXPECT_TRUE(
            has(r.out, std::string("\n\aError: 'node' is a ") + c.named + ", not a regular file; it is not wiped.\n"))
            << r.out;
        EXPECT_EQ(kind_of(node), c.made);
        EXPECT_EQ(dir.read("target"), "the target's own bytes\n");
    }
}

// Here the wipe follows an encoding, and the link does not fail the run: the encoding reads
// through it and ends with status 0, while a plain -w on a link ends with 3. Link and target must
// both survive.
TEST(WipeSpecialFiles, WipeAfterEncodingLeavesALinkedInputAlone) {
    KeyDir dir;
    give_seed(dir);
    dir.write("target", "secret text\n");
    ASSERT_EQ(::symlink("target", dir.path("link.txt").c_str()), 0);
    vektest::Run r = vek(dir, {"-c", "link.txt", "-w", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_FALSE(has(r.out, "wiped and deleted")) << r.out;
    EXPECT_EQ(kind_of(dir.path("link.txt")), kind::link);
    EXPECT_EQ(dir.read("target"), "secret text\n");
}

// ------------------------------------------------------------------ outputs

TEST(OutputSpecialFiles, ACharacterDeviceIsWrittenInPlace) {
    KeyDir dir;
    give_seed(dir);
    dir.write("a.txt", "to nowhere\n");
    if (!make_null_node(dir, "null")) GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
    // Encoding, with and without the overwrite settings; then decoding.
    for (std::vector<std::string> extra :
         {std::vector<std::string>{}, {"+batchmode=on"}, {"+force=on"}, {"+batchmode=on", "+force=on"}}) {
        // Four encodings: no setting, each overwrite setting alone, and both together. None may
        // ask about overwriting, although the name exists.
        std::vector<std::string> args = {"-c", "a.txt", "-z", "pw", "-o", "null"};
        args.insert(args.end(), extra.begin(), extra.end());
        vektest::Run r = vek(dir, args, {.terminal = false});
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_FALSE(has(r.out, "already exists")) << r.out;
        // Output finished by renaming a temporary file over the name would leave a regular file
        // here, even with status 0.
        EXPECT_EQ(kind_of(dir.path("null")), kind::chr);
    }
    // Makes a.vek, the message that the decoding runs below read.
    ASSERT_EQ(vek(dir, {"-c", "a.txt", "-z", "pw"}, {.terminal = false}).status, 0);
    for (const char* setting : {"+force=off", "+force=on"}) {
        vektest::Run r = vek(dir, {"a.vek", "-z", "pw", "-o", "null", setting}, {.terminal = false});
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_EQ(kind_of(dir.path("null")), kind::chr);
    }
    expect_no_temporary_files(dir);
}

TEST(OutputSpecialFiles, DevNullInAPrivateMountNamespace) {
    // /dev/null itself, as a user names it; a fresh /dev in a private mount
    // namespace keeps the host's out of reach. That /dev is read-only, as it
    // is to a user: no temporary file may be needed there.
    KeyDir dir;
    give_seed(dir);
    dir.write("a.txt", "to nowhere\n");
    // Each exit status names the step that failed: 99 the private /dev could not be set up, 1 or 2
    // the first or second encoding, 3 the device was replaced.
    const std::string script =
        "mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && mount -o remount,ro /dev || exit 99\n"
        "\"$VEK\" -c a.txt -z pw -o /dev/null +force=on </dev/null || exit 1\n"
        "\"$VEK\" -c a.txt -z pw -o /dev/null +batchmode=on </dev/null || exit 2\n"
        "test -c /dev/null || exit 3\n";
    vektest::Run r = vektest::run(dir, "/usr/bin/unshare",
                                  {.args = {"-m", "--propagation", "private", "/bin/sh", "-c", script},
                                   .env = {{"VEK", VEK_BIN}},
                                   .terminal = false});
    // Status 1 has two possible sources, unshare itself failing or the script's first encoding
    // failing, so it only skips the test when the error text names unshare. 127 is the usual
    // status for a command that could not be found.
    if (r.status == 99 || r.status == 127 || (r.status == 1 && has(r.err, "unshare")))
        GTEST_SKIP() << "no private mount namespace here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.all();
}

// Covers encoding and decoding, with and without +force=on, since forcing an overwrite must not
// extend to directories, FIFOs or block devices.
TEST(OutputSpecialFiles, OtherKindsAreRefusedWithAMessage) {
    KeyDir dir;
    give_seed(dir);
    dir.write("a.txt", "text\n");
    ASSERT_EQ(::mkdir(dir.path("outdir").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
    ASSERT_EQ(vek(dir, {"-c", "a.txt", "-z", "pw"}, {.terminal = false}).status, 0);
    struct out_case {
        std::vector<std::string> args;
        const char* name;
        const char* named;
        kind made;
    };
    std::vector<out_case> cases = {
        {{"-c", "a.txt", "-z", "pw", "-o", "outdir"}, "outdir", "directory", kind::directory},
        {{"-c", "a.txt", "-z", "pw", "-o", "outdir", "+force=on"}, "outdir", "directory", kind::directory},
        {{"-c", "a.txt", "-z", "pw", "-o", "pipe"}, "pipe", "FIFO", kind::fifo},
        {{"a.vek", "-z", "pw", "-o", "outdir"}, "outdir", "directory", kind::directory},
        {{"a.vek", "-z", "pw", "-o", "pipe", "+force=on"}, "pipe", "FIFO", kind::fifo},
    };
    // The block device joins the table only where it can be made; the other cases run regardless.
    if (make_block_node(dir, "block"))
        cases.push_back({{"a.vek", "-z", "pw", "-o", "block", "+force=on"}, "block", "block device", kind::blk});
    for (const out_case& c : cases) {
        SCOPED_TRACE(c.args[0] + " -o " + c.name);
        // A yes typed at every question: none may come, let alone for ever.
        vektest::Run r =
            vek(dir, c.args, {.steps = {Step{.wait_for = "Overwrite", .type = "y\r"}}, .timeout_seconds = 20});
        EXPECT_FALSE(r.timed_out) << r.all();
        // The step waits for an overwrite question, so zero steps done proves that none was asked.
        EXPECT_EQ(r.steps_done, 0u) << r.all();
        EXPECT_EQ(r.status, 3) << r.all();
        EXPECT_TRUE(has(r.out, std::string("\n\aOutput file '") + c.name + "' is a " + c.named +
                                   ", not a regular file; it is not replaced.\n"))
            << r.out;
        EXPECT_EQ(kind_of(dir.path(c.name)), c.made);
    }
    // The decode run's name line is ended before the refusal.
    vektest::Run named = vek(dir, {"a.vek", "-z", "pw", "-o", "outdir"}, {.terminal = false});
    EXPECT_TRUE(has(named.out, "\nPlaintext filename: outdir\n")) << named.out;
    expect_no_temporary_files(dir);
}

// ------------------------------------------------------------------ inputs

TEST(InputSpecialFiles, AFifoIsReadOnceIntoAPrivateCopy) {
    KeyDir dir;
    give_seed(dir);
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
    const std::string text = vektest::random_bytes(20000, 5);
    vektest::Run r;
    {
        // The inner scope joins the writer before any assertion runs. It writes once and closes,
        // so a second opening of the FIFO by vek would find no writer and wait until the time
        // limit.
        fifo_writer writer(dir.path("fifo"), text);
        // 40 seconds outlasts the writer's 30, so the writer has given up before a stuck run is
        // ended.
        r = vek(dir, {"-c", "fifo", "-z", "pw", "-o", "out.vek"}, {.timeout_seconds = 40});
    }
    ASSERT_FALSE(r.timed_out) << r.all();
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(kind_of(dir.path("fifo")), kind::fifo);
    ASSERT_EQ(vek(dir, {"out.vek", "-z", "pw", "-o", "back"}, {.terminal = false}).status, 0);
    // The full round trip shows that the private copy held all 20000 bytes in order.
    EXPECT_TRUE(dir.read("back") == text);
    expect_no_temporary_files(dir);
}

// Bytes taken from a pipe are gone, so a second pass over the input would find it empty. The round
// trip fails unless vek works from what it read the first time.
TEST(InputSpecialFiles, APipeNamedAsDevStdinIsReadOnce) {
    KeyDir dir;
    give_seed(dir);
    // Encode from the pipe, then decode a message that arrives the same way.
    vektest::Run enc = vek(dir, {"-c", "/dev/stdin", "-z", "pw", "-o", "piped.vek"}, {.input = "through a pipe\n"});
    ASSERT_EQ(enc.status, 0) << enc.all();
    const std::string message = dir.read("piped.vek");
    vektest::Run dec = vek(dir, {"/dev/stdin", "-z", "pw", "-o", "back"}, {.input = message});
    ASSERT_EQ(dec.status, 0) << dec.all();
    EXPECT_EQ(dir.read("back"), "through a pipe\n");
    expect_no_temporary_files(dir);
}

TEST(InputSpecialFiles, ConfigurationOnlyFromARegularFile) {
    struct config_case {
        const char* label;
        // A lambda without captures converts to this plain function pointer. Each returns 0 on
        // success, as the system calls do.
        int (*make)(const std::string&);
    };
    const std::vector<config_case> cases = {
        {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }},
        {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
        {"link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }},
    };
    for (const config_case& c : cases) {
        SCOPED_TRACE(c.label);
        KeyDir dir;
        ASSERT_EQ(c.make(dir.path("vek.ini")), 0);
        // Reading the FIFO would block and /dev/zero never ends, so a configuration reader that
        // did not check the kind first would run into the time limit.
        vektest::Run r = vek(dir, {}, {.timeout_seconds = 20});
        EXPECT_FALSE(r.timed_out) << r.all();
        EXPECT_EQ(r.status, 5) << r.all();  // the screen for a run without files
        EXPECT_TRUE(
            has(r.err, "Configuration file " + dir.path("vek.ini") + " is not a regular file; it is not read.\n"))
            << r.err;
    }
    // A link to a regular file is read as that file.
    KeyDir dir;
    // The missing warning alone would not prove that the file was read; the setting's visible
    // effect on the output does.
    dir.write("real.ini", "VERBOSE = 0\n");
    ASSERT_EQ(::symlink("real.ini", dir.path("vek.ini").c_str()), 0);
    vektest::Run r = vek(dir, {});
    EXPECT_FALSE(has(r.err, "not a regular file")) << r.err;
    EXPECT_TRUE(has(r.out, "Current time: ")) << r.out;  // quiet moved it to standard output
}

// ------------------------------------------------------------------ names from messages

TEST(RecordedNames, ControlCharactersAreShownAndSavedAsQuestionMarks) {
    KeyDir dir;
    const std::string hostile = "\x1b[2J\x1b]0;owned\x07x.txt";
    // Every control character becomes one question mark and the printable rest of each escape
    // sequence stays: the two ESC bytes and the BEL give three marks, and the length remains 19.
    const std::string tamed = "?[2J?]0;owned?x.txt";
    dir.write("a.vek", literal_packet(hostile, "payload"));
    vektest::Run kept = vek(dir, {"a.vek", "-p", "-l"}, {.terminal = false});
    ASSERT_EQ(kept.status, 0) << kept.all();
    EXPECT_EQ(dir.read(tamed), "payload");
    EXPECT_TRUE(has(kept.out, "Original plaintext file name was: '" + tamed + "'\n")) << kept.out;
    // ESC is the byte to search for, because vek sounds BEL in messages of its own.
    EXPECT_EQ(kept.all().find('\x1b'), std::string::npos) << kept.all();

    // Display-only: the name offered for saving.
    ASSERT_EQ(::unlink(dir.path(tamed).c_str()), 0);
    dir.write("b.vek", literal_packet(hostile, "shown\n"));
    // The empty answer at the second prompt accepts the name in brackets, which therefore has to
    // be the tamed one, both as displayed and as saved.
    vektest::Run shown = vek(dir, {"-m", "b.vek"},
                             {.steps = {Step{.wait_for = "Save this file permanently (y/N)? ", .type = "y\r"},
                                        Step{.wait_for = "[" + tamed + "]: ", .type = "\r"}},
                              .timeout_seconds = 20});
    ASSERT_EQ(shown.status, 0) << shown.all();
    EXPECT_EQ(shown.steps_done, 2u) << shown.all();
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    EXPECT_EQ(dir.read(tamed), "shown\n");
}

// ------------------------------------------------------------------ statuses

TEST(FailureStatuses, EachPathEndsWithItsStatus) {
    // Longer than the 4096 bytes Linux allows for a path.
    const std::string long_name(5000, 'o');
    struct status_case {
        const char* label;
        std::vector<std::string> args;
        Options extra;
        int status;
        std::string says;
    };
    // The last two cases differ in where a temporary file can go. With TMP set to "." one can be
    // made, and the run fails only when it creates the output, with status 3. With /proc as both
    // TMP and output directory there is no place for one, and the status is 127.
    const std::vector<status_case> cases = {
        {"missing input", {"-c", "none.txt", "-z", "pw"}, {}, 2, "\n\aFile 'none.txt' does not exist.\n"},
        {"directory to encode", {"-c", "dirin", "-z", "pw"}, {}, 2, "\n\aError: 'dirin' is a directory, not a file.\n"},
        {"directory to decode", {"dirin"}, {}, 2, "\n\aError: 'dirin' is a directory, not a file.\n"},
        {"overwrite declined when encoding",
         {"-c", "a.txt", "-z", "pw"},
         {.steps = {Step{.wait_for = "Overwrite (y/N)? ", .type = "n\r"}, Step{.wait_for = "name: ", .type = "\r"}}},
         3,
         "Enter new file name: "},
        {"overwrite declined when decoding",
         {"a.vek", "-z", "pw", "-o", "a.txt"},
         {.steps = {Step{.wait_for = "Overwrite (y/N)? ", .type = "n\r"}, Step{.wait_for = "name: ", .type = "\r"}}},
         3,
         "Enter new file name: "},
        {"output name too long",
         {"-c", "a.txt", "-z", "pw", "-o", long_name},
         {},
         3,
         "\aInvalid filename: '" + long_name + "' too long\n"},
        {"output directory missing",
         {"-c", "a.txt", "-z", "pw", "-o", "nodir/x.vek"},
         {.env = {{"TMP", "."}}},
         3,
         "\nCan't create output file 'nodir/x.vek': No such file or directory\n"},
        {"no temporary file anywhere",
         {"-c", "a.txt", "-z", "pw", "-o", "/proc/x.vek"},
         {.env = {{"TMP", "/proc"}}},
         127,
         "\n\aCannot create temporary file '/proc/x.$00': "},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.label);
        KeyDir dir;
        give_seed(dir);
        dir.write("a.txt", "text\n");
        ASSERT_EQ(::mkdir(dir.path("dirin").c_str(), 0700), 0);
        // Leaves a.vek in place for every case. The decoding case needs it as input, and the
        // encoding case without -o needs it as the existing output that raises the overwrite
        // question.
        ASSERT_EQ(vek(dir, {"-c", "a.txt", "-z", "pw"}, {.terminal = false}).status, 0);
        // The table is const, so the time limit is set on a copy. It also catches a prompt that
        // keeps asking after an empty answer.
        Options opt = c.extra;
        opt.timeout_seconds = 20;
        vektest::Run r = vek(dir, c.args, opt);
        EXPECT_FALSE(r.timed_out) << r.all();
        EXPECT_EQ(r.status, c.status) << r.all();
        // Searches both streams, so the table need not say which one carries the message.
        EXPECT_TRUE(has(r.all(), c.says)) << r.all();
        // In the declined decoding a.txt is the output, so this shows that answering no kept it;
        // elsewhere it shows the input was left alone.
        EXPECT_EQ(dir.read("a.txt"), "text\n");
    }
}

TEST(FailureStatuses, AFullDiskWhileEncrypting) {
    // A small tmpfs, mounted in a private mount namespace, fills up.
    KeyDir dir;
    give_seed(dir);
    // Random bytes do not compress, so about 150000 bytes must go into a file system of 64k and
    // the space is sure to run out.
    dir.write("big.bin", vektest::random_bytes(150000, 8));
    ASSERT_EQ(::mkdir(dir.path("small").c_str(), 0700), 0);
    // TMP points into the small file system too, so temporary files meet the same limit. vek is
    // the last command, which makes its status the script's.
    const std::string script =
        "mount -t tmpfs -o size=64k tmpfs small || exit 99\n"
        "TMP=small \"$VEK\" -c big.bin -z pw -o small/big.vek </dev/null\n";
    vektest::Run r = vektest::run(dir, "/usr/bin/unshare",
                                  {.args = {"-m", "--propagation", "private", "/bin/sh", "-c", script},
                                   .env = {{"VEK", VEK_BIN}},
                                   .terminal = false});
    // Unlike the /dev/null test, 127 must not skip here, because it is the very status expected of
    // vek below.
    if (r.status == 99 || (r.status == 1 && has(r.err, "unshare")))
        GTEST_SKIP() << "no private mount namespace here: " << r.err;
    EXPECT_EQ(r.status, 127) << r.all();
    // Tells a full disk apart from other causes of status 127, such as a command that was not
    // found.
    EXPECT_TRUE(has(r.all(), "No space left on device")) << r.all();
}

}  // namespace
