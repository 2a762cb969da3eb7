// The web of trust from the command line: certifying at the terminal and
// in BATCHMODE, what encryption asks before and after, editing one's own
// key, revoking, disabling and enabling, the keyring check and the
// check-only maintenance pass. Keyrings are written with OpenSSL; every
// signature vek writes is checked with OpenSSL over the bytes it covers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "cli/ring_maker.h"
#include "harness/vek_run.h"

namespace {

using namespace ringmaker;
using vektest::has;
using vektest::Step;

// Base time for the hand-made certificates. Signatures are dated by small offsets from it, such as
// T + 5, so a listing can be matched with date(T + 5).
constexpr std::uint32_t T = 1700000000;

// The packets of a keyring, whole.
std::vector<bytes> packets_of(const bytes& ring) {
    // Walks the headers by the low two bits of the tag byte, which pick how many length bytes
    // follow: 0x99 ends in binary 01, so two; 0xB4 ends in 00, so one. The length is big-endian
    // and counts the body alone, so a step is 1 + width + length. A truncated last packet comes
    // back short, because substr clips it and the index then passes the end.
    std::vector<bytes> out;
    std::size_t i = 0;
    while (i < ring.size()) {
        const unsigned char c = static_cast<unsigned char>(ring[i]);
        const std::size_t width = (c & 3) == 0 ? 1 : (c & 3) == 1 ? 2 : 4;
        std::size_t length = 0;
        for (std::size_t k = 0; k < width && i + 1 + k < ring.size(); ++k)
            length = length << 8 | static_cast<unsigned char>(ring[i + 1 + k]);
        out.push_back(ring.substr(i, 1 + width + length));
        i += 1 + width + length;
    }
    return out;
}

// The packets of the key whose certificate is `cert`.
std::vector<bytes> key_packets(const bytes& ring, const bytes& cert) {
    // Finds the certificate by exact bytes and collects what follows up to the next 0x99 packet.
    // In the fixture's rings the result reads 0 certificate, 1 owner trust, 2 user ID, 3 user ID
    // trust, then a signature and its trust at 4 and 5. An absent certificate gives an empty
    // vector, which is why callers assert the size before indexing.
    const std::vector<bytes> all = packets_of(ring);
    std::vector<bytes> out;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == cert) {
            out.push_back(all[i]);
            for (std::size_t j = i + 1; j < all.size() && static_cast<unsigned char>(all[j][0]) != 0x99; ++j)
                out.push_back(all[j]);
        }
    return out;
}

// 0x89 is a signature tag with a two-byte length, so the body starts at offset 3. The fixed
// offsets below depend on that: class at 5, time at 6 to 9, signer's key ID at 10 to 17, and the
// RSA integer's bytes from 24. They hold for this header form and signature version alone.
bool is_sig(const bytes& p) { return static_cast<unsigned char>(p[0]) == 0x89; }
unsigned sig_class(const bytes& p) { return static_cast<unsigned char>(p[5]); }
bytes signer_of(const bytes& p) { return p.substr(10, 8); }

// OpenSSL's verdict: `sig` by `signer` over `covered` and its class and time.
bool openssl_verifies(const key& signer, const bytes& sig, const bytes& covered) {
    // The size check has to come first: the substr calls below need offsets 5 and 24 to exist, and
    // substr throws when its start lies past the end.
    if (sig.size() < 24 || !is_sig(sig)) return false;
    // The digest runs over the covered bytes followed by five bytes of the signature itself, class
    // and time. Changing either of these after signing therefore breaks verification, which the
    // tests with damaged times rely on.
    const bytes data = covered + sig.substr(5, 5);
    const bytes magnitude = sig.substr(24);
    const std::size_t k = static_cast<std::size_t>((signer.bits + 7) / 8);
    // The integer is stored without leading zero bytes, but OpenSSL wants a signature exactly as
    // long as the modulus. With a 384-bit key k is (384 + 7) / 8 = 48, so a 47-byte integer gets
    // one zero in front. The comparison keeps the unsigned subtraction from wrapping.
    const bytes padded = bytes(k > magnitude.size() ? k - magnitude.size() : 0, '\0') + magnitude;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The calls must run in this order, and && stops at the first failure. Comparing with 1
    // matters because OpenSSL may report errors as negative values, which would count as true.
    // pctx belongs to ctx and is not freed on its own.
    const bool ok =
        EVP_DigestVerifyInit(ctx, &pctx, EVP_md5(), nullptr, signer.k) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_DigestVerifyUpdate(ctx, data.data(), data.size()) == 1 &&
        EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char*>(padded.data()), padded.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Fixture with a fresh directory and three new key pairs per test. Alice is the user: her secret
// key is in the secret keyring and her public key is the starting point of trust. Bob and Carol
// start with zero trust bytes and no certifications, so each has four packets, and one
// certification makes that six.
class Trust : public ::testing::Test {
  protected:
    vektest::KeyDir dir;
    key alice = make_key(), bob = make_key(), carol = make_key();
    // These initialisers use the keys above, and members are initialised in declaration order, so
    // the keys must stay declared first.
    bytes ca = public_cert(alice, T), cb = public_cert(bob, T), cc = public_cert(carol, T);
    const std::string A = "Alice <alice@example.org>", B = "Bob <bob@example.org>", C = "Carol <carol@example.org>";

    void SetUp() override {
        vektest::give_seed(dir);
        dir.write("secring.vek", secret_cert(alice, T) + user_id(A), 0600);
        // Public keyring packets alternate with trust packets: one after the certificate for the
        // owner, one after the user ID for its validity. The secret keyring above carries none.
        // Tests that rewrite this file repeat the same order.
        dir.write("pubring.vek", ca + trust(0x87) + user_id(A) + trust(0x03) + cb + trust(0) + user_id(B) + trust(0) +
                                     cc + trust(0) + user_id(C) + trust(0));
        dir.write("letter.txt", "for Bob\n");
    }
    // Runs the program in the fixture's directory and then checks what should hold after any
    // command, failed ones included: both keyrings are well formed and no temporary file is left.
    // The checks are EXPECTs, so the caller still gets the result. Calling vektest::vek directly
    // skips them.
    vektest::Run vek(std::vector<std::string> args, vektest::Options opt = {}) {
        vektest::Run r = vektest::vek(dir, std::move(args), std::move(opt));
        for (const char* ring : {"pubring.vek", "secring.vek"})
            if (dir.exists(ring)) {
                // The name is a const char*, so it is wrapped in std::string to compare text and
                // not pointers. The flag tells keyring_problem whether it is looking at the public
                // keyring.
                EXPECT_EQ(keyring_problem(dir.read(ring), std::string(ring) == "pubring.vek"), "") << ring << "\n"
                                                                                                   << r.all();
            }
        vektest::expect_no_temporary_files(dir);
        return r;
    }
};

// Follows one key through three states in a shared directory: encryption to Bob is questioned,
// Alice certifies him, encryption goes through silently. Carol is then certified in BATCHMODE and
// a repeat is refused. The order matters, as later steps depend on the keyring left by earlier
// ones.
TEST_F(Trust, CertifyingAtTheTerminalEndsTheEncryptionQuestion) {
    // Before: Bob's key is not certified; at a terminal the user is asked.
    vektest::Run before = vek({"-e", "letter.txt", "bob"}, {.steps = {{.wait_for = "(y/N)? ", .type = "n\r"}}});
    EXPECT_NE(before.status, 0);
    EXPECT_TRUE(has(before.all(), "WARNING:  Because this public key is not certified with a trusted\nsignature"))
        << before.all();
    EXPECT_TRUE(has(before.all(), "Are you sure you want to use this public key (y/N)? "));
    EXPECT_FALSE(dir.exists("letter.vek"));

    // Read before certifying, so that the backup can be compared with the exact earlier bytes.
    const bytes old_ring = dir.read("pubring.vek");
    // Three prompts come in turn: whether to certify, how well Bob was identified, and how far his
    // own certifications are trusted. The answer 2 ends up as signature class 0x12, and the answer
    // 3 as owner trust 0x05.
    vektest::Run s = vek({"-ks", "bob", "-u", "alice"}, {.steps = {{.wait_for = "above user ID (y/N)? ", .type = "y\r"},
                                                                   {.wait_for = "direct contact...\n", .type = "2\r"},
                                                                   {.wait_for = "4=Yes, always.) ? ", .type = "3\r"}}});
    EXPECT_GE(s.status, 0) << s.all();
    EXPECT_TRUE(has(s.out, "\nKey signature certificate added.\n")) << s.all();
    EXPECT_TRUE(has(s.out, "Key fingerprint =")) << s.out;
    EXPECT_EQ(dir.read("pubring.bak"), old_ring);
    const std::vector<bytes> k = key_packets(dir.read("pubring.vek"), cb);
    // Four packets plus the new signature and its trust. The assertion stops the test before the
    // fixed indexes below could read past the end.
    ASSERT_EQ(k.size(), 6u);
    ASSERT_TRUE(is_sig(k[4]));
    EXPECT_EQ(sig_class(k[4]), 0x12u) << "a casual identification";
    EXPECT_EQ(signer_of(k[4]), alice.id);
    // A certification covers the whole certificate packet, header included, and then the bare text
    // of the user ID. That is why B is used here and not user_id(B).
    EXPECT_TRUE(openssl_verifies(alice, k[4], cb + B));
    EXPECT_EQ(k[1], trust(0x05)) << "the owner trust answered in the maintenance pass";
    // Byte 2 of a trust packet is its value, after the tag and the length. The mask keeps the two
    // validity bits, where 3 means complete, and ignores other flags.
    EXPECT_EQ(static_cast<unsigned char>(k[3][2]) & 3, 3) << "Bob's user ID is now complete";
    // 0xC7 combines the two high bits, which mark the signature as checked and on the chain of
    // trust, with a low part of 7, the same as in Alice's own 0x87.
    EXPECT_EQ(k[5], trust(0xC7));

    // After: no warning and no question.
    vektest::Run after = vek({"-e", "letter.txt", "bob"}, {.terminal = true});
    EXPECT_EQ(after.status, 0) << after.all();
    EXPECT_FALSE(has(after.all(), "WARNING:")) << after.all();
    EXPECT_TRUE(dir.exists("letter.vek"));

    // Bob, a marginal introducer now, certifies nobody yet; Carol in
    // BATCHMODE: class 0x10, no question, and then only marginal trust from
    // nobody: she is complete through Alice's own certification.
    vektest::Run batch = vek({"-ks", "carol", "-u", "alice", "+batchmode=on"}, {.terminal = false});
    EXPECT_GE(batch.status, 0) << batch.all();
    EXPECT_FALSE(has(batch.all(), "READ CAREFULLY")) << batch.all();
    const std::vector<bytes> c = key_packets(dir.read("pubring.vek"), cc);
    ASSERT_EQ(c.size(), 6u);
    // With no identification question there is no claim about identity, so the class is the
    // generic 0x10 and not one of 0x11 to 0x13.
    EXPECT_EQ(sig_class(c[4]), 0x10u);
    EXPECT_TRUE(openssl_verifies(alice, c[4], cc + C));

    // Once more: refused before any question.
    vektest::Run again = vek({"-ks", "carol", "-u", "alice", "+batchmode=on"}, {.terminal = false});
    EXPECT_EQ(again.status, 18) << again.all();
    EXPECT_TRUE(has(again.out, "Key is already signed by user '" + A + "'.")) << again.out;
}

TEST_F(Trust, IdentificationAnswersAtTheTerminal) {
    // Pairs the lowest and highest identification answers with their classes, 1 with 0x11 and 3
    // with 0x13; the middle one is covered by the test above. The certificates are held by pointer
    // to the fixture's members. Bob and Carol take one row each because a key Alice has already
    // signed is refused.
    for (const auto& [answer, who, cert, klass] :
         {std::tuple{"1", "bob", &cb, 0x11u}, std::tuple{"3", "carol", &cc, 0x13u}}) {
        SCOPED_TRACE(who);
        vektest::Run s = vek({"-ks", who, "-u", "alice"},
                             {.steps = {{.wait_for = "above user ID (y/N)? ", .type = "y\r"},
                                        {.wait_for = "direct contact...\n", .type = std::string(answer) + "\r"},
                                        {.wait_for = "4=Yes, always.) ? ", .type = "1\r"}}});
        EXPECT_GE(s.status, 0) << s.all();
        const std::vector<bytes> k = key_packets(dir.read("pubring.vek"), *cert);
        ASSERT_EQ(k.size(), 6u);
        EXPECT_EQ(sig_class(k[4]), klass);
        EXPECT_TRUE(openssl_verifies(alice, k[4], *cert + (std::string(who) == "bob" ? B : C)));
    }
    // Saying no to the first question leaves the keyring as it was.
    const bytes ring = dir.read("pubring.vek");
    vektest::Run no = vek({"-ks", "bob", "-u", "alice"}, {.steps = {{.wait_for = "(y/N)? ", .type = "\r"}}});
    EXPECT_EQ(no.status, 18) << no.all();
    EXPECT_EQ(dir.read("pubring.vek"), ring);
}

// Covers both uses of -kd: on someone else's key it toggles a local flag in the trust packet, and
// on one's own key it writes a signed revocation into the keyring.
TEST_F(Trust, RevokeDisableAndEnable) {
    vektest::Run off = vek({"-kd", "bob"}, {.steps = {{.wait_for = "Disable this key (y/N)? ", .type = "y\r"}}});
    EXPECT_GE(off.status, 0) << off.all();
    // Disabling is bit 0x20 of the owner trust byte. Masking it leaves the test independent of the
    // trust level stored in the low bits.
    EXPECT_EQ(static_cast<unsigned char>(key_packets(dir.read("pubring.vek"), cb)[1][2]) & 0x20, 0x20);
    vektest::Run listed = vek({"-kv", "bob"}, {.terminal = false});
    EXPECT_TRUE(has(listed.out, "pub- ")) << listed.out;
    vektest::Run to_bob = vek({"-e", "letter.txt", "bob", "+batchmode=on"}, {.terminal = false});
    EXPECT_NE(to_bob.status, 0) << "a disabled key is passed over by user ID searches";
    // The same command now offers the opposite action, since the flag is already set. The key is
    // named by its ID here, not by user ID.
    vektest::Run on =
        vek({"-kd", "0x" + bob.id_text()}, {.steps = {{.wait_for = "enable this key again (y/N)? ", .type = "y\r"}}});
    EXPECT_GE(on.status, 0) << on.all();
    EXPECT_TRUE(has(on.out, "\nKey is already disabled.\n")) << on.out;
    EXPECT_EQ(static_cast<unsigned char>(key_packets(dir.read("pubring.vek"), cb)[1][2]) & 0x20, 0);

    // Alice's own key: a compromise certificate, after the key's trust.
    vektest::Run rev =
        vek({"-kd", "alice"},
            {.steps = {{.wait_for = "compromise certificate\nfor \"" + A + "\" (y/N)? ", .type = "y\r"}}});
    EXPECT_GE(rev.status, 0) << rev.all();
    EXPECT_TRUE(has(rev.out, "\nKey compromise certificate created.\n")) << rev.out;
    const std::vector<bytes> a = key_packets(dir.read("pubring.vek"), ca);
    // The revocation sits between the key's trust packet and the first user ID and has no trust
    // packet of its own, so the user ID moves from index 2 to 3.
    ASSERT_GE(a.size(), 4u);
    ASSERT_TRUE(is_sig(a[2]));
    EXPECT_EQ(sig_class(a[2]), 0x20u);
    // A revocation covers the certificate alone, with no user ID appended, unlike a certification.
    EXPECT_TRUE(openssl_verifies(alice, a[2], ca));
    // The whole byte is compared, so this also shows that the 0x80 flag of the original 0x87 is
    // gone.
    EXPECT_EQ(a[1], trust(0x02)) << "the maintenance pass makes a revoked key untrusted";
    EXPECT_EQ(a[3], user_id(A));
    vektest::Run twice = vek({"-kd", "alice"}, {.steps = {{.wait_for = "(y/N)? ", .type = "y\r"}}});
    EXPECT_EQ(twice.status, 18) << twice.all();
    EXPECT_TRUE(has(twice.out, "This key has already been revoked.\n")) << twice.out;
}

TEST_F(Trust, CertificationWithdrawnWithMinusS) {
    // Sets up the certification to be withdrawn. It is an assertion because without a signature
    // from Alice the next command would have nothing to revoke.
    ASSERT_GE(vek({"-ks", "bob", "-u", "alice", "+batchmode=on"}, {.terminal = false}).status, 0);
    vektest::Run r =
        vek({"-kds", "bob", "-u", "alice"}, {.steps = {{.wait_for = "above user ID (y/N)? ", .type = "y\r"}}});
    EXPECT_GE(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "\nKey signature certificate revoked.\n")) << r.out;
    const std::vector<bytes> k = key_packets(dir.read("pubring.vek"), cb);
    // Appending the revocation beside the old signature would give eight packets. Six means it
    // took the old one's place.
    ASSERT_EQ(k.size(), 6u) << "the withdrawn certification is replaced";
    EXPECT_EQ(sig_class(k[4]), 0x30u);
    // Class 0x30 covers the same certificate and user ID as the certification it withdraws; the
    // differing class and time bytes make the digest a new one.
    EXPECT_TRUE(openssl_verifies(alice, k[4], cb + B));
    EXPECT_EQ(static_cast<unsigned char>(k[3][2]) & 3, 0) << "Bob's user ID is no longer certified";
}

// Checks one named user first, which removes the bad signature on Carol, then the whole keyring,
// which must then be free of bad signatures and goes on to the trust pass for Bob.
TEST_F(Trust, KeyringCheckOffersToRemoveABadSignature) {
    // Alice certified Bob; a certification on Carol that does not verify.
    bytes bad = certification(alice, cc, C, 0x10, T + 10);
    // Offset 9 is the last byte of the time. Flipping its low bit turns T + 10 into T + 11, while
    // the integer still belongs to the old digest.
    bad[9] ^= 1;  // the time: the digest no longer matches
    dir.write("pubring.vek", ca + trust(0x87) + user_id(A) + trust(0x03) + cb + trust(0) + user_id(B) + trust(0) +
                                 certification(alice, cb, B, 0x10, T + 5) + trust(0) + cc + trust(0) + user_id(C) +
                                 trust(0) + bad + trust(0));
    const bytes before = dir.read("pubring.vek");
    // With a user ID only that user's signatures, and no maintenance pass.
    vektest::Run one = vek({"-kc", "carol"}, {.steps = {{.wait_for = "Remove bad signatures (Y/n)? ", .type = "y\r"}},
                                              .timeout_seconds = 30});
    EXPECT_EQ(one.status, 0) << one.all();
    // The listing marks a failed signature with "sig*" and a good one with "sig!".
    EXPECT_TRUE(has(one.out, "sig*      " + alice.id_text())) << one.out;
    EXPECT_TRUE(has(one.out, "\a**** BAD SIGNATURE! ****")) << one.out;
    EXPECT_FALSE(has(one.out, B)) << one.out;
    EXPECT_EQ(key_packets(dir.read("pubring.vek"), cc).size(), 4u) << "the bad one and its trust are gone";
    // The backup keeps the old state (with the trust bytes the check wrote
    // in place before the copy).
    EXPECT_EQ(dir.read("pubring.bak").size(), before.size());
    EXPECT_TRUE(has(dir.read("pubring.bak"), bad));

    // All of them, then the trust check: the question about Bob, answered.
    vektest::Run r = vek({"-kc"}, {.steps = {{.wait_for = "Continue with '", .type = "y\r"},
                                             {.wait_for = "4=Yes, always.) ? ", .type = "1\r"},
                                             {.wait_for = "Update public keyring '", .type = "y\r"}},
                                   .timeout_seconds = 30});
    EXPECT_GE(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "sig!      " + alice.id_text() + " " + date(T + 5) + "  " + A + "\n")) << r.out;
    EXPECT_FALSE(has(r.out, "BAD SIGNATURE")) << r.out;
    const std::vector<bytes> k = key_packets(dir.read("pubring.vek"), cb);
    ASSERT_EQ(k.size(), 6u);
    // Alice's signature on Bob was written with trust 0, so both high bits must have been set by
    // this run: the check and the pass that follows it.
    EXPECT_EQ(static_cast<unsigned char>(k[5][2]) & 0xC0, 0xC0) << "checked, and on the chain after the pass";
    EXPECT_EQ(static_cast<unsigned char>(k[3][2]) & 3, 3);
    EXPECT_EQ(k[1], trust(0x01)) << "the owner trust answered: unknown";
}

TEST_F(Trust, CheckOnlyMaintenanceCountsAndWritesNothing) {
    // Carol is left out, so Bob's key is the single one whose trust is in question.
    dir.write("pubring.vek", ca + trust(0x87) + user_id(A) + trust(0x03) + cb + trust(0) + user_id(B) + trust(0) +
                                 certification(alice, cb, B, 0x10, T + 5) + trust(0x40));
    const bytes before = dir.read("pubring.vek");
    vektest::Run r = vek({"-kmc"}, {.terminal = false});
    EXPECT_GE(r.status, 0) << r.all();
    // A count above zero matters: there is something to change, so the unchanged file and the
    // absent backup below show that the pass held back from writing.
    EXPECT_TRUE(has(r.out, "\n1 \"trust parameter(s)\" need to be changed.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Pass 1: Looking for the \"ultimately-trusted\" keys...")) << r.out;
    EXPECT_TRUE(has(r.out, "* " + alice.id_text() + "  " + A + "\n")) << r.out;
    EXPECT_EQ(dir.read("pubring.vek"), before);
    EXPECT_FALSE(dir.exists("pubring.bak"));

    // A keyring without trust packets is no public keyring.
    dir.write("other.vek", cb + user_id(B));
    vektest::Run no = vek({"-km", "other.vek"}, {.terminal = false});
    EXPECT_EQ(no.status, 17) << no.all();
    EXPECT_TRUE(has(no.out, "File '" + std::string("other.vek") + "' is not a public keyring\n")) << no.out;
}

}  // namespace

namespace {

// The user IDs of a keyring in file order.
std::vector<std::string> user_ids(const bytes& ring) {
    // Picks out 0xB4 packets, whose header is one tag byte and one length byte, so the text starts
    // at offset 2.
    std::vector<std::string> out;
    for (const bytes& p : packets_of(ring))
        if (static_cast<unsigned char>(p[0]) == 0xB4) out.push_back(p.substr(2));
    return out;
}

// Runs a chain of edits on one generated key: new primary user ID with new pass phrase, second
// user ID, empty pass phrase, then no change. Each step needs the pass phrase and user IDs left by
// the one before.
TEST(TrustEdit, OwnKeyNewUserIdsAndPassPhrases) {
    vektest::KeyDir dir;
    vektest::give_seed(dir);
    // Answers are piped in and read in order. "y, Alice Prime, y, y, new, new" means: add a user
    // ID, its text, make it primary, change the pass phrase, and the phrase twice. Declining the
    // user ID also drops the question about primary, so "n, n" answers everything. This lambda
    // does not make the fixture's checks after a run.
    const auto vek = [&](std::vector<std::string> args, std::string input) {
        return vektest::vek(dir, std::move(args), {.input = std::move(input), .terminal = false});
    };
    ASSERT_EQ(vek({"-kg", "384", "-u", "Alice <a@x>"}, "old\nold\n").status, 0);
    dir.write("letter.txt", "signed\n");

    // A new primary user ID and a new pass phrase.
    vektest::Run e = vek({"-ke", "Alice", "-z", "old"}, "y\nAlice Prime <ap@x>\ny\ny\nnew\nnew\n");
    ASSERT_EQ(e.status, 0) << e.all();
    EXPECT_TRUE(has(e.out, "\nSecret key ring updated...\n")) << e.out;
    EXPECT_TRUE(has(e.out, "Public key ring updated.\n")) << e.out;
    EXPECT_EQ(user_ids(dir.read("secring.vek")), (std::vector<std::string>{"Alice Prime <ap@x>", "Alice <a@x>"}));
    EXPECT_EQ(user_ids(dir.read("pubring.vek")), (std::vector<std::string>{"Alice Prime <ap@x>", "Alice <a@x>"}));
    EXPECT_EQ(keyring_problem(dir.read("pubring.vek")), "");

    // The secret key opens with the new phrase only.
    vektest::Run with_new = vek({"-s", "letter.txt", "-u", "Alice", "-z", "new", "+batchmode=on"}, "");
    EXPECT_EQ(with_new.status, 0) << with_new.all();
    dir.write("letter.txt", "signed again\n");
    // A separate output name keeps this run apart from the output of the successful signing above,
    // so the pass phrase is the difference under test.
    vektest::Run with_old = vek({"-s", "letter.txt", "-u", "Alice", "-z", "old", "+batchmode=on", "-o", "x.vek"}, "");
    EXPECT_NE(with_old.status, 0) << with_old.all();

    // A user ID that is not primary follows the one named; the secret
    // keyring still has it first. AUTOSIGN certified both new user IDs.
    vektest::Run third = vek({"-ke", "Alice <a@x>", "-z", "new"}, "y\nAlice Third <a3@x>\nn\nn\n");
    ASSERT_EQ(third.status, 0) << third.all();
    EXPECT_EQ(user_ids(dir.read("pubring.vek")),
              (std::vector<std::string>{"Alice Prime <ap@x>", "Alice <a@x>", "Alice Third <a3@x>"}));
    EXPECT_EQ(user_ids(dir.read("secring.vek"))[0], "Alice Third <a3@x>");
    vektest::Run check = vek({"-kc", "+batchmode=on"}, "");
    EXPECT_EQ(check.status, 0) << check.all();
    std::size_t good = 0;
    // The leading newline ties the match to the start of a line, and the increment moves past the
    // match so that the search advances. Three are expected: the self-certification from key
    // generation and one for each added user ID.
    for (std::size_t at = 0; (at = check.out.find("\nsig!", at)) != std::string::npos; ++at) ++good;
    EXPECT_EQ(good, 3u) << check.out;

    // Only the pass phrase, and the empty one: the key is left unprotected.
    vektest::Run empty = vek({"-ke", "Alice", "-z", "new"}, "n\ny\n\n\n");
    ASSERT_EQ(empty.status, 0) << empty.all();
    // The pass phrase protects secret key material alone, so changing it leaves the public keyring
    // untouched.
    EXPECT_TRUE(has(empty.out, "(No need to update public key ring)\n")) << empty.out;
    dir.write("letter.txt", "unprotected\n");
    // No -z is given and BATCHMODE is on, so signing can succeed only if the key opens without a
    // pass phrase.
    vektest::Run bare = vek({"-s", "letter.txt", "-u", "Alice", "+batchmode=on", "-o", "y.vek"}, "");
    EXPECT_EQ(bare.status, 0) << bare.all();

    // Nothing to change.
    const bytes ring = dir.read("pubring.vek");
    vektest::Run none = vek({"-ke", "Alice"}, "n\nn\n");
    EXPECT_EQ(none.status, 0) << none.all();
    EXPECT_TRUE(has(none.out, "(No changes will be made.)\n")) << none.out;
    EXPECT_EQ(dir.read("pubring.vek"), ring);
}

// Without a secret key for Bob, -ke edits his owner trust instead. The menu answer is not the
// stored value: 3 is written as 0x05 and 4 as 0x06.
TEST_F(Trust, OwnerTrustOfSomeoneElsesKey) {
    vektest::Run e = vek({"-ke", "bob"}, {.input = "3\n", .terminal = false});
    EXPECT_GE(e.status, 0) << e.all();
    EXPECT_TRUE(has(e.out, "No secret key available.  Editing public key trust parameter.\n")) << e.out;
    EXPECT_TRUE(has(e.out, "Current trust for this key's owner is: undefined\n")) << e.out;
    EXPECT_EQ(key_packets(dir.read("pubring.vek"), cb)[1], trust(0x05));
    // The same answer again writes nothing.
    const bytes ring = dir.read("pubring.vek");
    // Comparing the backup catches a needless rewrite that the keyring alone would hide. The
    // backup still holds Bob's old trust 0; saving the same bytes again would replace it with a
    // copy holding 0x05.
    const bytes backup = dir.read("pubring.bak");
    vektest::Run same = vek({"-ke", "bob"}, {.input = "3\n", .terminal = false});
    EXPECT_GE(same.status, 0) << same.all();
    EXPECT_TRUE(has(same.out, "This user is generally trusted to certify other keys.\n")) << same.out;
    EXPECT_EQ(dir.read("pubring.vek"), ring);
    EXPECT_EQ(dir.read("pubring.bak"), backup);
    // Naming the secret keyring edits the public one.
    vektest::Run sec = vek({"-ke", "bob", "secring.vek"}, {.input = "4\n", .terminal = false});
    EXPECT_TRUE(
        has(sec.out, "\nThis operation may not be performed on a secret keyring.\nDefaulting to public keyring."))
        << sec.out;
    EXPECT_EQ(key_packets(dir.read("pubring.vek"), cb)[1], trust(0x06));
}

}  // namespace

namespace {

// AUTOSIGN: a new key certifies its own user ID; an encryption-only key is
// certified by the user's SIGN key of the same name instead.
TEST(TrustAutosign, EncryptionKeyIsCertifiedByTheSignKey) {
    vektest::KeyDir dir;
    vektest::give_seed(dir);
    // The two empty lines answer the pass phrase prompt and its confirmation, so the SIGN key can
    // later certify the new key without being asked for a phrase.
    const auto keygen = [&](const std::string& uid) {
        return vektest::vek(dir, {"-kg", "384", "-u", uid}, {.input = "\n\n", .terminal = false});
    };
    ASSERT_EQ(keygen("Bob <b@x> (SIGN)").status, 0);
    const std::vector<bytes> first = packets_of(dir.read("pubring.vek"));
    ASSERT_EQ(first.size(), 6u);
    // The key ID is the low 8 bytes of the modulus n. The exponent e takes the last 3 bytes, a
    // two-byte bit count and one byte of value, so the ID starts 11 bytes before the end: offsets
    // 89 to 96 in a 100-byte packet. A longer exponent would shift this.
    const bytes sign_id = first[0].substr(first[0].size() - 3 - 8, 8);  // n ends 3 bytes (e) before the end
    EXPECT_EQ(signer_of(first[4]), sign_id) << "the SIGN key certified itself";

    vektest::Run r = keygen("Bob <b@x> (ENCR)");
    ASSERT_EQ(r.status, 0) << r.all();
    const std::vector<bytes> ring = packets_of(dir.read("pubring.vek"));
    // The new key's six packets stand in front of the old six, so the indexes below refer to the
    // ENCR key.
    ASSERT_EQ(ring.size(), 12u);
    EXPECT_EQ(ring[2], user_id("Bob <b@x> (ENCR)"));
    ASSERT_TRUE(is_sig(ring[4]));
    EXPECT_EQ(signer_of(ring[4]), sign_id) << "the ENCR key is certified by the SIGN key";
    EXPECT_EQ(ring[5], trust(0xC7));
    // Subtracts the new key's certificate, user ID and signature, and 3 bytes for each of their
    // trust packets. An extra rewrite between adding the key and certifying it would leave a
    // larger backup.
    EXPECT_EQ(dir.read("pubring.bak").size(),
              dir.read("pubring.vek").size() - ring[0].size() - 3 - ring[2].size() - 3 - ring[4].size() - 3)
        << "one rewrite: the backup is the keyring before the new key";
    vektest::Run check = vektest::vek(dir, {"-kc", "+batchmode=on"}, {.terminal = false});
    EXPECT_EQ(check.status, 0) << check.all();
    EXPECT_FALSE(has(check.out, "BAD SIGNATURE")) << check.out;
    EXPECT_TRUE(has(check.out, "sig!      ")) << check.out;
}

}  // namespace

TEST_F(Trust, AWholeCheckFindsWhatTheCheckOfEachUserIdFinds) {
    // A whole keyring's certifications are worked out ahead of the check,
    // side by side; a check of named user IDs works each out as it meets
    // it. Over a keyring of many certifications, some damaged in each way a
    // certification can be, both must give the same line for every one.
    bytes ring = ca + trust(0x87) + user_id(A) + trust(0x03) + cb + trust(0) + user_id(B) + trust(0) +
                 certification(alice, cb, B, 0x10, T + 1) + trust(0) + cc + trust(0) + user_id(C) + trust(0) +
                 certification(alice, cc, C, 0x13, T + 2) + trust(0);
    const key* signers[] = {&alice, &bob, &carol};
    std::size_t bad_times = 0, bad_integers = 0;
    for (int i = 0; i < 40; ++i) {
        const key target = make_key();
        const bytes cert = public_cert(target, T + static_cast<std::uint32_t>(i));
        const std::string uid = "Target " + std::to_string(i) + " <target" + std::to_string(i) + "@example.org>";
        ring += cert + trust(0) + user_id(uid) + trust(0);
        for (int s = 0; s < 3; ++s) {
            bytes sig = certification(*signers[s], cert, uid, 0x10, T + 100 + static_cast<std::uint32_t>(i));
            // The index i * 3 + s runs from 0 to 119, so each of the residues 3, 7 and 9 comes up
            // 11 times. As 11 is no multiple of 3, the damage moves from signer to signer. That
            // leaves 87 intact signatures here, 89 with the two on Bob and Carol.
            switch ((i * 3 + s) % 11) {
                case 3:  // the time: the digest no longer matches
                    sig[9] ^= 1;
                    ++bad_times;
                    break;
                case 7:  // the integer: the block no longer opens
                    // Five bytes from the end lies inside the RSA integer, away from its leading
                    // byte, so its stored bit count still fits.
                    sig[sig.size() - 5] ^= 0x40;
                    ++bad_integers;
                    break;
                case 9:  // a signer no keyring holds
                    // Offset 12 falls in the signer's key ID at 10 to 17. The ID is not part of
                    // the digest; it just points to a key that cannot be found.
                    sig[12] ^= 0x55;
                    break;
                default:
                    break;
            }
            ring += sig + trust(0);
        }
    }
    // A check rewrites the keyring when it removes bad signatures, so the two runs need separate
    // directories with identical starting files.
    vektest::KeyDir other;
    vektest::give_seed(other);
    for (vektest::KeyDir* d : {&dir, &other}) {
        d->write("secring.vek", secret_cert(alice, T) + user_id(A), 0600);
        d->write("pubring.vek", ring);
    }
    // Keeps the signature lines and the error lines beneath them, since the rest of the output may
    // differ between the two kinds of check. rfind with position 0 tests for a prefix, and a last
    // line without a newline is still included.
    const auto signature_lines = [](const std::string& out) {
        std::string lines;
        std::size_t at = 0;
        while (at < out.size()) {
            std::size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(at, end - at);
            // A signature's line, and the error line under a failed one.
            if (line.rfind("sig", 0) == 0 || line.find("****") != std::string::npos ||
                line.find("(Malformed") != std::string::npos || line.find("(Unknown") != std::string::npos)
                lines += line + "\n";
            at = end + 1;
        }
        return lines;
    };
    vektest::Run whole = vek({"-kc", "+batchmode=on"}, {.terminal = false, .timeout_seconds = 60});
    // The text "example.org" occurs in every user ID of this keyring, so the search reaches the
    // same signatures as the whole check. The fixture's vek is tied to its own directory, hence
    // the direct call.
    vektest::Run named =
        vektest::vek(other, {"-kc", "example.org", "+batchmode=on"}, {.terminal = false, .timeout_seconds = 60});
    EXPECT_GE(whole.status, 0) << whole.all();
    EXPECT_EQ(named.status, 0) << named.all();
    const std::string lines = signature_lines(whole.out);
    EXPECT_EQ(lines, signature_lines(named.out));
    std::size_t good = 0, bad = 0;
    for (std::size_t at = lines.find("sig!"); at != std::string::npos; at = lines.find("sig!", at + 1)) ++good;
    for (std::size_t at = lines.find("sig*"); at != std::string::npos; at = lines.find("sig*", at + 1)) ++bad;
    // Just the altered times are shown as "sig*". A damaged integer is reported as malformed and
    // an unknown signer as uncheckable, so neither adds to this count.
    EXPECT_EQ(bad, bad_times) << lines;
    EXPECT_GT(good, 80u) << lines;
    EXPECT_TRUE(has(lines, "(Malformed signature)")) << lines;
    EXPECT_TRUE(has(lines, "(Unknown signator, can't be checked)")) << lines;
    // Both removed the same bad signatures (yes in BATCHMODE).
    std::vector<bytes> whole_sigs, named_sigs;
    for (const bytes& p : packets_of(dir.read("pubring.vek")))
        if (is_sig(p)) whole_sigs.push_back(p);
    for (const bytes& p : packets_of(other.read("pubring.vek")))
        if (is_sig(p)) named_sigs.push_back(p);
    // Signatures are compared without their trust packets, because the maintenance pass after the
    // whole check may set trust that the named check leaves alone.
    EXPECT_EQ(whole_sigs, named_sigs);
    // 2 + 120 - 11 - 11 = 100. The 11 signatures by unknown signers stay, since being uncheckable
    // does not make them bad.
    EXPECT_EQ(whole_sigs.size(), 2u + 120u - bad_times - bad_integers);
}

TEST_F(Trust, TheKeyringCheckShowsARevokedKeyAsRevoked) {
    // Bob revoked his key (a compromise certificate before his user ID);
    // Alice's certification of it is still checked, under the revoked line.
    dir.write("pubring.vek", ca + trust(0x87) + user_id(A) + trust(0x03) + cb + trust(0) +
                                 signature(bob, cb, 0x20, T + 3) + user_id(B) + trust(0) +
                                 certification(alice, cb, B, 0x10, T + 5) + trust(0) + cc + trust(0) + user_id(C) +
                                 trust(0) + certification(alice, cc, C, 0x10, T + 6) + trust(0));
    // Covers both ways of checking, the whole keyring and the search by user ID, and expects the
    // same revoked display from each.
    for (const char* search : {"", "example.org"}) {
        SCOPED_TRACE(search);
        std::vector<std::string> args = {"-kc"};
        if (search[0] != '\0') args.push_back(search);
        args.push_back("+batchmode=on");
        vektest::Run r = vek(args, {.terminal = false, .timeout_seconds = 30});
        EXPECT_GE(r.status, 0) << r.all();
        const std::size_t revoked = r.out.find("*** KEY REVOKED ***\n");
        // Asserted, because the position is the anchor for the order checks that follow: the
        // notice appears once, after Bob's key ID and before his user ID, and Carol's user ID
        // comes after Bob's.
        ASSERT_NE(revoked, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("*** KEY REVOKED ***", revoked + 1), std::string::npos) << r.out;
        // rfind searches backwards from the notice, so a later mention of Bob's ID cannot satisfy
        // this.
        EXPECT_NE(r.out.rfind(bob.id_text(), revoked), std::string::npos) << r.out;
        EXPECT_LT(revoked, r.out.find(B)) << r.out;
        EXPECT_GT(r.out.find(C), r.out.find(B)) << r.out;
        EXPECT_TRUE(has(r.out, "sig!      " + alice.id_text() + " " + date(T + 5) + "  " + A + "\n")) << r.out;
    }
}
