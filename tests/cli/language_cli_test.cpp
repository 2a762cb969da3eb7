// Messages, prompts and help in German from the shipped catalogue, and text
// that keeps its characters under each local character set.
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
using vektest::shipped;
using vektest::vek;
using Outcome = vektest::Run;

// A key directory with the shipped catalogue and help files, LANGUAGE de.
void german(const KeyDir& dir) {
    // The default help files lie beside the German ones, so a test of the help can tell which of
    // them was picked.
    for (const char* name : {"language.txt", "de.hlp", "dekey.hlp", "vek.hlp", "vekkey.hlp"})
        dir.write(name, shipped(name));
    dir.write("vek.ini", "LANGUAGE = de\n");
    give_seed(dir);
}

TEST(German, ConventionalRoundTripSpeaksGerman) {
    KeyDir dir;
    german(dir);
    dir.write("brief.txt", "Hallo Welt\n");
    // Without -z the pass phrase is asked for at the terminal and then once more to confirm it, so
    // this run covers both German prompts.
    const Outcome enc = vek(dir, {"-c", "brief.txt"},
                            {.steps = {{.wait_for = "Mantra eingeben: ", .type = "geheim\n"},
                                       {.wait_for = "Dasselbe Mantra noch einmal eingeben: ", .type = "geheim\n"}}});
    EXPECT_EQ(enc.status, 0) << enc.all();
    EXPECT_TRUE(has(enc.all(), "\nSie brauchen ein Mantra, um die Datei zu verschluesseln. ")) << enc.all();
    EXPECT_TRUE(has(enc.out, "\nVerschluesselte Datei: brief.vek\n")) << enc.out;
    // With -z and no terminal nothing is asked; this run covers the messages.
    const Outcome dec = vek(dir, {"brief.vek", "-o", "zurueck", "-z", "geheim"}, {.terminal = false});
    EXPECT_EQ(dec.status, 0) << dec.all();
    EXPECT_TRUE(has(dec.out, "\nDie Datei ist konventionell verschluesselt.  ")) << dec.out;
    EXPECT_TRUE(has(dec.out, "Das Mantra scheint richtig zu sein. ")) << dec.out;
    EXPECT_TRUE(has(dec.out, "\nKlartextdatei: zurueck")) << dec.out;
    EXPECT_EQ(dir.read("zurueck"), "Hallo Welt\n");
    // Catches a message that stayed in English among the German ones.
    EXPECT_FALSE(has(dec.all(), "Pass phrase")) << dec.all();
}

TEST(German, SignedAndEncryptedRoundTrip) {
    KeyDir dir;
    german(dir);
    dir.write("pubring.vek", fixture("alice/pubring.vek"));
    dir.write("secring.vek", fixture("alice/secring.vek"), 0600);
    dir.write("brief.txt", "Gruesse\n");
    // Alice is both recipient and signer, so one secret keyring and one pass phrase serve to sign
    // here and to decrypt below.
    const Outcome enc =
        vek(dir, {"+batchmode", "-es", "brief.txt", "alice", "-u", "alice", "-z", "alice pass"}, {.terminal = false});
    EXPECT_EQ(enc.status, 0) << enc.all();
    EXPECT_TRUE(has(enc.out, "Das Mantra ist richtig.  ")) << enc.out;
    const Outcome dec = vek(dir, {"+batchmode", "brief.vek", "-o", "zurueck", "-z", "alice pass"}, {.terminal = false});
    EXPECT_EQ(dec.status, 0) << dec.all();
    EXPECT_TRUE(has(dec.out, "\nDie Datei ist verschluesselt.  Zum Lesen wird der geheime Schluessel benoetigt. "))
        << dec.out;
    EXPECT_TRUE(has(dec.out, "\nKorrekte Unterschrift von \"Alice Fixture <alice@example.org>\".\n")) << dec.out;
    // Only the start is compared, as the time of signing differs from run to run.
    EXPECT_TRUE(has(dec.out, "Unterschrift vom ")) << dec.out;
    EXPECT_EQ(dir.read("zurueck"), "Gruesse\n");
}

TEST(German, KeyListingHeaders) {
    KeyDir dir;
    german(dir);
    dir.write("pubring.vek", fixture("keyring-both.vek"));
    const Outcome r = vek(dir, {"-kv"}, {.terminal = false});
    EXPECT_EQ(r.status, 0) << r.all();
    // The fixture keyring is fixed, so size, ID and date can be written out. Bob's key is covered
    // only by the count of 2 below.
    EXPECT_TRUE(has(r.out, "\nSchluesselbund: '" + dir.path("pubring.vek") +
                               "'\n"
                               "Art  Bits/Schl.-ID Datum      User-ID\n"
                               "oef  1024/090AC5ED 2026/12/23 Alice Fixture <alice@example.org>\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "2 passende Schluessel gefunden.\n")) << r.out;
}

TEST(German, KeyGenerationAsksInGerman) {
    KeyDir dir;
    german(dir);
    // The byte 0x03 is Ctrl-C, typed at the size prompt before any size is chosen. With the time
    // limit, a program that does not react fails as timed_out instead of holding up the tests.
    const Outcome r =
        vek(dir, {"-kg"},
            {.steps = {{.wait_for = "gewuenschte Bitzahl ein (384...8192): ", .type = "\x03"}}, .timeout_seconds = 30});
    EXPECT_FALSE(r.timed_out) << r.all();
    EXPECT_TRUE(has(r.all(), "Waehlen Sie die Laenge Ihres RSA-Schluessels:\n")) << r.all();
    EXPECT_TRUE(has(r.all(), "\nAuf Wunsch des Benutzers abgebrochen\n")) << r.all();
}

TEST(German, HelpFilesCreditAndAStaleIndex) {
    KeyDir dir;
    german(dir);
    const Outcome h = vek(dir, {"-h"});
    EXPECT_EQ(h.status, 5);
    // The whole output must be the German file, with nothing printed around it.
    EXPECT_EQ(h.out, shipped("de.hlp"));
    EXPECT_EQ(vek(dir, {"-k"}).out, shipped("dekey.hlp"));

    const Outcome bare = vek(dir, {});
    EXPECT_EQ(bare.status, 5);
    EXPECT_TRUE(has(bare.all(),
                    "Deutsche Uebersetzung: die Vekora-Entwickler.\n"
                    "\nEine Kurzuebersicht erhalten Sie mit:  vek -h\n"))
        << bare.all();
    // The index has to exist by now, or the edit below would not leave a stale one behind.
    EXPECT_TRUE(dir.exists("language.idx"));

    // An edited catalogue (its size changed) is indexed again on the next run.
    std::string text = dir.read("language.txt");
    // The doubled backslash matches the two characters of the escape as written in the catalogue,
    // not a line break.
    const std::string old_credit = "de: \"Deutsche Uebersetzung: die Vekora-Entwickler.\\n\"";
    const std::size_t at = text.find(old_credit);
    // If the credit is reworded in the catalogue the test stops here; replace() at npos would
    // throw.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, old_credit.size(), "de: \"Uebersetzt von Testern.\\n\"");
    // The index from the run before stays in place, while the new credit is shorter and so changes
    // the size of the catalogue.
    dir.write("language.txt", text);
    const Outcome edited = vek(dir, {});
    EXPECT_TRUE(has(edited.all(), "Uebersetzt von Testern.\n")) << edited.all();
    EXPECT_FALSE(has(edited.all(), "Deutsche Uebersetzung")) << edited.all();
}

// Text encrypted under one local character set: decoded under the same set
// it comes back as typed; decoded under the external set it shows what the
// message holds.
TEST(CharsetCli, TextRoundTripsUnderEachCharacterSet) {
    // Under external_set the stored bytes come out unchanged: latin1 serves the Latin rows, even
    // those stored in ISO 8859-2, and koi8 the Cyrillic ones. In the cp850 row the typed 0x82 is
    // stored as 0xE9. The latin1 and koi8 rows have equal text in both columns because they need
    // no conversion, and CP850 checks that the case of the name does not matter.
    struct row {
        const char* charset;
        std::string local;     // the text as typed
        std::string external;  // as stored inside the message
        const char* external_set;
    } rows[] = {
        {"latin1", "Caf\xE9 \xFC\xDF\n", "Caf\xE9 \xFC\xDF\n", "latin1"},
        {"koi8", "\xE1\xC2\xD7\n", "\xE1\xC2\xD7\n", "koi8"},
        {"cp850", "Caf\x82 \x81\xE1\n", "Caf\xE9 \xFC\xDF\n", "latin1"},
        {"CP850", "Caf\x82\n", "Caf\xE9\n", "latin1"},
        {"cp852", "\x82 \xAC\n", "\xE9 \xC8\n", "latin1"},  // e acute, C caron in ISO 8859-2
        {"cp860", "Caf\x82 \x84\n", "Caf\xE9 \xE3\n", "latin1"},
        {"cp866", "\x80\x81\x82\n", "\xE1\xE2\xF7\n", "koi8"},
        {"alt_codes", "\x80\xF4\n", "\xE1\x93\n", "koi8"},
        {"keybcs2", "\x82\x80\n", "\xE9\xC8\n", "latin1"},
        {"next", "Caf\xDD\n", "Caf\xE9\n", "latin1"},
        {"mac", "Caf\x8E \x9F\n", "Caf\xE9 \xFC\n", "latin1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.charset);
        KeyDir dir;
        give_seed(dir);
        const std::string set = std::string("+charset=") + r.charset;
        dir.write("t.txt", r.local);
        ASSERT_EQ(vek(dir, {"+batchmode", set, "-ct", "t.txt", "-z", "pw"}, {.terminal = false}).status, 0);
        // This check alone would also pass if nothing were converted in either direction; only the
        // comparison of ext below shows what was stored.
        const Outcome same = vek(dir, {set, "t.vek", "-o", "same", "-z", "pw"}, {.terminal = false});
        EXPECT_EQ(same.status, 0) << same.all();
        EXPECT_EQ(dir.read("same"), r.local);
        const Outcome ext = vek(dir, {std::string("+charset=") + r.external_set, "t.vek", "-o", "ext", "-z", "pw"},
                                {.terminal = false});
        EXPECT_EQ(ext.status, 0) << ext.all();
        EXPECT_EQ(dir.read("ext"), r.external);
    }

    // "ascii" converts nothing on the way in, and shows plain letters on the way out.
    KeyDir dir;
    give_seed(dir);
    dir.write("t.txt", "Caf\xE9 \xA9\n");
    ASSERT_EQ(vek(dir, {"+batchmode", "+charset=ascii", "-ct", "t.txt", "-z", "pw"}, {.terminal = false}).status, 0);
    ASSERT_EQ(vek(dir, {"+charset=latin1", "t.vek", "-o", "ext", "-z", "pw"}, {.terminal = false}).status, 0);
    // Shown under latin1, both bytes are as typed, so ascii stored them unchanged.
    EXPECT_EQ(dir.read("ext"), "Caf\xE9 \xA9\n");
    ASSERT_EQ(vek(dir, {"+charset=ascii", "t.vek", "-o", "out", "-z", "pw"}, {.terminal = false}).status, 0);
    // The way out loses information: 0xE9 becomes e and 0xA9 becomes C, so ascii does not give
    // back the typed text.
    EXPECT_EQ(dir.read("out"), "Cafe C\n");
}

TEST(CharsetCli, ClearSignedCharsetHeaderSelectsTheConversion) {
    KeyDir dir;
    dir.write("pubring.vek", fixture("alice/pubring.vek"));
    dir.write("secring.vek", fixture("alice/secring.vek"), 0600);
    give_seed(dir);
    dir.write("note.txt", "Caf\x82 au lait\n");
    // In cp850 the byte 0x82 is an e acute, which Latin-1 writes as 0xE9.
    const Outcome s = vek(dir, {"+batchmode", "+charset=cp850", "-sta", "note.txt", "-u", "alice", "-z", "alice pass"},
                          {.terminal = false});
    ASSERT_EQ(s.status, 0) << s.all();
    ASSERT_TRUE(has(dir.read("note.asc"), "\nCharset: cp850\n")) << dir.read("note.asc");
    // Read where the local set is Latin-1: the header, not the reader's own
    // setting, says how the text was written, so the signature checks good.
    const Outcome r = vek(dir, {"+batchmode", "+charset=latin1", "note.asc", "-o", "note.out"}, {.terminal = false});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Good signature from user \"Alice Fixture <alice@example.org>\".")) << r.out;
    // The reader gets the text in its own set: 0x82, taken as cp850, comes out as 0xE9. Taken as
    // latin1 it would have stayed 0x82.
    EXPECT_EQ(dir.read("note.out"), "Caf\xE9 au lait\n");
}

}  // namespace
