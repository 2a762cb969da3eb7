// The legitimacy warning explains itself: how many certifications the user
// ID has and by whom, against COMPLETES_NEEDED and MARGINALS_NEEDED; the
// nearest certification path from the user's own key; and the fingerprint
// to compare before certifying. Under the default settings a key with 0 or
// 1 marginal certifications is warned about and explained; with 2 it is
// valid and nothing is said.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::fixture;
using vektest::give_seed;
using vektest::has;
using vektest::KeyDir;
using vektest::vek;

// The packets of a keyring, whole (header and body).
std::vector<std::string> packets(const std::string& ring) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < ring.size()) {
        const unsigned char ctb = static_cast<unsigned char>(ring[at]);
        const std::size_t length_bytes = std::size_t{1} << (ctb & 3);
        std::size_t length = 0;
        for (std::size_t i = 0; i < length_bytes; ++i)
            length = length << 8 | static_cast<unsigned char>(ring[at + 1 + i]);
        out.push_back(ring.substr(at, 1 + length_bytes + length));
        at += 1 + length_bytes + length;
    }
    return out;
}

std::string trust(unsigned char value) { return std::string("\xB0\x01", 2) + static_cast<char>(value); }

// The 64-bit key ID of a key packet: the low bytes of its modulus.
std::string key_id(const std::string& key_packet) {
    const std::size_t bits =
        static_cast<unsigned char>(key_packet[11]) << 8 | static_cast<unsigned char>(key_packet[12]);
    const std::size_t end = 13 + (bits + 7) / 8;
    return key_packet.substr(end - 8, 8);
}

// A key certification (class 0x10) by `signer`, made from a signature
// packet of the fixtures; only its signer and class matter to the trust
// data read here.
std::string certification_by(const std::string& signer) {
    std::string sig = fixture("plain.txt.sig");
    sig[5] = '\x10';
    sig.replace(10, 8, signer);
    return sig;
}

// A fresh 384-bit key pair's key and user ID packets.
std::vector<std::string> new_key(const std::string& user_id) {
    KeyDir dir;
    const vektest::Run r = vek(dir, {"-kg", "384", "-u", user_id}, {.input = "\n\n", .terminal = false});
    EXPECT_EQ(r.status, 0) << r.all();
    const std::vector<std::string> p = packets(dir.read("pubring.vek"));
    EXPECT_GE(p.size(), 3u);
    return {p.at(0), p.at(2)};
}

TEST(TrustExplanation, ZeroOneAndTwoMarginalCertifications) {
    // Alice's own keyring (her key is ultimately trusted), Carol and Dave,
    // both certified by Alice and trusted marginally, and Bob, certified by
    // none, one or both of them: the trust data a maintenance pass leaves.
    const std::vector<std::string> alice = packets(fixture("alice/pubring.vek"));
    const std::vector<std::string> bob = packets(fixture("bob/pubring.vek"));
    const std::string alice_id = key_id(alice[0]);
    std::string ring;
    for (const std::string& p : alice) ring += p;
    std::vector<std::string> introducers;
    for (const char* name : {"Carol <carol@example.org>", "Dave <dave@example.org>"}) {
        const std::vector<std::string> k = new_key(name);
        ring += k[0] + trust(0x05) + k[1] + trust(0x03) + certification_by(alice_id) + trust(0xC7);
        introducers.push_back(key_id(k[0]));
    }
    const std::string bob_user_id = "Bob Fixture <bob@example.org>";
    const std::string why0 =
        "Why: of its 0 certifications, 0 are by keys you trust completely and 0 by keys you "
        "trust marginally; 1 complete (COMPLETES_NEEDED) or 2 marginal (MARGINALS_NEEDED) make a "
        "key valid.\nNo certification path leads to it from your own keys.\n";
    const std::string why1 =
        "Why: of its 1 certifications, 0 are by keys you trust completely and 1 by keys you "
        "trust marginally; 1 complete (COMPLETES_NEEDED) or 2 marginal (MARGINALS_NEEDED) make a "
        "key valid.\nNearest certification path from your own keys: \"Alice Fixture "
        "<alice@example.org>\" -> \"Carol <carol@example.org>\" -> \"" +
        bob_user_id + "\".\n";
    struct Case {
        int certifications;
        unsigned char validity;  // as the maintenance pass computes it
        std::string why;         // empty: no warning at all
    };
    const Case cases[] = {{0, 0x00, why0}, {1, 0x02, why1}, {2, 0x03, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certifications);
        KeyDir dir;
        give_seed(dir);
        std::string bob_part = bob[0] + trust(0x00) + bob[2] + trust(c.validity);
        for (int i = 0; i < c.certifications; ++i) bob_part += certification_by(introducers[i]) + trust(0xC5);
        dir.write("pubring.vek", ring + bob_part);
        dir.write("secring.vek", fixture("alice/secring.vek"), 0600);
        dir.write("a.txt", "for Bob\n");
        const vektest::Run r = vek(dir, {"+batchmode", "-e", "a.txt", "bob"}, {.terminal = false});
        EXPECT_EQ(r.status, 0) << r.all();
        if (c.why.empty()) {
            EXPECT_FALSE(has(r.out, "WARNING:")) << r.out;
            EXPECT_FALSE(has(r.out, "Why:")) << r.out;
            continue;
        }
        // Right after the warning, with the fingerprint the key listing shows.
        EXPECT_TRUE(has(r.out, "actually belongs to: \"" + bob_user_id + "\".\n" + c.why)) << r.out;
        const vektest::Run listing = vek(dir, {"-kvc", "bob"}, {.terminal = false});
        const std::size_t at = listing.out.find("Key fingerprint =");
        ASSERT_NE(at, std::string::npos) << listing.out;
        std::string fingerprint = listing.out.substr(at + 17, listing.out.find('\n', at) - at - 17);
        fingerprint.erase(0, fingerprint.find_first_not_of(' '));
        EXPECT_TRUE(has(r.out, "Next: compare the fingerprint " + fingerprint +
                                   " with its owner's, by a channel other than the one that brought the key; then "
                                   "certify it with: vek -ks \"" +
                                   bob_user_id + "\"\n"))
            << r.out << fingerprint;
    }
}

}  // namespace
