// The key listing of a long keyring, listed in spans on helper threads,
// against the same listing in one walk: the same lines, messages, count and
// result whatever the keyring holds where the spans begin and end (user IDs
// made to look like certificates, a certificate of an unknown version, the
// end mark, a byte that is no packet, a ring cut short).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "../packet/key_fixture.h"
#include "../trust/web_fixture.h"
#include "keymgmt/keylist.h"
#include "packet/ringreader.h"
#include "packet/ringspans.h"
#include "support/globals.h"
#include "trust/userlookup.h"

namespace {

using keytest::bytes;
using keytest::operator+;

// A user ID that ends with the bytes of a certificate and of the trust
// packet after it: read from there, the keyring lists a key that is not in
// it, and goes on with the packets after the user ID. A span that starts
// at a guess there must not be taken.
std::string user_id_with_certificate(int index) {
    const bytes fake = webtest::certificate(index, false) + keytest::trust_packet(0);
    return "fake " + std::string(fake.begin(), fake.end());
}

struct ring_parts {
    bytes ring;
    std::vector<std::size_t> key_at;  // the offset of each key's certificate
};

// Keys of every kind a listing treats apart: disabled, revoked by their
// owner, with several user IDs, without user ID, secret keys in the public
// ring, comments, user IDs that hold a certificate, and certifications.
ring_parts many_keys(int count) {
    ring_parts p;
    for (int k = 0; k < count; ++k) {
        p.key_at.push_back(p.ring.size());
        p.ring = p.ring + webtest::certificate(k, k % 41 == 40) + keytest::trust_packet(k % 17 == 3 ? 0x20 : 0);
        if (k % 23 == 5) p.ring = p.ring + keytest::signature_packet(0x20, webtest::key_id(k));
        if (k % 29 == 7) continue;
        const std::string uid = k % 5 == 1 ? user_id_with_certificate(100000 + k) : webtest::name_of(k);
        p.ring = p.ring + keytest::user_id_packet(uid) + keytest::trust_packet(0);
        for (int s = 0; s < k % 3; ++s)
            p.ring = p.ring + keytest::signature_packet(0x10, webtest::key_id(k + s + 1)) + keytest::trust_packet(0);
        if (k % 7 == 2)
            p.ring = p.ring + keytest::user_id_packet("second of " + webtest::name_of(k)) + keytest::trust_packet(0);
        if (k % 31 == 9) p.ring = p.ring + keytest::comment_packet("a comment");
    }
    return p;
}

struct listed {
    std::string text;
    int count = 0;
    int result = 0;
};

listed list_ring(const std::string& path, const char* search, bool fingerprints, bool signatures = false) {
    vek::keyring_reader f;
    EXPECT_TRUE(f.open(path.c_str()));
    if (signatures) {
        vek::keyring_list_add(path.c_str());
        (void)vek::user_lookup_build_in_file_order();
    }
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    std::FILE* saved = vek::message_stream;
    vek::message_stream = out;  // as the listing command has it: messages among the lines
    listed l;
    l.result = vek::list_matching_keys(f, out, search, path.c_str(), signatures, fingerprints, &l.count);
    vek::message_stream = saved;
    if (signatures) vek::user_lookup_close();
    std::fclose(out);
    l.text.assign(text, size);
    std::free(text);
    return l;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class KeyListSpans : public ::testing::Test {
  protected:
    void TearDown() override {
        vek::set_span_limits(0, 0);
        std::remove(path.c_str());
    }
    const std::string path = ::testing::TempDir() + "keylist_spans.vek";
};

TEST_F(KeyListSpans, ListInSpansAsInOneWalkWhateverLiesAtTheirEnds) {
    struct variant {
        const char* name;
        const char* search;
        bool fingerprints;
        std::function<void(ring_parts&)> change;
        const char* shown_once;  // a message the listing shows once, or null
        int result;
        bool signatures = false;
        bool in_spans = true;
    };
    const auto insert_before_key = [](int key, bytes what) {
        return [key, what](ring_parts& p) {
            p.ring.insert(p.ring.begin() + static_cast<long>(p.key_at[key]), what.begin(), what.end());
        };
    };
    const variant variants[] = {
        {"every key", nullptr, false, [](ring_parts&) {}, nullptr, 0},
        {"a search", "key1", false, [](ring_parts&) {}, nullptr, 0},
        {"fingerprints", nullptr, true, [](ring_parts&) {}, nullptr, 0},
        {"signatures", nullptr, false, [](ring_parts&) {}, nullptr, 0, true},
        // A search names the signers it meets by the table made when the
        // first is looked up: one walk.
        {"signatures of a search", "key2", false, [](ring_parts&) {}, nullptr, 0, true, false},
        // The walk that makes the table of names shows the message too,
        // where the first name is looked up: the listing is then one walk.
        {"signatures and a certificate of version 4", nullptr, false,
         [](ring_parts& p) { p.ring[p.key_at[700] + 3] = 0x04; }, nullptr, 0, true, false},
        {"a certificate of version 4", nullptr, false, [](ring_parts& p) { p.ring[p.key_at[700] + 3] = 0x04; },
         "Unsupported packet format", 0},
        {"the end mark", nullptr, false, insert_before_key(500, {0x1A, 0x99, 0x00}), nullptr, 0},
        {"a byte that is no packet", nullptr, false, insert_before_key(900, {0x07}), "Could not read key from file",
         vek::KEYRING_NOT_PACKET},
        // Its key ID cannot be read: the listing shows it unreadable.
        {"a ring cut in a certificate", nullptr, false, [](ring_parts& p) { p.ring.resize(p.key_at[1199] + 9); },
         nullptr, 0},
    };
    for (const variant& v : variants) {
        SCOPED_TRACE(v.name);
        ring_parts p = many_keys(1200);
        v.change(p);
        keytest::write_file(path, p.ring);

        vek::set_span_limits(0, 1L << 40);  // too long a span: one walk
        const listed whole = list_ring(path, v.search, v.fingerprints, v.signatures);
        EXPECT_EQ(vek::last_span_counts().spans, 0);
        vek::set_span_limits(3, 1024);
        const listed spans = list_ring(path, v.search, v.fingerprints, v.signatures);
        const vek::span_counts counts = vek::last_span_counts();

        if (v.in_spans) {
            EXPECT_GT(counts.spans, 50);
            EXPECT_GT(counts.taken, 0);
        } else {
            EXPECT_EQ(counts.spans, 0);
        }
        if (v.signatures) {
            EXPECT_NE(whole.text.find("sig       "), std::string::npos);
        }
        EXPECT_EQ(spans.text, whole.text);
        EXPECT_EQ(spans.count, whole.count);
        EXPECT_EQ(spans.result, whole.result);
        EXPECT_EQ(whole.result, v.result);
        EXPECT_GT(whole.count, 0);
        if (v.shown_once != nullptr) {
            EXPECT_EQ(occurrences(whole.text, v.shown_once), 1u);
        }
    }
}

TEST_F(KeyListSpans, SpansStartingInsideUserIdsAreListedByTheWalkInstead) {
    // Every key's user ID holds a certificate: most guesses fall inside
    // one, and the walk of the span before shows them wrong.
    bytes ring;
    for (int k = 0; k < 800; ++k)
        ring = ring + webtest::certificate(k, false) + keytest::trust_packet(0) +
               keytest::user_id_packet(user_id_with_certificate(50000 + k)) + keytest::trust_packet(0);
    keytest::write_file(path, ring);
    vek::set_span_limits(0, 1L << 40);
    const listed whole = list_ring(path, nullptr, false);
    vek::set_span_limits(2, 1024);
    const listed spans = list_ring(path, nullptr, false);
    const vek::span_counts counts = vek::last_span_counts();
    EXPECT_LT(counts.taken, counts.spans);
    EXPECT_EQ(spans.text, whole.text);
    EXPECT_EQ(spans.count, 800);
    EXPECT_EQ(whole.count, 800);
}

}  // namespace
