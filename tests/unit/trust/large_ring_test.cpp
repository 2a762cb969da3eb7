// The maintenance pass and the user lookup table on keyrings of thousands
// of keys whose key IDs share their leading bytes: tables that grow past
// the size the file suggested, duplicates found wherever they stand,
// signers that are on no keyring; pass 3 where the file holds what the
// records do not show; and the names of signers in the listing that
// follows a pass, against the listing alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "harness/capture.h"
#include "packet/keys.h"
#include "support/globals.h"
#include "trust/idtable.h"
#include "trust/keymaint.h"
#include "trust/trustlist.h"
#include "trust/userlookup.h"
#include "web_fixture.h"

using keytest::operator+;
using webtest::bytes;

namespace {

// A keyring written packet by packet (appending, for thousands of keys).
struct ring_writer {
    bytes out;
    void add(const bytes& packet) { out.insert(out.end(), packet.begin(), packet.end()); }
    void key(int index, std::uint8_t trust, const std::string& user_id, std::uint8_t user_id_trust = 0) {
        add(webtest::certificate(index, false));
        add(keytest::trust_packet(trust));
        add(keytest::user_id_packet(user_id));
        add(keytest::trust_packet(user_id_trust));
    }
    void signature(int signer, std::uint8_t trust) {
        add(keytest::signature_packet(0x10, webtest::key_id(signer)));
        add(keytest::trust_packet(trust));
    }
};

// The trust bytes of a keyring by key index, for key IDs of
// webtest::key_id(index) with the given indices.
webtest::web_state read_ring(const std::string& path, const std::vector<int>& indices) {
    const auto value = [](const std::uint8_t* id) { return vek::key_id_value(id); };
    std::map<std::uint64_t, int> index_of;
    for (int i : indices) index_of[value(webtest::key_id(i).data())] = i;
    return webtest::read_web_by(path, [&](const std::uint8_t* id) {
        const auto it = index_of.find(value(id));
        return it != index_of.end() ? it->second : -1;
    });
}

constexpr std::uint8_t OWN = 0x87;
constexpr std::uint8_t CHECKED = 0x40;

class LargeRing : public webtest::pass_fixture {
  protected:
    void SetUp() override {
        pass_fixture::SetUp();
        keytest::write_file(sec, webtest::certificate(0, true) + keytest::user_id_packet(webtest::name_of(0)));
    }
};

// Keys 1..N-1 are certified by the user's own key 0, by their neighbour
// without a check, and by a signer on no keyring. The key IDs of web keys
// share their leading bytes in many ways (see webtest::modulus).
constexpr int N = 3000;
constexpr int ABSENT = 40000;  // key IDs from here on are on no keyring

bytes web_of_many(int count) {
    ring_writer w;
    for (int k = 0; k < count; ++k) {
        w.key(k, k == 0 ? OWN : 0, webtest::name_of(k));
        if (k == 0) continue;
        w.signature(0, CHECKED);
        if (k > 1) w.signature(k - 1, 0);
        w.signature(ABSENT + k, CHECKED);
    }
    return w.out;
}

TEST_F(LargeRing, EveryKeyOfAWebOfThousands) {
    keytest::write_file(pub, web_of_many(N));
    // Per key: its user ID, the own key's signature (now on the chain) and
    // the neighbour's (now untrusted) change; its owner trust is asked.
    const int changes = (N - 1) * 3 - 1 + 1;  // key 1 has no neighbour; the own user ID
    EXPECT_EQ(pass(true), changes + (N - 1));
    std::vector<int> indices;
    for (int k = 0; k < N; ++k) indices.insert(indices.end(), {k, ABSENT + k});
    const webtest::web_state s = read_ring(pub, indices);
    for (int k = 1; k < N; ++k) {
        ASSERT_EQ(s.user_id_trust.at(k), 3) << k;
        ASSERT_EQ(s.sig_trust.at({0, k}), 0xC7) << k;
        if (k > 1) {
            ASSERT_EQ(s.sig_trust.at({k - 1, k}), 0x02) << k;
        }
        ASSERT_EQ(s.sig_trust.at({ABSENT + k, k}), CHECKED) << "a signer on no keyring is not reached: " << k;
    }
    // Nothing more to write; only the questions are pending.
    const bytes after = keytest::read_file(pub);
    EXPECT_EQ(pass(true), N - 1);
    EXPECT_EQ(keytest::read_file(pub), after);
}

TEST_F(LargeRing, DuplicateKeysWhereverTheyStand) {
    const struct {
        const char* what;
        int at;     // the duplicate follows this key
        int again;  // of this key
    } cases[] = {
        {"right after itself", 10, 10},
        {"far behind the first", N - 1, 5},
        {"the last key", N - 1, N - 1},
        {"of the first key", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ring_writer w;
        for (int k = 0; k < N; ++k) {
            w.key(k, 0, webtest::name_of(k));
            if (k == c.at) w.key(c.again, 0, "again");
        }
        keytest::write_file(pub, w.out);
        std::string out;
        EXPECT_EQ(pass(true, false, &out), vek::MAINT_ERROR);
        EXPECT_EQ(out, std::string("Keyring contains duplicate key: ") +
                           vek::key_id_text(webtest::key_id(c.again).data()) + "\n");
        EXPECT_EQ(keytest::read_file(pub), w.out);
    }
}

TEST_F(LargeRing, PassThreeWhereTheFileHoldsWhatTheRecordsDoNotShow) {
    // Key 1, certified by the own key, changes; then comes what pass 3 can
    // only find in the file.
    ring_writer base;
    base.key(0, OWN, webtest::name_of(0));
    base.key(1, 6, webtest::name_of(1));
    base.signature(0, CHECKED);
    const bytes cut_user_id = bytes{0xB4, 20, 'c', 'u', 't'};  // 3 of its 20 bytes
    const bytes key2 = webtest::certificate(2, false) + keytest::trust_packet(0);
    const bytes after_sig = keytest::trust_packet(0) + keytest::user_id_packet("two") + keytest::trust_packet(0);
    const struct {
        const char* what;
        bytes tail;
        bool show;
        int result;
        bool rewritten;  // key 1's bytes before the tail
        const char* message;
    } cases[] = {
        {"a user ID cut short, read with its text in pass 1: pass 3 stops at it", key2 + cut_user_id, true,
         vek::KEYRING_BAD_LENGTH, true, nullptr},
        {"the same read without its text: pass 1 stops at it", key2 + cut_user_id, false, vek::KEYRING_BAD_LENGTH,
         false, nullptr},
        {"a trust packet after a compromise certificate: the records lack its signature",
         key2 + keytest::signature_packet(0x20, webtest::key_id(2)) + after_sig, false, vek::MAINT_ERROR, true,
         "maint_final: internal error\n"},
        {"the same with the class of a withdrawn certification, which has no record anywhere",
         key2 + keytest::signature_packet(0x30, webtest::key_id(2)) + after_sig, false, 4, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes ring = base.out + c.tail;
        keytest::write_file(pub, ring);
        std::string out;
        EXPECT_EQ(pass(true, c.show, &out), c.result) << out;
        const webtest::web_state s = read_ring(pub, {0, 1, 2});
        EXPECT_EQ(s.user_id_trust.at(1), c.rewritten ? 3 : 0);
        EXPECT_EQ(s.sig_trust.at({0, 1}), c.rewritten ? 0xC7 : CHECKED);
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
    }
}

// The listing that follows a check-only pass names signers from the table
// the pass gathered; the listing alone builds the table by a walk of its
// own. Both must name every signer alike.
TEST_F(LargeRing, ListingAfterThePassNamesSignersAsTheListingAlone) {
    ring_writer w;
    // A secret key in the public keyring, whose user ID names its key ID
    // first, with signatures that no listing asks about.
    w.add(webtest::certificate(7, true));
    w.add(keytest::user_id_packet("the secret seven"));
    for (int i = 0; i < 100; ++i) w.add(keytest::signature_packet(0x10, webtest::key_id(i)));
    for (int k = 0; k < 400; ++k) {
        if (k == 3) {
            // Revoked: its compromise certificate is asked about by nobody.
            w.add(webtest::certificate(k, false));
            w.add(keytest::trust_packet(0));
            w.add(keytest::signature_packet(0x20, webtest::key_id(k)));
            w.add(keytest::user_id_packet(webtest::name_of(k)));
            w.add(keytest::trust_packet(0));
        } else if (k == 8) {
            // A key without a user ID, and a certificate that cannot be read
            // (a byte too many): the user ID after it names neither.
            w.add(webtest::certificate(k, false));
            w.add(keytest::trust_packet(0));
            bytes unreadable = webtest::certificate(11, false);
            unreadable.push_back(0);
            ++unreadable[2];
            w.add(unreadable);
            w.add(keytest::trust_packet(0));
            w.add(keytest::user_id_packet("no name"));
            w.add(keytest::trust_packet(0));
            w.signature(1, CHECKED);
            continue;
        } else {
            w.key(k, 0, webtest::name_of(k));
        }
        if (k == 9) {
            w.add(keytest::user_id_packet("a second name of nine"));
            w.add(keytest::trust_packet(0));
        }
        for (int s : {k * 7 % 400, (k + 1) % 400, ABSENT + k, 8, 7}) w.signature(s, CHECKED);
    }
    keytest::write_file(pub, w.out);
    keytest::write_file(sec, bytes{});
    ASSERT_GE(pass(true), 0);

    std::string alone, after_pass;
    {
        vektest::message_capture capture;
        ASSERT_EQ(vek::list_trust(pub.c_str()), 0);
        alone = capture.take();
    }
    {
        vektest::message_capture capture;
        ASSERT_EQ(vek::check_and_update_trust(pub.c_str(), vek::TRUST_CHECK_ONLY), 0);
        after_pass = capture.take();
    }
    // A signature line: its signer's trust (none reached: undefined), then the name.
    const auto signed_by = [](const std::string& name) { return "undefined" + std::string(12, ' ') + name + "\n"; };
    EXPECT_NE(alone.find(signed_by("the secret seven")), std::string::npos)
        << "the first certificate of key 7 names it";
    EXPECT_EQ(alone.find(signed_by(webtest::name_of(7))), std::string::npos);
    EXPECT_NE(alone.find(signed_by(webtest::name_of(9))), std::string::npos);
    EXPECT_EQ(alone.find(signed_by("a second name of nine")), std::string::npos);
    EXPECT_EQ(alone.find("no name"), std::string::npos);
    for (int k : {8, ABSENT + 5})
        EXPECT_NE(alone.find(signed_by("(KeyID: " + std::string(vek::key_id_text(webtest::key_id(k).data())) + ")")),
                  std::string::npos)
            << k;
    EXPECT_EQ(after_pass, alone);
}

}  // namespace

namespace {

TEST(UserLookup, TheFirstKeyringThatNamesAKeyWins) {
    keytest::scratch_dir dir;
    const std::string a = dir.path("a.vek"), b = dir.path("b.vek");
    // Keyring a names keys 0..1999, b names the even ones again and 2000..3999.
    const auto label = [](char ring, int k) { return std::to_string(k).insert(0, 1, ring); };
    ring_writer wa, wb;
    for (int k = 0; k < 2000; ++k) wa.key(k, 0, label('a', k));
    for (int k = 0; k < 4000; k += 2) wb.key(k, 0, label('b', k));
    keytest::write_file(a, wa.out);
    keytest::write_file(b, wb.out);
    vek::reset_settings();
    vek::keyring_list_add(a.c_str());
    vek::keyring_list_add(b.c_str());
    vek::keyring_list_add(a.c_str());  // listed once
    ASSERT_EQ(vek::user_lookup_build(), 0);
    const auto name = [](int k) {
        const char* text = vek::user_lookup(webtest::key_id(k).data());
        return text != nullptr ? std::string(text) : std::string("(none)");
    };
    for (int k = 0; k < 4000; ++k) {
        const std::string want = k < 2000 ? label('a', k) : k % 2 == 0 ? label('b', k) : "(none)";
        ASSERT_EQ(name(k), want) << k;
    }
    vek::user_lookup_close();
    // Closed, the table is searched in the files again.
    vek::keyring_list_add(b.c_str());
    EXPECT_EQ(name(6), "b6");
    EXPECT_EQ(name(7), "(none)");
    vek::user_lookup_close();
}

}  // namespace
