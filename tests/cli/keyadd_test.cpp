// Adding key files to keyrings: new keys, merged user IDs, signatures and
// revocations, the refusals, and what the keyring looks like afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "cli/ring_maker.h"
#include "harness/vek_run.h"

namespace {

using namespace ringmaker;
using vektest::has;

// Builds key files and keyrings from freshly made keys, runs vek -ka on them and compares the
// resulting ring with the packets that went in. The fixture's vek() checks after its run that the
// keyrings are well formed and that no temporary file is left, and batch() is the same without
// questions. without_trust() makes a ring comparable with a key file, since a public ring has
// trust packets between the others. The last test uses no fixture: it kills the program at varying
// moments and expects the old ring or the complete new one. Packet times are offsets from T, which
// fixes what is older and what is newer.
constexpr std::uint32_t T = 1700000000;

// The packets of `ring` without its trust packets: what a key file of the
// same keys holds.
bytes without_trust(const bytes& ring) {
    bytes out;
    std::size_t i = 0;
    while (i < ring.size()) {
        const unsigned char c = static_cast<unsigned char>(ring[i]);
        // The low two bits of the first byte give the width of the length field: 0x99 has 01, so
        // two length bytes follow.
        const int code = c & 3;
        const std::size_t width = code == 0 ? 1 : code == 1 ? 2 : 4;
        std::size_t length = 0;
        for (std::size_t k = 0; k < width && i + 1 + k < ring.size(); ++k)
            length = length << 8 | static_cast<unsigned char>(ring[i + 1 + k]);
        // A length that runs past the end puts `end` beyond the ring; substr() then clips the copy
        // and the loop stops.
        const std::size_t end = i + 1 + width + length;
        // The type is in bits 2 to 5, and 12 is a trust packet: 0xB0 & 0x7C is 0x30, which shifts
        // down to 12. Other packets are copied with their headers, in their old order.
        if (((c & 0x7C) >> 2) != 12) out += ring.substr(i, end - i);
        i = end;
    }
    return out;
}

struct timespec mtime(const vektest::KeyDir& dir, const std::string& name) {
    struct stat st {};
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. If stat()
    // fails, the test is marked failed and the time returned is zero.
    EXPECT_EQ(stat(dir.path(name).c_str(), &st), 0);
    return st.st_mtim;
}

// GoogleTest builds a new fixture object for each test, so the directory and the three keys are
// never shared between tests.
class KeyAdd : public ::testing::Test {
  protected:
    vektest::KeyDir dir;
    key alice = make_key(), bob = make_key(), carol = make_key();
    // Members are initialised in the order of their declaration, so the keys above must stay ahead
    // of the certificates made from them.
    bytes ca = public_cert(alice, T), cb = public_cert(bob, T), cc = public_cert(carol, T);
    const std::string A = "Alice <alice@example.org>", B = "Bob <bob@example.org>", C = "Carol <carol@example.org>";

    // Both keyrings are checked after the run whatever the test is about, so a refusal or an error
    // that damages a ring fails here too. A ring that does not exist is passed over.
    vektest::Run vek(std::vector<std::string> args, vektest::Options opt = {}) {
        vektest::Run r = vektest::vek(dir, std::move(args), std::move(opt));
        for (const char* ring : {"pubring.vek", "secring.vek"})
            if (dir.exists(ring)) {
                // keyring_problem() answers with a text, and an empty one means that the ring is
                // in order.
                EXPECT_EQ(keyring_problem(dir.read(ring)), "") << ring << "\n" << r.all();
            }
        vektest::expect_no_temporary_files(dir);
        return r;
    }
    vektest::Run batch(std::vector<std::string> args) {
        args.push_back("+BATCHMODE=on");
        return vek(std::move(args));
    }
};

TEST_F(KeyAdd, NewKeysIntoAKeyringThatDoesNotExistYet) {
    // Bob's signature on Alice's key stands before Bob's own key, so the signer is not known yet
    // when the file is read from the front.
    const bytes file = ca + user_id(A) + certification(bob, ca, A, 0x10, T + 1) + cb + user_id(B);
    dir.write("keys.vek", file);
    vektest::Run r = batch({"-ka", "keys"});  // ".vek" added to a name that does not exist
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Keyfile contains:\n   2 new key(s)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Updated keyID: 0x" + alice.id_text())) << r.out;
    const bytes ring = dir.read("pubring.vek");
    // Taking the trust packets out gives the key file back byte for byte, so no packet was
    // changed, moved or lost.
    EXPECT_EQ(without_trust(ring), file);
    // The copied packets carry trust packets: after the certificate, the
    // user ID and the signature.
    EXPECT_EQ(ring.substr(ca.size(), 3), trust(0).substr(0, 2) + ring[ca.size() + 2]);
    // There was no keyring before the run, so the backup has no content, unlike in the merge test
    // below, where it equals the old ring.
    EXPECT_EQ(dir.read("pubring.bak"), "");
    r = batch({"-kv"});
    EXPECT_TRUE(has(r.out, "2 matching keys found.")) << r.out;
}

TEST_F(KeyAdd, NamesAreKeptAsGiven) {
    // File names are case-sensitive here: nothing is lower-cased.
    dir.write("Alice.Keys", ca + user_id(A));
    // The two names differ only in case and hold different keys, so a lower-cased name would bring
    // in Bob's key in place of Alice's.
    dir.write("alice.keys", cb + user_id(B));
    vektest::Run r = batch({"-ka", "Alice.Keys", "Friends.vek"});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(without_trust(dir.read("Friends.vek")), ca + user_id(A));
    EXPECT_FALSE(dir.exists("friends.vek"));
    // A keyring named without extension gets ".vek".
    r = batch({"-ka", "alice.keys", "Others"});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(without_trust(dir.read("Others.vek")), cb + user_id(B));
}

TEST_F(KeyAdd, MergesNewUserIdsSignaturesAndRevocations) {
    // The old ring has Bob's key as well, so his signatures can be checked and shown with his
    // name.
    const bytes before = ca + trust(0) + user_id(A) + trust(0) + cb + trust(0) + user_id(B) + trust(0);
    dir.write("pubring.vek", before);
    // One update with three kinds of news for a key already on the ring: a revocation, a user ID
    // with a signature of its own, and a signature on the old user ID. Bob's unchanged key must
    // not count as new.
    const bytes file = ca + compromise(alice, ca, T + 3) + user_id("Alice Work <a@work.example>") +
                       certification(bob, ca, "Alice Work <a@work.example>", 0x11, T + 4) + user_id(A) +
                       certification(bob, ca, A, 0x12, T + 5) + cb + user_id(B);
    dir.write("update.vek", file);
    const vektest::Run r = batch({"-ka", "update.vek"});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Key revocation certificate from \"" + A + "\".\n")) << r.out;
    EXPECT_TRUE(has(r.out, "New userid: \"Alice Work <a@work.example>\".\n")) << r.out;
    EXPECT_TRUE(has(r.out, "New signature from " + B + "\non userid \"" + A + "\"\n")) << r.out;
    // The file has two signatures that the ring lacks, but one signature is counted: the one under
    // the new user ID comes in with that user ID.
    EXPECT_TRUE(has(r.out, "   1 new signatures(s)\n   1 new user ID(s)\n   1 new revocation(s)\n")) << r.out;
    // The backup is the old ring including its trust packets, so it is compared without stripping
    // them.
    EXPECT_EQ(dir.read("pubring.bak"), before);
    // The revocation right after the key's trust packet, the new user ID
    // before the old one, the new signature under the old user ID.
    const bytes expected = ca + compromise(alice, ca, T + 3) + user_id("Alice Work <a@work.example>") +
                           certification(bob, ca, "Alice Work <a@work.example>", 0x11, T + 4) + user_id(A) +
                           certification(bob, ca, A, 0x12, T + 5) + cb + user_id(B);
    EXPECT_EQ(without_trust(dir.read("pubring.vek")), expected);
    const vektest::Run listed = batch({"-kv", "alice"});
    EXPECT_TRUE(has(listed.out, "*** KEY REVOKED ***")) << listed.out;
}

TEST_F(KeyAdd, ANewerSignatureReplacesTheOldOneOnlyWhenItVerifies) {
    // The signature on the ring is dated T + 5; the tests below offer T + 1 as the older one and T
    // + 9 as the newer.
    const bytes old_sig = certification(bob, ca, A, 0x10, T + 5);
    const bytes before =
        ca + trust(0) + user_id(A) + trust(0) + old_sig + trust(0x40) + cb + trust(0) + user_id(B) + trust(0);
    dir.write("pubring.vek", before);
    // An older signature by the same signer is passed over.
    dir.write("older.vek", ca + user_id(A) + certification(bob, ca, A, 0x13, T + 1));
    vektest::Run r = batch({"-ka", "older.vek"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "No new keys or signatures in keyfile.")) << r.out;
    // A newer one that does not verify is refused.
    bytes forged = certification(bob, ca, A, 0x13, T + 9);
    // The flipped bit is near the end, in the signature integer. Packet length, date and signer
    // stay intact, so the signature still counts as newer and only the verification can turn it
    // down.
    forged[forged.size() - 3] ^= 0x01;
    dir.write("forged.vek", ca + user_id(A) + forged);
    r = batch({"-ka", "forged.vek"});
    EXPECT_TRUE(has(r.out, "Verification Failed")) << r.out;
    // Covers the older signature as well as the forged one, trust packets included.
    EXPECT_EQ(dir.read("pubring.vek"), before);
    // A newer good one takes the old one's place.
    const bytes newer = certification(bob, ca, A, 0x13, T + 9);
    dir.write("newer.vek", ca + user_id(A) + newer);
    r = batch({"-ka", "newer.vek"});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Replacing signature from " + B + "\non userid \"" + A + "\"\n")) << r.out;
    // Only one signature by Bob is left under the user ID, in the old one's place and ahead of
    // Bob's key.
    EXPECT_EQ(without_trust(dir.read("pubring.vek")), ca + user_id(A) + newer + cb + user_id(B));
}

TEST_F(KeyAdd, RefusalsLeaveTheKeyringByteForByte) {
    const bytes before = ca + trust(0) + user_id(A) + trust(0);
    dir.write("pubring.vek", before);
    // A rewrite with the same content would pass a comparison of bytes, so the time of the file is
    // remembered too.
    const auto stamp = mtime(dir, "pubring.vek");

    // The same keys again: nothing is rewritten, not even the time.
    dir.write("same.vek", ca + user_id(A));
    vektest::Run r = batch({"-ka", "same.vek"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "No new keys or signatures in keyfile.\n")) << r.out;
    EXPECT_EQ(mtime(dir, "pubring.vek").tv_nsec, stamp.tv_nsec);
    // A backup would mean that the program had gone on to replace the ring.
    EXPECT_FALSE(dir.exists("pubring.bak"));

    // A key with the key ID of one on the ring but another modulus.
    bytes other = ca;
    other[20] ^= 0x40;  // inside n, far from its last 8 bytes
    dir.write("suspicious.vek", other + user_id("Mallory <m@example.org>"));
    // Goes through vek() and not batch(), because the warning waits for the return key; steps_done
    // shows that it really asked.
    r = vek({"-ka", "suspicious.vek"}, {.steps = {{.wait_for = "Acknowledge by pressing return: ", .type = "\n"}}});
    EXPECT_EQ(r.steps_done, 1u) << r.all();
    EXPECT_TRUE(has(r.out, "This is highly suspicious.  This key will not be added to ring.")) << r.out;

    // One key twice, whether new or on the ring already.
    for (const bytes& twice : {cb + user_id(B) + cb + user_id(B), ca + user_id(A) + ca + user_id(A)}) {
        dir.write("twice.vek", twice);
        r = batch({"-ka", "twice.vek"});
        EXPECT_EQ(r.status, 12) << r.all();
        EXPECT_TRUE(has(r.out, "Key file contains duplicate keys: cannot be added to keyring")) << r.out;
    }
    // Not a key file at all, and a missing one.
    dir.write("text.txt", "hello\n");
    r = batch({"-ka", "text.txt"});
    EXPECT_EQ(r.status, 12) << r.all();
    EXPECT_TRUE(has(r.out, "No keys found in 'text.txt'.")) << r.out;
    r = batch({"-ka", "nothing"});
    EXPECT_EQ(r.status, 11) << r.all();
    EXPECT_TRUE(has(r.out, "Key file 'nothing.vek' does not exist.")) << r.out;

    // Stands after all the refusals, so none of them may have touched the ring, in its bytes or in
    // its time.
    EXPECT_EQ(dir.read("pubring.vek"), before);
    EXPECT_EQ(mtime(dir, "pubring.vek").tv_nsec, stamp.tv_nsec);
}

TEST_F(KeyAdd, ASecretKeyFileGoesToTheSecretKeyring) {
    const bytes secret = secret_cert(alice, T) + user_id(A);
    dir.write("mine.vek", secret);
    const vektest::Run r = batch({"-ka", "mine.vek"});
    ASSERT_EQ(r.status, 0) << r.all();
    // Compared without without_trust(), so a trust packet added by mistake would show.
    EXPECT_EQ(dir.read("secring.vek"), secret);  // no trust packets in a secret keyring
    EXPECT_FALSE(dir.exists("pubring.vek"));
    // No permission bit for group or others may be set: 0600 leaves 0 after the mask, while 0640
    // would leave 040.
    EXPECT_EQ(dir.mode("secring.vek") & 077, 0u);
}

TEST_F(KeyAdd, InteractiveQuestionsAtTheTerminal) {
    dir.write("pubring.vek", ca + trust(0) + user_id(A) + trust(0));
    dir.write("keys.vek", ca + user_id("Alice Two <a2@example.org>") + cb + user_id(B) + cc + user_id(C));
    // The questions about new keys come first, yes for Bob and no for Carol, and then the one
    // about Alice's second user ID, although Alice leads the file. The steps have to be listed in
    // that order.
    const vektest::Run r = vek({"-ka", "keys.vek", "+INTERACTIVE=on"},
                               {.steps = {{.wait_for = "to keyring", .type = "y\n"},
                                          {.wait_for = "to keyring", .type = "n\n"},
                                          {.wait_for = "Add this userid (y/N)? ", .type = "n\n"},
                                          {.wait_for = "certify any of these keys yourself (y/N)? ", .type = "n\n"}},
                                .timeout_seconds = 30});
    EXPECT_EQ(r.steps_done, 4u) << r.all();
    ASSERT_EQ(r.status, 0) << r.all();
    const bytes ring = without_trust(dir.read("pubring.vek"));
    // The one yes and the two noes lead to different results, so an answer taken for the wrong
    // question shows up here.
    EXPECT_TRUE(has(ring, cb + user_id(B)));
    EXPECT_FALSE(has(ring, cc));
    EXPECT_FALSE(has(ring, "Alice Two"));
}

TEST_F(KeyAdd, NewKeysNotFullyCertifiedAreOfferedForCertification) {
    // The user's own key, on both keyrings.
    dir.write("secring.vek", secret_cert(alice, T) + user_id(A), 0600);
    dir.write("pubring.vek", ca + trust(0x87) + user_id(A) + trust(3));
    dir.write("bob.vek", cb + user_id(B));
    const vektest::Run r =
        vek({"-ka", "bob.vek"},
            {.steps = {{.wait_for = "certify any of these keys yourself (y/N)? ", .type = "y\n"},
                       {.wait_for = "certify this key yourself (y/N)? ", .type = "y\n"},
                       {.wait_for = "above user ID (y/N)? ", .type = "y\n"},
                       {.wait_for = "direct contact...\n", .type = "3\n", .raw = true},
                       {.wait_for = "(1=I don't know. 2=No. 3=Usually. 4=Yes, always.) ? ", .type = "2\n"}},
             .timeout_seconds = 30});
    EXPECT_EQ(r.steps_done, 5u) << r.all();
    ASSERT_EQ(r.status, 0) << r.all();
    // Bob's user ID now carries Alice's certification, class 0x13, and the
    // validity the maintenance pass gives it.
    const bytes ring = dir.read("pubring.vek");
    // Looks for Bob's certificate together with the first two bytes of a trust packet, which is
    // how it stands on the ring.
    const std::size_t uid_at = ring.find(cb + trust(0).substr(0, 2));
    ASSERT_NE(uid_at, bytes::npos);
    // Behind the user ID comes its 3-byte trust packet, and the signature begins after that.
    const std::size_t sig_at = ring.find(user_id(B), uid_at) + user_id(B).size() + 3;
    // 0x89 is a signature packet with a two-byte length, which the next statement relies on when
    // it adds 3 header bytes to the length.
    ASSERT_EQ(static_cast<unsigned char>(ring[sig_at]), 0x89);
    const std::size_t sig_length =
        3 + (static_cast<unsigned char>(ring[sig_at + 1]) << 8 | static_cast<unsigned char>(ring[sig_at + 2]));
    const bytes sig = ring.substr(sig_at, sig_length);
    // After the 3 header bytes come the version and the length of the hashed part, so the class is
    // byte 5, the date bytes 6 to 9 and the signer's key ID bytes 10 to 17.
    EXPECT_EQ(sig[5], '\x13');
    EXPECT_EQ(sig.substr(10, 8), alice.id);
    // The program takes the date from the clock, so the test cannot know it beforehand. It is read
    // back from the signature, high byte first, and used to build the expected one.
    const std::uint32_t when =
        static_cast<std::uint32_t>(static_cast<unsigned char>(sig[6]) << 24 | static_cast<unsigned char>(sig[7]) << 16 |
                                   static_cast<unsigned char>(sig[8]) << 8 | static_cast<unsigned char>(sig[9]));
    EXPECT_EQ(sig, certification(alice, cb, B, 0x13, when));  // deterministic PKCS #1 v1.5
    // The third byte of the trust packet behind the user ID is its value, of which only the low
    // two bits are compared.
    EXPECT_EQ(static_cast<unsigned char>(ring[ring.find(user_id(B)) + user_id(B).size() + 2]) & 3, 3);
}

TEST_F(KeyAdd, TwoAdditionsAtOnceBothLand) {
    dir.write("pubring.vek", ca + trust(0) + user_id(A) + trust(0));
    dir.write("b.vek", cb + user_id(B));
    dir.write("c.vek", cc + user_id(C));
    // Which run gets to the ring first is left to chance, so the race is repeated from the same
    // starting ring.
    for (int round = 0; round < 3; ++round) {
        vektest::Run rb, rc;
        // Calls vektest::vek directly, because the fixture's vek() would inspect the ring and look
        // for temporary files while the other run is still at work. Each thread writes its own
        // result, and they are read only after both joins.
        std::thread one([&] { rb = vektest::vek(dir, {"-ka", "b.vek", "+BATCHMODE=on"}); });
        std::thread two([&] { rc = vektest::vek(dir, {"-ka", "c.vek", "+BATCHMODE=on"}); });
        one.join();
        two.join();
        EXPECT_EQ(rb.status, 0) << rb.all();
        EXPECT_EQ(rc.status, 0) << rc.all();
        const bytes ring = dir.read("pubring.vek");
        EXPECT_EQ(keyring_problem(ring), "");
        // If both runs started from the old ring and each wrote its own version, the later one
        // would drop the other's key; finding both shows that this did not happen.
        EXPECT_TRUE(has(ring, cb) && has(ring, cc)) << "round " << round;
        dir.write("pubring.vek", ca + trust(0) + user_id(A) + trust(0));
    }
}

TEST_F(KeyAdd, DecodingAKeyFileOffersToAddIt) {
    dir.write("keys.vek", cb + user_id(B) + certification(alice, cb, B, 0x10, T + 2));
    dir.write("pubring.vek", ca + trust(0) + user_id(A) + trust(0));
    // In BATCHMODE the keys are listed, nothing is added (and with no good
    // signature seen the batch run ends with status 1).
    vektest::Run r = batch({"keys.vek"});
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_TRUE(has(r.out, "File contains key(s).  Contents follow...")) << r.out;
    EXPECT_TRUE(has(r.out, "sig       " + alice.id_text() + "             " + A + "\n")) << r.out;
    // Checked before the second run, in which the same file is added after a yes.
    EXPECT_FALSE(has(dir.read("pubring.vek"), cb));
    r = vek({"keys.vek"}, {.steps = {{.wait_for = "Do you want to add this keyfile to keyring", .type = "y\n"},
                                     {.wait_for = "certify any of these keys yourself (y/N)? ", .type = "n\n"}},
                           .timeout_seconds = 30});
    // Both questions have to appear: the offer to add the file and then the one about certifying
    // the new key.
    EXPECT_EQ(r.steps_done, 2u) << r.all();
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(dir.read("pubring.vek"), cb));
}

}  // namespace

namespace {

// Starts vek with `args` in `dir` and kills it after `delay`; waits for it.
void run_and_kill(const vektest::KeyDir& dir, const std::vector<std::string>& args, std::chrono::microseconds delay) {
    std::vector<std::string> all{VEK_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, so that vector must be complete before this
    // loop; growing it later could move the strings.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Named variables and not temporaries, because the environment below only points into them and
    // they must last until the spawn.
    const std::string vekpath = "VEKPATH=" + dir.dir, home = "HOME=" + dir.dir;
    std::vector<char*> env{const_cast<char*>(vekpath.c_str()), const_cast<char*>(home.c_str()),
                           const_cast<char*>("LANG=C"), const_cast<char*>("TZ=UTC"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child starts in the key directory, so the plain name keys.vek in the arguments is found
    // there.
    posix_spawn_file_actions_addchdir_np(&actions, dir.dir.c_str());
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VEK_BIN, &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(delay);
    // SIGKILL cannot be caught, so the program gets no chance to tidy up. If it has already ended,
    // its process ID stays reserved until the waitpid() below, so the signal cannot hit another
    // process.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST(KeyAddKilled, AKeyringIsOldOrNewWhereverTheRunStops) {
    vektest::KeyDir dir;
    key alice = make_key();
    const bytes before = public_cert(alice, T) + trust(0) + user_id("Alice <a@example.org>") + trust(0);
    // Enough keys that the run takes a while.
    bytes file;
    std::vector<key> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back(make_key());
        file += public_cert(many.back(), T) + user_id("Key " + std::to_string(i) + " <k@example.org>");
    }
    dir.write("keys.vek", file);
    // A whole run, timed, sets the range of the kill delays.
    dir.write("pubring.vek", before);
    const auto start = std::chrono::steady_clock::now();
    const vektest::Run whole = vektest::vek(dir, {"-ka", "keys.vek", "+BATCHMODE=on"});
    ASSERT_EQ(whole.status, 0) << whole.all();
    // One and a half times the length of a whole run, in microseconds, so that some kills come
    // after the end. A run of 200 ms gives 300001 and delays from 0 to 300000; the added 1 keeps
    // the remainder below from dividing by zero.
    const long span =
        1 +
        3 * std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() / 2;
    // The fixed seed repeats the same sequence of random numbers, but the delays still vary with
    // the measured span.
    std::mt19937 rng(7);
    int old_seen = 0, new_seen = 0;
    for (int round = 0; round < 100; ++round) {
        dir.write("pubring.vek", before);
        // A backup left by an earlier round would otherwise satisfy the check below without this
        // round having made one.
        std::remove(dir.path("pubring.bak").c_str());
        run_and_kill(dir, {"-ka", "keys.vek", "+BATCHMODE=on"},
                     std::chrono::microseconds(static_cast<long>(rng()) % span));
        const bytes ring = dir.read("pubring.vek");
        EXPECT_EQ(keyring_problem(ring), "") << "round " << round;
        // Equal to the old ring means that the kill came before the replacement; any other content
        // must be the complete new ring.
        if (ring == before) {
            ++old_seen;
        } else {
            ++new_seen;
            // The 40 new keys each gain two trust packets of 3 bytes, one after the certificate
            // and one after the user ID, 240 bytes in all.
            EXPECT_EQ(ring.size(), before.size() + file.size() + 2 * 40 * 3) << "round " << round;
            // Once the new ring is in place, the backup must already hold the whole old one.
            EXPECT_EQ(dir.read("pubring.bak"), before) << "round " << round;
        }
    }
    // Both ends were reached: the kills fell before and after the rename.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

}  // namespace
