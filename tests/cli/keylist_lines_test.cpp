// The lines of the long listings as a listing builds them from line to line:
// the date of each key when neighbouring keys share a day or have none, and
// the translated texts of every line, not only of the first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/ring_maker.h"
#include "harness/vek_run.h"

namespace {

using namespace ringmaker;
using vektest::has;
using vektest::shipped;

constexpr std::uint32_t T = 1700000000;  // 2023/11/14 22:13:20

std::string bits_and_id(const key& k) {
    char text[16];
    std::snprintf(text, sizeof text, "%4d/", k.bits);
    return text + k.id_text();
}

TEST(KeyListLines, EachKeyShowsItsOwnDateWhateverTheKeyBefore) {
    struct dated_key {
        std::uint32_t created;
        std::string shown;  // the date column, ten characters
    } keys[] = {
        {86399, date(86399)},          // the last second of the first day
        {0, std::string(10, ' ')},     // no date, on the same day count as the key before
        {1, date(1)},                  // the first day again
        {T, date(T)},                  // a day of its own
        {T + 1700, date(T + 1700)},    // the same day, another second
        {T + 7000, date(T + 7000)},    // past midnight: the next day
        {0, std::string(10, ' ')},     // no date after a dated key
        {T - 86400, date(T - 86400)},  // the day before
    };
    vektest::KeyDir dir;
    bytes ring;
    std::string expected;
    for (const dated_key& d : keys) {
        const key k = make_key();
        const std::string uid = "Key of " + std::to_string(d.created);
        ring += public_cert(k, d.created) + trust(0) + user_id(uid) + trust(0);
        expected += "pub  " + bits_and_id(k) + " " + d.shown + " " + uid + "\n";
    }
    dir.write("pubring.vek", ring);
    const vektest::Run r = vektest::vek(dir, {"-kv"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Type Bits/KeyID    Date       User ID\n" + expected + "8 matching keys found.\n")) << r.out;
}

TEST(KeyListLines, TranslationsApplyToEveryLineOfTheListings) {
    vektest::KeyDir dir;
    dir.write("language.txt", shipped("language.txt"));
    dir.write("vek.ini", "LANGUAGE = de\n");
    const key alice = make_key(), bob = make_key(), unknown = make_key(), enc = make_key(), rev = make_key();
    const bytes ca = public_cert(alice, T), cb = public_cert(bob, T), ce = public_cert(enc, T),
                cr = public_cert(rev, T);
    const std::string a = "Alice <alice@example.org>", b = "Bob <bob@example.org>", e = "Enc (ENCR)", v = "Rev";
    dir.write("pubring.vek", ca + trust(0) + user_id(a) + trust(0) + certification(bob, ca, a, 0x10, T) + trust(0) +
                                 certification(unknown, ca, a, 0x10, T) + trust(0) + cb + trust(0) + user_id(b) +
                                 trust(0) + certification(alice, cb, b, 0x30, T) + trust(0) +
                                 certification(unknown, cb, b, 0x10, T) + trust(0) + ce + trust(0) + user_id(e) +
                                 trust(0) + cr + trust(0) + compromise(rev, cr, T) + user_id(v) + trust(0));
    const std::string day = date(T);
    vektest::Run r = vektest::vek(dir, {"-kvv", "+UNKNOWN_CERTS=on"});
    EXPECT_EQ(r.status, 0) << r.all();
    const std::string unknown_line =
        "sig       " + unknown.id_text() + "             (Unbekannter Unterzeichner, nicht pruefbar)\n";
    EXPECT_TRUE(has(r.out, "oef  " + bits_and_id(alice) + " " + day + " " + a + "\nsig       " + bob.id_text() +
                               "             " + b + "\n" + unknown_line + "oef  " + bits_and_id(bob) + " " + day +
                               " " + b + "\nwid       " + alice.id_text() + "             " + a + "\n" + unknown_line +
                               "oef  " + bits_and_id(enc) + " " + day + " " + e +
                               "\n                    kein Ablauf nur zum Verschluesseln (ENCR)\n" + "oef  " +
                               bits_and_id(rev) + " " + day + " *** WIDERRUFEN ***\n" + std::string(30, ' ') + v +
                               "\n4 passende Schluessel gefunden.\n"))
        << r.out;
    r = vektest::vek(dir, {"-kvc"});
    EXPECT_EQ(r.status, 0) << r.all();
    std::size_t fingerprints = 0;
    for (std::size_t at = 0; (at = r.out.find("\n   Schluessel-Fingerabdruck = ", at)) != std::string::npos; ++at)
        ++fingerprints;
    EXPECT_EQ(fingerprints, 4u) << r.out;
    // The trust listing names the unknown signer by key ID on each line.
    r = vektest::vek(dir, {"-km", "+BATCHMODE=on"});
    const std::string unknown_id = "(Schluessel-ID: " + unknown.id_text() + ")\n";
    const std::size_t first = r.out.find(unknown_id);
    EXPECT_NE(first, std::string::npos) << r.all();
    EXPECT_NE(r.out.find(unknown_id, first + 1), std::string::npos) << r.all();
}

}  // namespace
