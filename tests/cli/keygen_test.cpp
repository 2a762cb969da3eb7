// "vek -kg" end to end: the dialogue typed at a terminal, the keyrings it
// writes, and its failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness/dirwatch.h"
#include "harness/harness.h"
#include "harness/vek_run.h"

using vektest::has;

namespace {

// The packets of a keyring, split by their length fields.
std::vector<std::string> packets(const std::string& ring) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < ring.size()) {
        const unsigned char ctb = static_cast<unsigned char>(ring[i]);
        const std::size_t width = (ctb & 3) == 0 ? 1 : (ctb & 3) == 1 ? 2 : 4;
        std::size_t length = 0;
        for (std::size_t k = 0; k < width && i + 1 + k < ring.size(); ++k)
            length = length << 8 | static_cast<unsigned char>(ring[i + 1 + k]);
        const std::size_t end = std::min(ring.size(), i + 1 + width + length);
        out.push_back(ring.substr(i, end - i));
        i = end;
    }
    return out;
}

std::string user_id_packet(const std::string& text) {
    return std::string("\xB4", 1) + static_cast<char>(text.size()) + text;
}
const std::string TRUST_87("\xB0\x01\x87", 3);
const std::string TRUST_03("\xB0\x01\x03", 3);

// The modulus size recorded in a certificate (bit count after the fixed fields).
int modulus_bits(const std::string& certificate) {
    if (certificate.size() < 13) return -1;
    return static_cast<unsigned char>(certificate[11]) << 8 | static_cast<unsigned char>(certificate[12]);
}

// The typing dialogue of the random pool: one key per prompt, each typed once
// the program waits for it, varied so that no key repeats three times.
// `bits` is the modulus size: the pool wants about that many bits and 320
// more, each key giving at most 8.
void add_random_keys(std::vector<vektest::Step>& steps, int bits = 384) {
    steps.push_back({.wait_for = "Please enter some random text", .type = "", .raw = false});
    const std::string keys = "qwertyuiopasdfghjklzxcvbnm1234567890QWERTYUIOPASDFGHJKLZXCVBNM";
    const int count = (bits + 320) / 8 + 40;
    for (int i = 0; i < count; ++i) steps.push_back({.wait_for = "\r", .type = std::string(1, keys[i % keys.size()])});
}

// A key made without a terminal: size and user ID on the command line, an
// empty pass phrase typed twice on standard input.
vektest::Options quick_key(const std::string& user_id, std::vector<std::pair<std::string, std::string>> env = {}) {
    return {.args = {"-kg", "384", "-u", user_id}, .env = std::move(env), .input = "\n\n", .terminal = false};
}

// The keys of a keyring by user ID: each key certificate under the user ID
// packet that follows it (after its trust packet, in a public keyring).
std::map<std::string, std::vector<std::string>> keys_by_user_id(const std::string& ring) {
    std::map<std::string, std::vector<std::string>> out;
    std::string key;
    for (const std::string& p : packets(ring)) {
        const unsigned char ctb = static_cast<unsigned char>(p[0]);
        if (ctb == 0x95 || ctb == 0x99) key = p;
        if (ctb == 0xB4 && !key.empty()) {
            out[p.substr(2)].push_back(key);
            key.clear();
        }
    }
    return out;
}

// No lock file (a name ending in ".lock") is left in the key directory.
void expect_no_lock_files(const vektest::KeyDir& dir) {
    for (const std::string& name : dir.list()) EXPECT_FALSE(name.ends_with(".lock")) << name;
}

}  // namespace

TEST(KeygenCli, DialogueAtTheTerminalWritesBothKeyrings) {
    vektest::KeyDir dir;
    std::vector<vektest::Step> steps = {
        {.wait_for = "Choose 1, 2, or 3, or enter desired number of bits (384...8192): ", .type = "384\r"},
        {.wait_for = "Enter a user ID for your public key: ", .type = "Dave Test <dave@example.org>\r"},
        {.wait_for = "Enter pass phrase: ", .type = "dave pass\r"},
        {.wait_for = "Enter same pass phrase again: ", .type = "dave pass\r"},
    };
    add_random_keys(steps);
    const vektest::Run r = vektest::run(dir, VEK_BIN, {.args = {"-kg"}, .steps = steps});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(has(r.out, "Generating an RSA key with a 384-bit modulus.\n"));
    EXPECT_TRUE(has(r.out, "\aKey generation completed.\n"));
    EXPECT_TRUE(has(r.err, "We need to generate"));

    const std::vector<std::string> sec = packets(dir.read("secring.vek"));
    const std::vector<std::string> pub = packets(dir.read("pubring.vek"));
    ASSERT_EQ(sec.size(), 2u);
    ASSERT_EQ(pub.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(sec[0][0]), 0x95);
    EXPECT_EQ(sec[1], user_id_packet("Dave Test <dave@example.org>"));
    EXPECT_EQ(static_cast<unsigned char>(pub[0][0]), 0x99);
    EXPECT_EQ(pub[1], TRUST_87);
    EXPECT_EQ(pub[2], user_id_packet("Dave Test <dave@example.org>"));
    EXPECT_EQ(pub[3], TRUST_03);
    // The self-certification of AUTOSIGN, class 0x10, and its trust byte.
    EXPECT_EQ(static_cast<unsigned char>(pub[4][0]), 0x89);
    EXPECT_EQ(pub[4][5], '\x10');
    EXPECT_EQ(pub[5], std::string("\xB0\x01\xC7", 3));
    EXPECT_EQ(modulus_bits(pub[0]), 384);
    // Public part shared; then the cipher byte 1 (protected).
    const std::string public_body = pub[0].substr(3);
    EXPECT_EQ(sec[0].substr(3, public_body.size()), public_body);
    EXPECT_EQ(sec[0][3 + public_body.size()], '\x01');
    EXPECT_EQ(dir.mode("secring.vek"), 0600u);
    // There was no seed file: the run leaves one.
    EXPECT_EQ(dir.read("randseed.bin").size(), 1560u);
}

TEST(KeygenCli, SecondKeyGoesFirstAndEmptyPassPhraseStoresItUnprotected) {
    vektest::KeyDir dir;
    std::vector<vektest::Step> first = {
        {.wait_for = "Enter pass phrase: ", .type = "one\r"},
        {.wait_for = "Enter same pass phrase again: ", .type = "one\r"},
    };
    add_random_keys(first);
    const vektest::Run a =
        vektest::run(dir, VEK_BIN, {.args = {"-kg", "384", "-u", "First <1@example.org>"}, .steps = first});
    ASSERT_EQ(a.status, 0) << a.all();
    EXPECT_TRUE(has(a.out, "Generating RSA key-pair with UserID \"First <1@example.org>\".\n"));
    const std::string old_sec = dir.read("secring.vek"), old_pub = dir.read("pubring.vek");

    std::vector<vektest::Step> second = {
        {.wait_for = "Enter pass phrase: ", .type = "\r"},
        {.wait_for = "Enter same pass phrase again: ", .type = "\r"},
    };
    add_random_keys(second);
    const vektest::Run b =
        vektest::run(dir, VEK_BIN, {.args = {"-kg", "384", "-u", "Second <2@example.org>"}, .steps = second});
    ASSERT_EQ(b.status, 0) << b.all();
    EXPECT_TRUE(has(b.out, "\nEmpty pass phrase: the secret key will be stored unprotected.\n")) << b.out;
    const std::string sec = dir.read("secring.vek"), pub = dir.read("pubring.vek");
    ASSERT_GT(sec.size(), old_sec.size());
    EXPECT_EQ(sec.substr(sec.size() - old_sec.size()), old_sec);
    EXPECT_EQ(pub.substr(pub.size() - old_pub.size()), old_pub);
    EXPECT_EQ(dir.read("secring.bak"), old_sec);
    EXPECT_EQ(dir.read("pubring.bak"), old_pub);
    const std::vector<std::string> parts = packets(sec);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1], user_id_packet("Second <2@example.org>"));
    const std::size_t public_body = packets(pub)[0].size() - 3;
    EXPECT_EQ(parts[0][3 + public_body], '\x00');  // unprotected
}

TEST(KeygenCli, SizeOperandsAreClamped) {
    struct {
        const char* size;
        int bits;
    } cases[] = {{"2", 1535}, {"100", 384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        vektest::KeyDir dir;
        std::vector<vektest::Step> steps = {
            {.wait_for = "Enter pass phrase: ", .type = "\r"},
            {.wait_for = "Enter same pass phrase again: ", .type = "\r"},
        };
        add_random_keys(steps, c.bits);
        const vektest::Run r =
            vektest::run(dir, VEK_BIN, {.args = {"-kg", c.size, "-u", "Size <s@example.org>"}, .steps = steps});
        ASSERT_EQ(r.status, 0) << r.all();
        EXPECT_TRUE(has(r.out, "Generating an RSA key with a " + std::to_string(c.bits) + "-bit modulus.\n"));
        EXPECT_EQ(modulus_bits(packets(dir.read("pubring.vek"))[0]), c.bits);
    }
}

TEST(KeygenCli, SizesAboveTheLargestBecome8192Bits) {
    // Making an 8192-bit key takes long; the size the dialogue settles on is
    // what is checked here, and the run is then broken off.
    for (const char* size : {"9000", "70000"}) {
        SCOPED_TRACE(size);
        vektest::KeyDir dir;
        const vektest::Run r = vektest::run(
            dir, VEK_BIN,
            {.args = {"-kg", size, "-u", "Big <big@example.org>"},
             .steps = {
                 {.wait_for = "Generating an RSA key with a 8192-bit modulus.\n", .signal = SIGINT, .raw = false}}});
        EXPECT_EQ(r.steps_done, 1u) << r.all();
        EXPECT_EQ(r.status, 6) << r.all();
        EXPECT_FALSE(dir.exists("secring.vek"));
    }
}

TEST(KeygenCli, FailuresGiveStatusTen) {
    struct {
        std::vector<std::string> args;
        std::string input;
        const char* message;
    } cases[] = {
        {{"-kg", "abc", "-u", "A <a@x>"}, "", "\aKeygen error. "},
        {{"-kg", "384"}, "\n", "\aKeygen error. "},  // empty user ID
        {{"-kg", "384", "-u", "Old <o@x> (EXPIRE:1999-01-01)"},
         "",
         "\aWith that EXPIRE date the key would be expired at once.\n"},
        {{"-kg", "384", "-u", "Odd <o@x> (EXPIRE:2020-13-45)"}, "", "The user ID typed in has garbled options!\n"},
        // No terminal and nothing on standard input: nobody chose an empty pass phrase.
        {{"-kg", "384", "-u", "X"}, "", "\n\aNo pass phrase could be read (end of input).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        vektest::KeyDir dir;
        const vektest::Run r = vektest::run(dir, VEK_BIN, {.args = c.args, .input = c.input, .terminal = false});
        EXPECT_EQ(r.status, 10) << r.all();
        EXPECT_TRUE(has(r.out, c.message)) << r.all();
        EXPECT_FALSE(dir.exists("secring.vek"));
        EXPECT_FALSE(dir.exists("pubring.vek"));
    }
}

// Where the keyrings cannot be written, key generation ends before its
// first question, with its own status.
TEST(KeygenCli, UnwritableKeyDirectoryEndsItAtOnce) {
    struct {
        const char* what;
        const char* keys;     // VEKPATH, inside the test directory
        bool needs_non_root;  // mode bits do not stop root
    } cases[] = {
        {"missing", "missing/", false},
        {"a file, not a directory", "plain/", false},
        {"read-only", "locked/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vektest::KeyDir dir;
        dir.write("plain", "not a directory\n");
        ASSERT_EQ(mkdir(dir.path("locked").c_str(), 0500), 0);
        if (c.needs_non_root && geteuid() == 0) {
            std::printf("skipped '%s': mode bits do not stop root\n", c.what);
            continue;
        }
        const vektest::Run r = vektest::run(dir, VEK_BIN,
                                            {.args = {"-kg", "384", "-u", "A <a@x>"},
                                             .env = {{"VEKPATH", dir.path(c.keys)}},
                                             .input = "\n\n",
                                             .terminal = false});
        EXPECT_EQ(r.status, 10) << r.all();
        EXPECT_TRUE(has(r.out, "can't be written: ")) << r.out;
        EXPECT_TRUE(has(r.out, "\aKeygen error. ")) << r.out;
        EXPECT_FALSE(has(r.all(), "Enter pass phrase")) << r.all();
        EXPECT_FALSE(has(r.out, "Generating an RSA key")) << r.out;
    }
}

TEST(KeygenCli, BatchModeAndFilterModeAreRefused) {
    for (const char* mode : {"+batchmode", "-f"}) {
        SCOPED_TRACE(mode);
        vektest::KeyDir dir;
        const vektest::Run r = vektest::run(dir, VEK_BIN, {.args = {"-kg", "384", mode}, .terminal = false});
        EXPECT_EQ(r.status, 5) << r.all();
        EXPECT_FALSE(dir.exists("secring.vek"));
    }
}

TEST(KeygenCli, EightRunsAtOnceAllLandInBothKeyrings) {
    vektest::KeyDir dir;
    vektest::give_seed(dir);
    constexpr int RUNS = 8;
    std::vector<vektest::Run> runs(RUNS);
    std::vector<std::thread> threads;
    for (int i = 0; i < RUNS; ++i)
        threads.emplace_back([&, i] {
            runs[i] = vektest::run(dir, VEK_BIN, quick_key("Run " + std::to_string(i) + " <r@example.org>"));
        });
    for (std::thread& t : threads) t.join();
    for (const vektest::Run& r : runs) {
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_TRUE(has(r.out, "Key generation completed.")) << r.all();
    }
    const auto secret = keys_by_user_id(dir.read("secring.vek"));
    const auto public_keys = keys_by_user_id(dir.read("pubring.vek"));
    EXPECT_EQ(secret.size(), static_cast<std::size_t>(RUNS));
    EXPECT_EQ(public_keys.size(), static_cast<std::size_t>(RUNS));
    for (int i = 0; i < RUNS; ++i) {
        const std::string uid = "Run " + std::to_string(i) + " <r@example.org>";
        SCOPED_TRACE(uid);
        ASSERT_EQ(public_keys.count(uid), 1u);
        ASSERT_EQ(secret.count(uid), 1u);
        ASSERT_EQ(public_keys.at(uid).size(), 1u);
        ASSERT_EQ(secret.at(uid).size(), 1u);
        // The secret certificate holds the public one's key.
        const std::string body = public_keys.at(uid)[0].substr(3);
        EXPECT_EQ(secret.at(uid)[0].substr(3, body.size()), body);
    }
    EXPECT_EQ(dir.read("randseed.bin").size(), 1560u);
    vektest::expect_no_temporary_files(dir);
    expect_no_lock_files(dir);
}

TEST(KeygenCli, AKeyringLockHeldElsewhereIsWaitedForWithAMessage) {
    // The test holds the secret keyring's lock as another run would and lets
    // it go two seconds after vek has come to it. (Giving up takes
    // LOCK_TIMEOUT_SECONDS; the library's tests cover that with short waits.)
    vektest::KeyDir dir;
    vektest::give_seed(dir);
    // Closed on exec: a copy inherited by vek would hold the lock for it.
    const int held = ::open(dir.path("secring.vek.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    vektest::DirWatch watch(dir.dir, IN_OPEN);
    ASSERT_TRUE(watch.ok());
    bool came = false;
    std::thread holder([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!came && std::chrono::steady_clock::now() < give_up) {
            struct pollfd p = {watch.fd, POLLIN, 0};
            ::poll(&p, 1, 100);
            for (const auto& [name, mask] : watch.events()) came = came || name == "secring.vek.lock";
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ::close(held);
    });
    const vektest::Run r = vektest::run(dir, VEK_BIN, quick_key("Patient <p@example.org>"));
    holder.join();
    EXPECT_TRUE(came);
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.all(), "Waiting for '" + dir.path("secring.vek") + "', which another run is updating...\n"))
        << r.all();
    EXPECT_EQ(keys_by_user_id(dir.read("secring.vek")).count("Patient <p@example.org>"), 1u);
    EXPECT_EQ(keys_by_user_id(dir.read("pubring.vek")).count("Patient <p@example.org>"), 1u);
    expect_no_lock_files(dir);
}

namespace {

// A temporary directory on another file system than `near`: a tmpfs mounted
// in a private mount namespace where the test may (as root), else /dev/shm
// when it is another file system. Empty, with the reason in `why`, when
// there is none.
struct other_file_system {
    std::string dir, why;
    bool mounted = false;

    explicit other_file_system(const std::string& near) {
        char made[] = "/tmp/vektmpfs.XXXXXX";
        if (::mkdtemp(made) == nullptr) {
            why = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", made, "tmpfs", 0, "size=8m,mode=0700") == 0) {
            dir = made;
            mounted = true;
            return;
        }
        why = std::string("no private tmpfs (") + std::strerror(errno) + ")";
        ::rmdir(made);
        struct stat a, b;
        char shm[] = "/dev/shm/vektmp.XXXXXX";
        if (::stat("/dev/shm", &a) == 0 && ::stat(near.c_str(), &b) == 0 && a.st_dev != b.st_dev &&
            ::mkdtemp(shm) != nullptr) {
            dir = shm;
            return;
        }
        why += " and /dev/shm is not another file system";
    }
    ~other_file_system() {
        if (dir.empty()) return;
        if (mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
        else
            std::system(("rm -rf '" + dir + "'").c_str());
        ::rmdir(dir.c_str());
    }
};

}  // namespace

TEST(KeygenCli, KeyringsAreRenamedIntoPlaceWhenTmpIsAnotherFileSystem) {
    // With TMP elsewhere the key certificates are made there; the keyrings
    // must still only ever be renamed into place, never written under their
    // own names, where a crash would leave them torn.
    vektest::KeyDir dir;
    vektest::give_seed(dir);
    other_file_system tmp(dir.dir);
    if (tmp.dir.empty()) GTEST_SKIP() << "TMP on another file system: " << tmp.why;
    for (const char* who : {"First <1@example.org>", "Second <2@example.org>"}) {
        SCOPED_TRACE(who);
        vektest::DirWatch in_keys(dir.dir);
        vektest::DirWatch in_tmp(tmp.dir, IN_CREATE);
        ASSERT_TRUE(in_keys.ok() && in_tmp.ok());
        const vektest::Run r = vektest::run(dir, VEK_BIN, quick_key(who, {{"TMP", tmp.dir}}));
        ASSERT_EQ(r.status, 0) << r.all();
        EXPECT_FALSE(in_tmp.events().empty());  // the certificates really were made in TMP
        const auto seen = in_keys.events();
        for (const char* name : {"secring.vek", "pubring.vek", "randseed.bin"}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(vektest::DirWatch::renamed_into_place(seen, name));
            EXPECT_FALSE(vektest::DirWatch::written_in_place(seen, name));
        }
    }
    EXPECT_EQ(keys_by_user_id(dir.read("secring.vek")).size(), 2u);
    EXPECT_EQ(keys_by_user_id(dir.read("pubring.vek")).size(), 2u);
    EXPECT_EQ(dir.mode("secring.vek"), 0600u);
    EXPECT_EQ(keys_by_user_id(dir.read("secring.bak")).size(), 1u);
    vektest::expect_no_temporary_files(dir);
}

TEST(KeygenCli, APublicKeyringOnAFullDiskLeavesTheSecretKeyringAsItWas) {
    // The secret keyring takes the new key; the public one, on a full tmpfs
    // in a private mount namespace, cannot. The secret keyring must not keep
    // a key whose public half was never stored.
    vektest::KeyDir dir;
    vektest::give_seed(dir);
    const std::string secret = vektest::fixture("alice/secring.vek");
    dir.write("secring.vek", secret, 0600);
    ASSERT_EQ(::mkdir(dir.path("small").c_str(), 0700), 0);
    const std::string script =
        "mount -t tmpfs -o size=16k tmpfs small || exit 99\n"
        "cp \"$PUB\" small/pubring.vek && (cat /dev/zero >small/fill 2>/dev/null; true)\n"
        "printf '\\n\\n' | \"$VEK\" -kg 384 -u 'Full Disk' +pubring=small/pubring.vek\n"
        "status=$?\n"
        "cmp -s small/pubring.vek \"$PUB\" || exit 98\n"
        "exit $status\n";
    vektest::Run r =
        vektest::run(dir, "/usr/bin/unshare",
                     {.args = {"-m", "--propagation", "private", "/bin/sh", "-c", script},
                      .env = {{"VEK", VEK_BIN}, {"PUB", std::string(VEK_TEST_FIXTURES) + "/foreign/alice/pubring.vek"}},
                      .terminal = false});
    if (r.status == 99 || (r.status == 1 && has(r.err, "unshare")))
        GTEST_SKIP() << "no private mount namespace here: " << r.err;
    EXPECT_NE(r.status, 0) << r.all();
    EXPECT_NE(r.status, 98) << "the public keyring changed\n" << r.all();
    EXPECT_TRUE(has(r.all(), "Unable to update public key ring.")) << r.all();
    EXPECT_EQ(dir.read("secring.vek"), secret);
    EXPECT_EQ(dir.mode("secring.vek"), 0600u);
}
