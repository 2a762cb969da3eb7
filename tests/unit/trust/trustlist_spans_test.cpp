// The trust listing of a long keyring, listed in spans on helper threads,
// against the same listing in one walk: the same lines, messages and result
// whatever the keyring holds where the spans begin and end.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/capture.h"
#include "packet/ringspans.h"
#include "trust/keymaint.h"
#include "trust/trustlist.h"
#include "web_fixture.h"

namespace {

using keytest::bytes;
using keytest::operator+;

constexpr int KEYS = 1500;
constexpr int ABSENT = 60000;  // signers on no keyring

struct ring_parts {
    bytes ring;
    std::vector<std::size_t> key_at;
};

// A user ID that ends with a certificate and its trust packet: read from
// there, the ring would list a key it does not hold.
std::string user_id_with_certificate(int index) {
    const bytes fake = webtest::certificate(index, false) + keytest::trust_packet(0);
    return "fake " + std::string(fake.begin(), fake.end());
}

// Keys certified by keys of the ring and by signers on no keyring, some
// with several user IDs or none, compromise certificates, secret keys in
// the public ring, signatures without their trust packet (which the
// maintenance pass refuses) when `untrusted_signatures`, user IDs that
// hold a certificate, and trust bytes of every kind.
ring_parts web(int count, bool untrusted_signatures) {
    ring_parts p;
    for (int k = 0; k < count; ++k) {
        p.key_at.push_back(p.ring.size());
        p.ring =
            p.ring + webtest::certificate(k, k % 43 == 42) + keytest::trust_packet(static_cast<std::uint8_t>(k * 29));
        if (k % 19 == 4) p.ring = p.ring + keytest::signature_packet(0x20, webtest::key_id(k));
        if (k % 31 == 8) continue;
        const std::string uid = k % 6 == 1 ? user_id_with_certificate(80000 + k) : webtest::name_of(k);
        p.ring = p.ring + keytest::user_id_packet(uid) + keytest::trust_packet(static_cast<std::uint8_t>(k % 4));
        for (int s = 0; s < k % 4; ++s) {
            const int signer = s == 2 ? ABSENT + k : (k * 7 + s) % count;
            p.ring = p.ring + keytest::signature_packet(0x10, webtest::key_id(signer));
            if (!untrusted_signatures || k % 37 != 3)
                p.ring = p.ring + keytest::trust_packet(static_cast<std::uint8_t>(0xC0 | (k + s) % 8));
        }
        if (k % 9 == 2)
            p.ring = p.ring + keytest::user_id_packet("also " + webtest::name_of(k)) + keytest::trust_packet(2);
    }
    return p;
}

class TrustListSpans : public webtest::pass_fixture {
  protected:
    void TearDown() override {
        vek::set_span_limits(0, 0);
        pass_fixture::TearDown();
    }
    std::string list(int* result) {
        vektest::message_capture capture;
        *result = vek::list_trust(pub.c_str());
        return capture.take();
    }
};

TEST_F(TrustListSpans, ListInSpansAsInOneWalkWhateverLiesAtTheirEnds) {
    struct variant {
        const char* name;
        std::function<void(ring_parts&)> change;
        const char* shown;
        int result;
        bool in_spans = true;
    };
    const variant variants[] = {
        {"every key", [](ring_parts&) {}, nullptr, 0},
        // Shown where the table of names is made, by a walk of its own at
        // the first signature line, and where the listing meets it: the
        // listing is then one walk.
        {"a certificate of version 4", [](ring_parts& p) { p.ring[p.key_at[900] + 3] = 0x04; },
         "Unsupported packet format", 0, false},
        {"a user ID without its trust packet",
         [](ring_parts& p) {
             // The user ID of key 1100 (webtest names: no certificate inside).
             const std::size_t uid = p.key_at[1100] + webtest::certificate(1100, false).size() + 3;
             const std::size_t length = p.ring[uid + 1];
             p.ring.erase(p.ring.begin() + static_cast<long>(uid + 2 + length),
                          p.ring.begin() + static_cast<long>(uid + 5 + length));
         },
         nullptr, vek::KEYRING_NOT_TRUST},
        {"the end mark",
         [](ring_parts& p) {
             p.ring.insert(p.ring.begin() + static_cast<long>(p.key_at[700]), {0x1A, 0x99});
         },
         nullptr, 0},
        {"a byte that is no packet",
         [](ring_parts& p) { p.ring.insert(p.ring.begin() + static_cast<long>(p.key_at[1300]), 0x07); }, nullptr,
         vek::KEYRING_NOT_PACKET},
    };
    for (const variant& v : variants) {
        SCOPED_TRACE(v.name);
        ring_parts p = web(KEYS, true);
        v.change(p);
        keytest::write_file(pub, p.ring);
        int whole_result = 1, spans_result = 1;
        vek::set_span_limits(0, 1L << 40);
        const std::string whole = list(&whole_result);
        vek::set_span_limits(3, 2048);
        const std::string spans = list(&spans_result);
        const vek::span_counts counts = vek::last_span_counts();
        if (v.in_spans) {
            EXPECT_GT(counts.spans, 50);
            EXPECT_GT(counts.taken, 0);
            EXPECT_LT(counts.taken, counts.spans);  // some start inside a user ID
        } else {
            EXPECT_EQ(counts.spans, 0);
        }
        EXPECT_EQ(spans, whole);
        EXPECT_EQ(spans_result, whole_result);
        EXPECT_EQ(whole_result, v.result);
        EXPECT_NE(whole.find("(KeyID: "), std::string::npos);  // unknown signers shown
        if (v.shown != nullptr) {
            EXPECT_NE(whole.find(v.shown), std::string::npos);
        }
    }
}

TEST_F(TrustListSpans, TheListingAfterAPassIsTheSameInSpans) {
    // The table the pass gathers serves the listing in spans, also where
    // the listing meets a packet it cannot read (the pass showed it first).
    for (const bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "a certificate of version 4" : "every key");
        ring_parts p = web(KEYS, false);
        if (unreadable) p.ring[p.key_at[900] + 3] = 0x04;
        keytest::write_file(pub, p.ring);
        keytest::write_file(sec, webtest::certificate(0, true) + keytest::user_id_packet(webtest::name_of(0)));
        vek::set_span_limits(0, 1L << 40);
        std::string whole, spans;
        {
            vektest::message_capture capture;
            EXPECT_GE(vek::check_and_update_trust(pub.c_str(), vek::TRUST_CHECK_ONLY), 0);
            whole = capture.take();
        }
        vek::set_span_limits(2, 4096);
        {
            vektest::message_capture capture;
            EXPECT_GE(vek::check_and_update_trust(pub.c_str(), vek::TRUST_CHECK_ONLY), 0);
            spans = capture.take();
        }
        EXPECT_GT(vek::last_span_counts().taken, 0);
        EXPECT_EQ(spans, whole);
    }
}

}  // namespace
