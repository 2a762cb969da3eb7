// The maintenance pass over webs of trust built by hand: validity of every
// user ID from the certifications, the settings and the depth limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/capture.h"
#include "support/globals.h"
#include "trust/keymaint.h"
#include "trust/trustbyte.h"
#include "web_fixture.h"

using webtest::bytes;
using webtest::edge;
using keytest::operator+;
using webtest::web_key;

namespace {

using Maintenance = webtest::pass_fixture;

// Bit 0x80 together with owner trust 7, ultimate, in the low three bits. The mark lasts only as
// long as the secret key bears it out.
constexpr std::uint8_t OWN = 0x87;

// One web and the result expected from it. A key is given as its trust byte, whether its secret
// key is present and whether it is revoked. An edge names the signer first: {1, 3} is key 1's
// signature on key 3, and a third member of false makes it a signature that does not check.
struct web_case {
    const char* what;
    // The first two say how many marginal or complete introducers make a user ID complete. The
    // depth limits chains: with CERT_DEPTH 2 the user's key 0 makes keys 1 to 3 of a chain valid,
    // and key 4 is no longer reached.
    int marginals, completes, depth;
    std::vector<web_key> keys;  // key 0 is the user's own
    std::vector<edge> edges;
    // The low two bits of the user ID's trust byte: 0 is undefined, 2 marginal and 3 complete. A
    // value of 1 means that there are counting signatures, but too few for marginal.
    std::vector<int> validity;  // per key, after the pass
};

// Keys 1.. have the owner trust given in their trust byte (set by the user
// before); the validities follow from the weights of the settings.
const std::vector<web_case> CASES = {
    {"defaults: ultimate, complete and marginal introducers, an unchecked and an unreached signer",
     2,
     1,
     4,
     {{OWN, true}, {6}, {5}, {0}, {0}, {0}, {6}, {0}},
     {{0, 1}, {0, 2}, {1, 3}, {2, 4}, {2, 5}, {6, 5}, {1, 7, false}},
     {3, 3, 3, 3, 2, 2, 0, 0}},
    {"two marginal introducers make a user ID complete",
     2,
     1,
     4,
     {{OWN, true}, {5}, {5}, {0}},
     {{0, 1}, {0, 2}, {1, 3}, {2, 3}},
     {3, 3, 3, 3}},
    {"MARGINALS_NEEDED 1 is raised to COMPLETES_NEEDED 3",
     1,
     3,
     4,
     {{OWN, true}, {6}, {5}, {0}, {0}, {0}},
     {{0, 1}, {0, 2}, {1, 3}, {2, 4}, {1, 5}, {2, 5}},
     {3, 3, 3, 1, 1, 2}},
    {"COMPLETES_NEEDED 2: two complete introducers needed",
     2,
     2,
     4,
     {{OWN, true}, {6}, {6}, {0}, {0}},
     {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {1, 4}},
     {3, 3, 3, 3, 2}},
    {"a chain of complete introducers stops at CERT_DEPTH 4",
     2,
     1,
     4,
     {{OWN, true}, {6}, {6}, {6}, {6}, {6}, {6}},
     {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}},
     {3, 3, 3, 3, 3, 3, 0}},
    {"the same chain with CERT_DEPTH 2",
     2,
     1,
     2,
     {{OWN, true}, {6}, {6}, {6}, {6}, {6}, {6}},
     {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}},
     {3, 3, 3, 3, 0, 0, 0}},
    {"CERT_DEPTH 0: keys the user certified are valid, their signatures count nothing",
     2,
     1,
     0,
     {{OWN, true}, {6}, {0}},
     {{0, 1}, {1, 2}},
     {3, 3, 0}},
    {"a revoked introducer: its signatures weigh nothing",
     2,
     1,
     4,
     {{OWN, true}, {6, false, true}, {0}},
     {{0, 1}, {1, 2}},
     {3, 3, 0}},
    {"without the user's own key nothing is valid", 2, 1, 4, {{6}, {6}, {0}}, {{0, 1}, {1, 2}}, {0, 0, 0}},
    {"an axiomatic mark without the secret key is taken away", 2, 1, 4, {{OWN, false}, {6}}, {{0, 1}}, {0, 0}},
};

TEST_F(Maintenance, ValidityOfEveryUserIdFollowsTheRules) {
    for (const web_case& c : CASES) {
        SCOPED_TRACE(c.what);
        // The reset has to come first, since it would undo the values set below. It also keeps one
        // case from affecting the next, as a pass may raise MARGINALS_NEEDED.
        vek::reset_settings();
        // Without batch mode the pass would stop to ask for the owner trust of valid keys that
        // have none.
        vek::settings.BATCHMODE = true;
        std::snprintf(vek::settings.PUBRING, sizeof vek::settings.PUBRING, "%s", pub.c_str());
        std::snprintf(vek::settings.SECRING, sizeof vek::settings.SECRING, "%s", sec.c_str());
        vek::settings.MARGINALS_NEEDED = c.marginals;
        vek::settings.COMPLETES_NEEDED = c.completes;
        vek::settings.CERT_DEPTH = c.depth;
        webtest::write_web(pub, sec, c.keys, c.edges);
        ASSERT_GE(pass(true), 0);
        const webtest::web_state s = webtest::read_web(pub, c.keys.size());
        // Only the validity bits are compared. at() throws for a user ID that was not read, so a
        // missing one cannot pass as validity 0.
        for (std::size_t k = 0; k < c.keys.size(); ++k)
            EXPECT_EQ(s.user_id_trust.at(static_cast<int>(k)) & 0x03, c.validity[k]) << "key " << k;
        // A second pass writes nothing more.
        const bytes after = keytest::read_file(pub);
        // The first pass has to reach a stable state. If a second one changed bytes, the result
        // would depend on how often maintenance had run.
        ASSERT_GE(pass(true), 0);
        EXPECT_EQ(keytest::read_file(pub), after);
    }
}

// Signature bytes carry the signer's owner trust in the low three bits. A signature that checks
// and lies on the chain adds 0xC0, so a complete introducer with trust 6 gives 0xC6. The last
// argument, 0xFC, presets the user ID bytes, of which the pass may change only the low two bits:
// 0xFC becomes 0xFF for the complete key 3.
TEST_F(Maintenance, SignatureAndKeyBytesAfterThePass) {
    // 0 own, 1 complete introducer, 2 revoked, 3 certified by 1 (checked)
    // and by 2, 4 certified by 1 without a check, with spare bits set.
    webtest::write_web(pub, sec, {{OWN, true}, {0x06}, {0x26, false, true}, {0x00}, {0x18}},
                       {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {1, 4, false}}, 0xFC);
    ASSERT_GT(pass(true), 0);
    const webtest::web_state s = webtest::read_web(pub, 5);
    EXPECT_EQ(s.key_trust.at(0), 0x87);
    EXPECT_EQ(s.key_trust.at(1), 0x06);
    EXPECT_EQ(s.key_trust.at(2), 0x02) << "a revoked key keeps the whole byte 2";
    EXPECT_EQ(s.key_trust.at(4), 0x18) << "unused bits of a key byte are kept";
    EXPECT_EQ(s.sig_trust.at({0, 1}), 0xC7) << "checked, on the chain, ultimate";
    EXPECT_EQ(s.sig_trust.at({1, 3}), 0xC6);
    EXPECT_EQ(s.sig_trust.at({2, 3}), 0xC2) << "the revoked signer's trust is 2";
    EXPECT_EQ(s.sig_trust.at({1, 4}), 0x02) << "an unchecked signature gets trust 2";
    EXPECT_EQ(s.user_id_trust.at(3), 0xFF) << "complete, the other bits kept";
    EXPECT_EQ(s.user_id_trust.at(4), 0xFC) << "a failed signature weighs nothing";
    // A second pass writes nothing: only the question about key 3, whose
    // owner trust nobody set, is still pending.
    const bytes after = keytest::read_file(pub);
    // Key 4 has no owner trust either, as 0x18 has its low three bits clear, but its user ID is
    // not valid and so no question is due for it.
    EXPECT_EQ(pass(true), 1);
    EXPECT_EQ(keytest::read_file(pub), after);
}

// User ID 2 is not among the changes: key 1 has owner trust 0, which weighs nothing, so its
// signature leaves the validity at 0.
TEST_F(Maintenance, CheckOnlyCountsChangesAndQuestionsAndWritesNothing) {
    // Key 1 becomes complete and has no owner trust yet: a question is due.
    webtest::write_web(pub, sec, {{OWN, true}, {0}, {0}}, {{0, 1}, {1, 2}});
    const bytes before = keytest::read_file(pub);
    // Changes: the own user ID, signature 0->1, user ID 1, signature 1->2
    // (on the chain now); and the question about key 1 pending.
    EXPECT_EQ(pass(false), 5);
    EXPECT_EQ(keytest::read_file(pub), before);
}

TEST_F(Maintenance, AnsweringTheOwnerTrustQuestion) {
    // In batch mode the question would only be counted as pending and the typed answer never read.
    vek::settings.BATCHMODE = false;
    webtest::write_web(pub, sec, {{OWN, true}, {0}, {0}}, {{0, 1}, {1, 2}});
    std::string out;
    {
        // Answer 3 stands for owner trust 5, marginal. It takes effect within the same pass, so
        // the signature of key 1 on key 2 becomes 0xC5 and weighs 1 of the 2 needed for a complete
        // user ID.
        keytest::typed_answers answers("3\n");
        vektest::message_capture capture;
        ASSERT_GE(vek::maintenance_pass(pub.c_str(), nullptr, true, false), 0);
        out = capture.take();
    }
    EXPECT_NE(out.find("Would you trust \"" + webtest::name_of(1) + "\""), std::string::npos) << out;
    const webtest::web_state s = webtest::read_web(pub, 3);
    EXPECT_EQ(s.key_trust.at(1), 0x05);
    EXPECT_EQ(s.sig_trust.at({1, 2}), 0xC5);
    EXPECT_EQ(s.user_id_trust.at(2) & 3, 2) << "one marginal signature: marginal";
}

TEST_F(Maintenance, ShownPassesAndErrors) {
    webtest::write_web(pub, sec, {{OWN, true}, {6}}, {{0, 1}, {1, 0, false}});
    std::string out;
    // The first argument is false, so this pass shows the web without writing the keyring. The
    // tree indents key 1 below the user's own key, and the signature of key 1 that does not check
    // appears one level deeper, marked X.
    ASSERT_GE(pass(false, true, &out), 0);
    const std::string own_id = vek::key_id_text(webtest::key_id(0).data());
    EXPECT_NE(out.find("* " + own_id + "  " + webtest::name_of(0) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("* " + webtest::name_of(0) + "\n  > " + webtest::name_of(1) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    X " + webtest::name_of(0)), std::string::npos) << out;

    // A keyring without trust packets (another tool's) and a duplicate key.
    keytest::write_file(pub, webtest::certificate(1, false) + keytest::user_id_packet("x"));
    // A missing trust packet has a result of its own, so a caller can tell such a keyring from a
    // faulty one.
    EXPECT_EQ(pass(true), vek::MAINT_MISSING_TRUST);
    const bytes one = webtest::certificate(1, false) + keytest::trust_packet(0) + keytest::user_id_packet("x") +
                      keytest::trust_packet(0);
    keytest::write_file(pub, one + one);
    // Writing is asked for here, yet the keyring must stay byte for byte the same once a duplicate
    // is found.
    EXPECT_EQ(pass(true, false, &out), vek::MAINT_ERROR);
    EXPECT_NE(out.find("Keyring contains duplicate key: "), std::string::npos);
    EXPECT_EQ(keytest::read_file(pub), one + one);
}

TEST(TrustWeights, TableAndNames) {
    vek::reset_settings();
    vek::settings.MARGINALS_NEEDED = 1;
    vek::settings.COMPLETES_NEEDED = 3;
    vek::compute_trust_weights();
    // The function writes the raised value back into the settings, so code that reads
    // MARGINALS_NEEDED afterwards sees 3 and not 1.
    EXPECT_EQ(vek::settings.MARGINALS_NEEDED, 3);
    // Indexed by owner trust up to 7; entries 8 and 9 are the sums for a marginal and a complete
    // user ID. With both settings at 3, one introducer of trust 5 or 6 gives 3, which is below 4.
    // Two give 6, which is marginal, and three reach 9, which is complete. One ultimate signature
    // gives 9 by itself.
    const int expected[10] = {0, 0, 0, 0, 0, 3, 3, 9, 4, 9};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(vek::trust_weights[i], expected[i]) << i;
    EXPECT_STREQ(vek::owner_trust_name(3), "<3>");
    EXPECT_STREQ(vek::validity_name(2), "marginal");
    // Not every owner trust has a sentence, so callers have to be ready for a null pointer.
    EXPECT_EQ(vek::owner_trust_sentence(1), nullptr);
    vek::reset_settings();
}

// The typed numbers are menu choices and not trust values: 3 gives 5 and 4 gives 6. An unlisted
// number or an empty line gives 6, which is what the low three bits of the 0x26 passed in hold.
TEST(TrustQuestion, AnswersMapToOwnerTrust) {
    vek::reset_settings();
    const struct {
        const char* typed;
        int want;
    } cases[] = {{"1\n", 1}, {"2\n", 2}, {"3\n", 5}, {"4\n", 6}, {"9\n", 6}, {"\n", 6}};
    for (const auto& c : cases) {
        keytest::typed_answers answers(c.typed);
        vektest::message_capture capture;
        EXPECT_EQ(vek::owner_trust_question("someone", 0x26, false, nullptr), c.want) << c.typed;
    }
    int pending = 0;
    vek::settings.BATCHMODE = true;
    // In batch mode nothing is asked: the result is 0, and the counter is raised so that the
    // caller can report the open question.
    EXPECT_EQ(vek::owner_trust_question("someone", 0x26, false, &pending), 0);
    EXPECT_EQ(pending, 1);
    vek::reset_settings();
}

}  // namespace

#include "trust/trustlist.h"

namespace {

TEST_F(Maintenance, TrustListingColumns) {
    // 0 own, 1 complete introducer certified by 0, 2 revoked, 3 certified
    // by a signer that is on no keyring.
    webtest::write_web(pub, sec, {{OWN, true}, {6}, {0, false, true}, {0}}, {{0, 1}, {1, 0}, {9, 3}});
    // The pass has to run first, because the listing shows the trust bytes stored in the keyring.
    ASSERT_GE(pass(true), 0);
    std::string out;
    {
        vektest::message_capture capture;
        ASSERT_EQ(vek::list_trust(pub.c_str()), 0);
        out = capture.take();
    }
    const auto id = [](int k) { return std::string(vek::key_id_text(webtest::key_id(k).data())); };
    EXPECT_NE(out.find("  KeyID    Trust     Validity  User ID\n"), std::string::npos) << out;
    EXPECT_NE(out.find("* " + id(0) + " ultimate  complete  " + webtest::name_of(0) + "\n"), std::string::npos) << out;
    // Signatures are listed with the signer's trust and name but no key ID in front. This is key
    // 1's signature on key 0.
    EXPECT_NE(out.find("c          complete             " + webtest::name_of(1) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  " + id(1) + " complete  complete  " + webtest::name_of(1) + "\n"), std::string::npos) << out;
    // The pass gave the revoked key owner trust 2, which is listed as untrusted.
    EXPECT_NE(out.find("# " + id(2) + " untrusted undefined " + webtest::name_of(2) + "\n"), std::string::npos) << out;
    // Signer 9 is on no keyring, so its key ID stands where the user ID would be.
    EXPECT_NE(out.find("           undefined            (KeyID: " + id(9) + ")\n"), std::string::npos) << out;

    // A keyring that lacks trust packets stops the listing.
    keytest::write_file(pub, webtest::certificate(1, false) + keytest::user_id_packet("x"));
    vektest::message_capture capture;
    EXPECT_EQ(vek::list_trust(pub.c_str()), vek::MAINT_MISSING_TRUST);
}

TEST_F(Maintenance, OwnKeyCheckedAgainstTheBackupKeyring) {
    webtest::write_web(pub, sec, {{OWN, true}, {6}}, {{0, 1}});
    ASSERT_GE(pass(true), 0);
    const std::string backup = dir.path("backup.vek");
    // Set only after the first pass, so the own key starts with its mark in place.
    std::snprintf(vek::settings.BAKRING, sizeof vek::settings.BAKRING, "%s", backup.c_str());
    struct {
        const char* what;
        bytes content;
        const char* message;
        std::uint8_t own_trust;
    } cases[] = {
        {"the same secret key", keytest::read_file(sec), nullptr, 0x87},
        {"no such key", webtest::certificate(5, true), "is not present in the backup keyring", 0x87},
        {"a changed secret key", keytest::read_file(sec), "does not match the key in the backup keyring", 0x06},
    };
    // The content is a copy read from the secret keyring, so the keyring itself stays unchanged
    // and only the backup differs.
    cases[2].content[40] ^= 1;  // a byte of the private part of the certificate
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        keytest::write_file(backup, c.content);
        std::string out;
        {
            vektest::message_capture capture;
            ASSERT_GE(vek::check_and_update_trust(pub.c_str(), 0), 0);
            out = capture.take();
        }
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        EXPECT_EQ(webtest::read_web(pub, 2).key_trust.at(0), c.own_trust) << out;
    }
}

}  // namespace
