// Removing keys, user IDs and certifications, and extracting keys into key
// files, plain and armored.
#include <gtest/gtest.h>

#include <string>

#include "cli/ring_maker.h"
#include "harness/vek_run.h"

namespace {

using namespace ringmaker;
using vektest::has;

constexpr std::uint32_t T = 1700000000;

class KeyRemove : public ::testing::Test {
  protected:
    vektest::KeyDir dir;
    key alice = make_key(), bob = make_key(), carol = make_key();
    bytes ca = public_cert(alice, T), cb = public_cert(bob, T), cc = public_cert(carol, T);
    const std::string A = "Alice <alice@example.org>", A2 = "Alice Work <a@work.example>", B = "Bob <bob@example.org>",
                      C = "Carol <carol@example.org>";
    bytes sig_b = certification(bob, ca, A, 0x10, T + 1), sig_c = certification(carol, ca, A, 0x12, T + 2);
    bytes alice_key =
        ca + trust(0) + user_id(A) + trust(1) + sig_b + trust(0x40) + sig_c + trust(0) + user_id(A2) + trust(0);
    bytes bob_key = cb + trust(0) + user_id(B) + trust(0);
    bytes carol_key = cc + trust(0x20) + user_id(C) + trust(0);
    bytes ring = alice_key + bob_key + carol_key;

    void SetUp() override { dir.write("pubring.vek", ring); }
    vektest::Run vek(std::vector<std::string> args, vektest::Options opt = {}) {
        if (opt.timeout_seconds == 120) opt.timeout_seconds = 30;
        vektest::Run r = vektest::vek(dir, std::move(args), std::move(opt));
        for (const char* name : {"pubring.vek", "secring.vek"}) {
            if (dir.exists(name)) {
                EXPECT_EQ(keyring_problem(dir.read(name)), "") << name << "\n" << r.all();
            }
        }
        vektest::expect_no_temporary_files(dir);
        return r;
    }
};

TEST_F(KeyRemove, AKeyWithOneUserIdAfterTheQuestionOrWithForce) {
    vektest::Run r =
        vek({"-kr", "bob"}, {.steps = {{.wait_for = "Are you sure you want this key removed (y/N)? ", .type = "y\n"}}});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Key removed from key ring.")) << r.out;
    EXPECT_EQ(dir.read("pubring.vek").size(), ring.size() - bob_key.size());
    EXPECT_EQ(dir.read("pubring.bak"), ring);
    // No: nothing changes.
    dir.write("pubring.vek", ring);
    r = vek({"-kr", "bob"}, {.steps = {{.wait_for = "removed (y/N)? ", .type = "n\n"}}});
    EXPECT_EQ(r.status, 16) << r.all();
    EXPECT_TRUE(has(r.out, "Keyring remove error.")) << r.out;
    EXPECT_EQ(dir.read("pubring.vek"), ring);
    // FORCE answers for the user; BATCHMODE without it declines.
    r = vek({"-kr", "bob", "+BATCHMODE=on"});
    EXPECT_EQ(r.status, 16) << r.all();
    EXPECT_EQ(dir.read("pubring.vek"), ring);
    r = vek({"-kr", "bob", "+BATCHMODE=on", "+FORCE=on"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_FALSE(has(dir.read("pubring.vek"), cb));
    // A key that is not there is only reported.
    r = vek({"-kr", "nobody", "+BATCHMODE=on"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Key not found in key ring")) << r.out;
}

TEST_F(KeyRemove, OneUserIdOfSeveralOrNone) {
    vektest::Run r = vek({"-kr", "alice"}, {.steps = {{.wait_for = "remove the whole key (y/N)? ", .type = "n\n"},
                                                      {.wait_for = "Remove \"" + A + "\" (y/N)? ", .type = "n\n"},
                                                      {.wait_for = "Remove \"" + A2 + "\" (y/N)? ", .type = "n\n"}}});
    EXPECT_EQ(r.steps_done, 3u) << r.all();
    EXPECT_EQ(r.status, 16) << r.all();
    EXPECT_TRUE(has(r.out, "No more user ID's")) << r.out;
    EXPECT_EQ(dir.read("pubring.vek"), ring);
    // The first user ID goes with its signatures and trust packets.
    r = vek({"-kr", "alice"}, {.steps = {{.wait_for = "remove the whole key (y/N)? ", .type = "n\n"},
                                         {.wait_for = "Remove \"" + A + "\" (y/N)? ", .type = "y\n"}}});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "User ID removed from key ring.")) << r.out;
    const bytes now = dir.read("pubring.vek");
    EXPECT_FALSE(has(now, user_id(A)));
    EXPECT_FALSE(has(now, sig_b));
    EXPECT_TRUE(has(now, ca) && has(now, user_id(A2)) && has(now, cb));
}

TEST_F(KeyRemove, ThePublicAndTheSecretKeyAlike) {
    const bytes secret = secret_cert(bob, T) + user_id(B);
    dir.write("secring.vek", secret, 0600);
    vektest::Run r =
        vek({"-kr", "bob"},
            {.steps = {{.wait_for = "removed (y/N)? ", .type = "y\n"},
                       {.wait_for = "Do you also want to remove it from the secret keyring (y/N)? ", .type = "y\n"},
                       {.wait_for = "removed (y/N)? ", .type = "y\n"}}});
    EXPECT_EQ(r.steps_done, 3u) << r.all();
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_FALSE(has(dir.read("pubring.vek"), cb));
    EXPECT_EQ(dir.read("secring.vek"), "");
    EXPECT_EQ(dir.read("secring.bak"), secret);
    EXPECT_EQ(dir.mode("secring.vek") & 077, 0u);
    // A keyring named on the command line is the only one looked at.
    dir.write("pubring.vek", ring);
    dir.write("secring.vek", secret, 0600);
    r = vek({"-kr", "bob", "pubring.vek", "+BATCHMODE=on", "+FORCE=on"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(dir.read("secring.vek"), secret);
}

TEST_F(KeyRemove, ChosenSignaturesUnderAUserId) {
    vektest::Run r = vek({"-krs", "alice@"}, {.steps = {{.wait_for = "Remove this signature (y/N)? ", .type = "y\n"},
                                                        {.wait_for = "Remove this signature (y/N)? ", .type = "n\n"}}});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Key has 2 signature(s):\n")) << r.out;
    EXPECT_TRUE(has(r.out, "sig      " + bob.id_text() + "               " + B + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "sig      " + carol.id_text() + "               " + C + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "1 key signature(s) removed.")) << r.out;
    // The user ID and its own trust packet stay, and the other signature.
    bytes expected = ring;
    expected.erase(expected.find(sig_b), sig_b.size() + 3);
    EXPECT_EQ(dir.read("pubring.vek"), expected);

    r = vek({"-krs", "bob"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Key has no signatures to remove.")) << r.out;
    // BATCHMODE with no user ID: the question is printed, nothing else
    // happens, and no status of its own was set.
    r = vek({"-krs", "+BATCHMODE=on"});
    EXPECT_EQ(r.status, 127) << r.all();
    EXPECT_TRUE(has(r.out, "remove certifying signatures from.")) << r.out;
}

TEST_F(KeyRemove, ExtractedKeysAddBackToTheSameBytes) {
    vektest::Run r = vek({"-kx", "bob", "bob.vek"});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Key extracted to file 'bob.vek'.")) << r.out;
    EXPECT_EQ(dir.read("bob.vek"), cb + user_id(B));
    EXPECT_EQ(keyring_problem(dir.read("bob.vek"), false), "");
    // Appended to an existing keyring that lacks it, refused once it is there.
    dir.write("other.vek", ca + user_id(A));
    r = vek({"-kx", "bob", "other.vek"});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(dir.read("other.vek"), ca + user_id(A) + cb + user_id(B));
    r = vek({"-kx", "bob", "other.vek"});
    EXPECT_EQ(r.status, 13) << r.all();
    EXPECT_TRUE(has(r.out, "Key ID " + bob.id_text() + " is already included in key ring 'other.vek'.")) << r.out;
    // Every key but the disabled one.
    r = vek({"-kx", "*", "all.vek"});
    ASSERT_EQ(r.status, 0) << r.all();
    const bytes all = dir.read("all.vek");
    EXPECT_EQ(all, ca + user_id(A) + sig_b + sig_c + user_id(A2) + cb + user_id(B));
    // Into an empty keyring they give the same key bytes back.
    vektest::KeyDir fresh;
    fresh.write("all.vek", all);
    r = vektest::vek(fresh, {"-ka", "all.vek", "+BATCHMODE=on"});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(keyring_problem(fresh.read("pubring.vek")), "");
    r = vektest::vek(fresh, {"-kx", "*", "again.vek"});
    EXPECT_EQ(fresh.read("again.vek"), all);
}

TEST_F(KeyRemove, ExtractionQuestionsAndArmor) {
    // No user ID in BATCHMODE, no file name in BATCHMODE, a key not there.
    vektest::Run r = vek({"-kx", "+BATCHMODE=on"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.out, "A user ID is required to select the key you want to extract.")) << r.out;
    r = vek({"-kx", "bob", "+BATCHMODE=on"});
    EXPECT_EQ(r.status, 13) << r.all();
    r = vek({"-kx", "nobody", "x.vek"});
    EXPECT_EQ(r.status, 13) << r.all();
    EXPECT_FALSE(dir.exists("x.vek"));
    // An existing file that is no keyring is overwritten only on yes.
    dir.write("note.txt", "keep me\n");
    r = vek({"-kx", "*", "note.txt"}, {.steps = {{.wait_for = "Overwrite (y/N)? ", .type = "n\n"}}});
    EXPECT_EQ(r.status, 13) << r.all();
    EXPECT_EQ(dir.read("note.txt"), "keep me\n");
    // The name asked for at the prompt.
    r = vek({"-kx", "bob"}, {.steps = {{.wait_for = "Extract the above key into which file? ", .type = "asked\n"}}});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(dir.read("asked.vek"), cb + user_id(B));

    // Armored, with the key's listing above the armor; it adds back.
    r = vek({"-kxa", "bob", "bob"});
    ASSERT_EQ(r.status, 0) << r.all();
    const std::string armored = dir.read("bob.asc");
    EXPECT_TRUE(has(armored, "-----BEGIN VEK PUBLIC KEY BLOCK-----")) << armored;
    EXPECT_TRUE(has(armored, "Type Bits/KeyID    Date       User ID\n")) << armored;
    EXPECT_TRUE(has(armored, B)) << armored;
    vektest::KeyDir fresh;
    fresh.write("bob.asc", armored);
    r = vektest::vek(fresh, {"-ka", "bob.asc", "+BATCHMODE=on"});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(fresh.read("pubring.vek").substr(0, cb.size()), cb);

    // In filter mode to standard output, armored or not.
    r = vek({"-kxaf", "bob"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "-----BEGIN VEK PUBLIC KEY BLOCK-----")) << r.out;
    r = vek({"-kxf", "bob"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out, cb + user_id(B));
    // Without a user ID a filter takes every key (but the disabled one).
    r = vek({"-kxf"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out, ca + user_id(A) + sig_b + sig_c + user_id(A2) + cb + user_id(B));
}

TEST_F(KeyRemove, SecretKeysAreExtractedAsStored) {
    const bytes secret = secret_cert(bob, T) + user_id(B) + secret_cert(alice, T) + user_id(A);
    dir.write("secring.vek", secret, 0600);
    const vektest::Run r = vek({"-kx", "alice", "mine.vek", dir.path("secring.vek")});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(dir.read("mine.vek"), secret_cert(alice, T) + user_id(A));
    EXPECT_EQ(dir.mode("mine.vek") & 077, 0u);
}

}  // namespace
