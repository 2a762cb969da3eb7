// ASCII armor as a user meets it: -a on conventional encryption and on
// compress-only output, split files, armor to standard output and from
// standard input, foreign armor, KEEPBINARY and -da, several messages in one
// file, and the mail damage that is tolerated or refused, with statuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::expect_no_temporary_files;
using vektest::fixture;
using vektest::give_seed;
using vektest::has;
using vektest::KeyDir;
using vektest::random_bytes;
using vektest::vek;

// Splits at '\n' and drops it. Empty lines are kept, so "a\n\nb" gives "a", "" and "b", but a
// final newline adds no empty last element. A '\r' stays part of its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its newline. Taking the text's end then sets start to size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Puts `end` after the last line too, so joining the result of lines_of gives back a text that
// ended in a newline byte for byte.
std::string join(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string s;
    for (const auto& l : lines) s += l + end;
    return s;
}

// Index of the first radix-64 line (after the empty line).
std::size_t first_data_line(const std::vector<std::string>& lines) {
    // The scan has no bound, so the armor must still hold its empty line. Call this before an edit
    // removes that line. With BEGIN, Version and "" at 0, 1 and 2 the result is 3.
    std::size_t i = 0;
    while (lines[i] != "") ++i;
    return i + 1;
}

// Index of the first line after the header that starts with '='. Padding stands at the end of a
// data line, so it does not match, and an empty line reads as NUL and is passed over. The line
// before the result is the last data line, which the padding cases rely on. The scan needs a
// checksum line to stop at.
std::size_t checksum_line(const std::vector<std::string>& lines) {
    std::size_t i = first_data_line(lines);
    while (lines[i][0] != '=') ++i;
    return i;
}

// Encrypts `text` as m.txt under "pw" with armor; returns m.asc.
std::string armored(const KeyDir& dir, const std::string& text, std::vector<std::string> extra = {}) {
    // Each call reuses m.txt and m.asc. Removing the earlier m.asc makes sure that the armor read
    // at the end comes from this run, so two calls in one directory give two independent strings.
    dir.write("m.txt", text);
    std::remove(dir.path("m.asc").c_str());
    std::vector<std::string> args = {"-ca", "m.txt", "-z", "pw"};
    // The extra arguments come after the usual ones. With a small +armorlines the run writes
    // m.as1, m.as2 and so on, and such callers ignore the return value and work on the parts in
    // the directory.
    args.insert(args.end(), extra.begin(), extra.end());
    vektest::Run r = vek(dir, args, {.terminal = false});
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // string. A failed run is recorded here and the test goes on.
    EXPECT_EQ(r.status, 0) << r.all();
    return dir.read("m.asc");
}

const std::string TEXT = "A letter that goes by mail.\nIt has a few lines.\nAnd an end.\n";

TEST(ArmorCli, ConventionalEncryptionArmoredAndBack) {
    KeyDir dir;
    give_seed(dir);
    dir.write("m.txt", TEXT);
    vektest::Run enc = vek(dir, {"-ca", "m.txt", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(enc.status, 0) << enc.all();
    EXPECT_TRUE(has(enc.out, "\nTransport armor file: m.asc\n")) << enc.out;
    const std::string armor = dir.read("m.asc");
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test. The version line and the empty line after it belong to the expected text.
    EXPECT_EQ(armor.rfind("-----BEGIN VEK MESSAGE-----\nVersion: 3.1.4vk\n\n", 0), 0u) << armor;
    expect_no_temporary_files(dir);

    dir.write("m.txt", "");
    // With the source gone, the text found in m can only have come out of the armor. The output
    // takes the input's name without its extension, hence m and not m.txt.
    std::remove(dir.path("m.txt").c_str());
    vektest::Run dec = vek(dir, {"m.asc", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(dec.status, 0) << dec.all();
    EXPECT_EQ(dir.read("m"), TEXT);
    EXPECT_FALSE(dir.exists("m.vek"));  // the binary is not kept
    expect_no_temporary_files(dir);
}

// Encrypts to a key, splits the armor and hands only the first part to the decoder, which has to
// find letter.as2 by itself.
TEST(ArmorCli, PublicKeyEncryptionArmoredAndDecodedByTheRecipient) {
    KeyDir dir;
    give_seed(dir);
    dir.write("pubring.vek", fixture("alice/pubring.vek"));
    dir.write("secring.vek", fixture("alice/secring.vek"));
    dir.write("letter.txt", TEXT);
    vektest::Run enc = vek(dir, {"-ea", "letter.txt", "alice", "+armorlines=3"}, {.terminal = false});
    ASSERT_EQ(enc.status, 0) << enc.all();
    // The expected text stops before the line end, so this checks that there are at least two
    // parts, not that there are exactly two.
    EXPECT_TRUE(has(enc.out, "\nTransport armor files: letter.as1, letter.as2")) << enc.out;
    std::remove(dir.path("letter.txt").c_str());
    // Here the pass phrase unlocks Alice's secret key in secring.vek. In the conventional tests it
    // is the phrase the message itself was encrypted under.
    vektest::Run dec = vek(dir, {"letter.as1", "-z", "alice pass"}, {.terminal = false});
    ASSERT_EQ(dec.status, 0) << dec.all();
    EXPECT_TRUE(has(dec.out, "\nFile is encrypted.  Secret key is required to read it. ")) << dec.out;
    EXPECT_EQ(dir.read("letter"), TEXT);
    expect_no_temporary_files(dir);
}

// -a without an encryption option needs no pass phrase in either direction. The input has no
// extension to replace, so .asc is added to the whole name.
TEST(ArmorCli, CompressOnlyArmorAndTheDefaultExtension) {
    KeyDir dir;
    // A run of 5000 equal bytes compresses to very little, which keeps the armor short.
    const std::string text = std::string(5000, 'z') + "\n";
    dir.write("notes", text);
    vektest::Run enc = vek(dir, {"-a", "notes"}, {.terminal = false});
    ASSERT_EQ(enc.status, 0) << enc.all();
    EXPECT_TRUE(has(enc.out, "\nTransport armor file: notes.asc\n")) << enc.out;
    // Once the plain file is gone, the name notes can lead only to notes.asc, and the output can
    // take the freed name without a clash.
    std::remove(dir.path("notes").c_str());
    vektest::Run dec = vek(dir, {"notes"}, {.terminal = false});  // finds notes.asc
    ASSERT_EQ(dec.status, 0) << dec.all();
    EXPECT_EQ(dir.read("notes"), text);
}

TEST(ArmorCli, SplitIntoPartsAndReadBackFromTheFirst) {
    KeyDir dir;
    give_seed(dir);
    // Random bytes do not shrink when compressed, so the number of parts can be foretold. 3000
    // bytes need at least 4000 radix-64 characters. At 64 characters a line that is 63 lines,
    // which fill seven parts of ten lines.
    const std::string data = random_bytes(3000, 4);
    dir.write("b.bin", data);
    vektest::Run enc = vek(dir, {"-ca", "b.bin", "-z", "pw", "+armorlines=10"}, {.terminal = false});
    ASSERT_EQ(enc.status, 0) << enc.all();
    // The newline after b.as7 fixes the number of parts at exactly seven. No b.asc may be left
    // beside them.
    EXPECT_TRUE(has(enc.out, "\nTransport armor files: b.as1, b.as2, b.as3, b.as4, b.as5, b.as6, b.as7\n")) << enc.out;
    EXPECT_FALSE(dir.exists("b.asc"));
    // Number and total are written with two digits. The empty line follows the BEGIN line at once,
    // so the second part carries no Version line.
    EXPECT_EQ(dir.read("b.as2").rfind("-----BEGIN VEK MESSAGE, PART 02/07-----\n\n", 0), 0u);
    std::remove(dir.path("b.bin").c_str());
    vektest::Run dec = vek(dir, {"b.as1", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(dec.status, 0) << dec.all();
    EXPECT_EQ(dir.read("b"), data);
}

// One armor line per part would force a split if the output were a file. Standard output has no
// second file to go on in, so the limit must have no effect here.
TEST(ArmorCli, FilterModeArmorsToStandardOutputAndReadsItBack) {
    KeyDir dir;
    give_seed(dir);
    vektest::Run enc = vek(dir, {"-fca", "-z", "pw", "+armorlines=1"}, {.input = TEXT, .terminal = false});
    // Standard output carries the armor itself in this mode, so the failure text is taken from
    // standard error.
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.out.rfind("-----BEGIN VEK MESSAGE-----\n", 0), 0u) << enc.out;  // never split
    vektest::Run dec = vek(dir, {"-f", "-z", "pw"}, {.input = enc.out, .terminal = false});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, TEXT);
    expect_no_temporary_files(dir);
}

// The armor is a stored fixture and not the output of a run just before. A mistake made alike in
// encoding and decoding would cancel out in the round-trip tests, but it shows here.
TEST(ArmorCli, ForeignArmorDecodes) {
    KeyDir dir;
    dir.write("conv-armored.asc", fixture("conv-armored.asc"));
    vektest::Run r = vek(dir, {"conv-armored.asc", "-z", "fixture pass"}, {.terminal = false});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(dir.read("conv-armored"), fixture("plain.txt"));
}

// Gets the bare binary in three ways, by KEEPBINARY during a decryption, by -da into a file and by
// -da to standard output, and expects the same bytes each time.
TEST(ArmorCli, KeepBinaryAndStripArmorOnly) {
    KeyDir dir;
    dir.write("conv-armored.asc", fixture("conv-armored.asc"));
    vektest::Run kept = vek(dir, {"conv-armored.asc", "-z", "fixture pass", "+keepbinary"}, {.terminal = false});
    ASSERT_EQ(kept.status, 0) << kept.all();
    EXPECT_TRUE(has(kept.out, "Stripped transport armor from 'conv-armored.asc', producing 'conv-armored.vek'.\n"))
        << kept.out;
    EXPECT_EQ(dir.read("conv-armored"), fixture("plain.txt"));
    const std::string binary = dir.read("conv-armored.vek");
    ASSERT_FALSE(binary.empty());
    // The cast matters: where char is signed, 0xA6 would be negative and would not equal 0xA6u.
    // The byte also shows that the kept file is binary and no longer armor text.
    EXPECT_EQ(static_cast<unsigned char>(binary[0]), 0xA6u);

    // -da: only the armor goes; -o names the result, "-" is standard output.
    vektest::Run only = vek(dir, {"-da", "conv-armored.asc", "-o", "bare.vek"}, {.terminal = false});
    ASSERT_EQ(only.status, 0) << only.all();
    EXPECT_EQ(dir.read("bare.vek"), binary);
    // Nothing is decrypted with -da, so no pass phrase may be asked for, although the content is
    // encrypted and none was given.
    EXPECT_FALSE(has(only.all(), "Pass phrase"));
    vektest::Run out = vek(dir, {"-da", "conv-armored.asc", "-o", "-"}, {.terminal = false});
    ASSERT_EQ(out.status, 0) << out.err;
    // Equality with the whole output also shows that no message is mixed into the binary on
    // standard output.
    EXPECT_EQ(out.out, binary);
    expect_no_temporary_files(dir);
}

// Stripping the armor from a clear-signed text has to produce a signature packet followed by the
// text as a literal packet, so that the result can be checked like an ordinary signed file.
TEST(ArmorCli, ClearSignedTextIsExtractedIntoALiteralPacket) {
    KeyDir dir;
    dir.write("clearsigned.asc", fixture("clearsigned.asc"));
    vektest::Run r = vek(dir, {"-da", "clearsigned.asc", "-o", "cs.bin"}, {.terminal = false});
    ASSERT_EQ(r.status, 0) << r.all();
    const std::string bin = dir.read("cs.bin");
    // The packet holds the text in its signed form, with CR LF line ends and no blanks at the ends
    // of lines.
    const std::string text =
        "The quick brown fox jumps over the lazy dog.\r\nSecond line, with trailing spaces\r\n"
        "Third line.\r\n";
    // The length byte counts the text and six bytes before it: the mode 't', a zero name length
    // and four zero bytes. The text has 46 + 35 + 13 = 94 bytes, so the length is 100. A text of
    // more than 249 bytes would not fit this one-byte form.
    const std::string literal =
        std::string("\xac") + static_cast<char>(text.size() + 6) + "t" + std::string(5, '\0') + text;
    // Must be fatal. With a shorter result the subtraction below would wrap round and substr would
    // throw.
    ASSERT_GT(bin.size(), literal.size());
    // The mask keeps the packet type and drops the two low bits, which tell the size of the length
    // field. 0x88 and 0x89 both give 0x08, so the form of the length does not matter.
    EXPECT_EQ(static_cast<unsigned char>(bin[0]) & 0x7Cu, 0x08u);  // a signature packet first
    EXPECT_EQ(bin.substr(bin.size() - literal.size()), literal);
}

// Alice's keys, a seed and `text` as note.txt, for the clear-signing runs.
void alice_with_text(const KeyDir& dir, const std::string& text) {
    // Signing takes the secret keyring and checking takes the public one, so both are written.
    give_seed(dir);
    dir.write("pubring.vek", fixture("alice/pubring.vek"));
    dir.write("secring.vek", fixture("alice/secring.vek"));
    dir.write("note.txt", text);
}

TEST(ArmorCli, ClearSignedTextSurvivesMailAndAnAlteredLineDoesNot) {
    KeyDir dir;
    // Each line tries one rule of clear signing: a leading dash, a leading "From " with a trailing
    // blank, a line of 200 characters, and a last line without a newline.
    const std::string text = "-dash first\nFrom me, with a trailing blank \n" + std::string(200, 'w') + "\nlast line";
    alice_with_text(dir, text);
    vektest::Run s = vek(dir, {"-sta", "note.txt", "-z", "alice pass"}, {.terminal = false});
    ASSERT_EQ(s.status, 0) << s.all();
    EXPECT_TRUE(has(s.out, "\nClear signature file: note.asc\n")) << s.out;
    const std::string signed_text = dir.read("note.asc");
    // The lines starting with '-' and "From " get "- " in front. The trailing blank stays in the
    // file, the long line is not wrapped, and the last line gets the newline it lacked so that the
    // signature's BEGIN line starts on a line of its own.
    ASSERT_EQ(signed_text.rfind("-----BEGIN VEK SIGNED MESSAGE-----\n\n- -dash first\n- From me, with a trailing "
                                "blank \n" +
                                    std::string(200, 'w') + "\nlast line\n-----BEGIN VEK SIGNATURE-----\n",
                                0),
              0u)
        << signed_text;
    EXPECT_TRUE(has(signed_text, "\nCharset: ")) << signed_text;
    EXPECT_EQ(dir.read("note.txt"), text);  // the text stays

    const std::string good = "Good signature from user \"Alice Fixture <alice@example.org>\".";
    struct Case {
        const char* what;
        std::string armor;
        int status;
        const char* verdict;
    };
    // Both variants change the whole file, so the BEGIN and END lines, the empty lines and the
    // signature's radix-64 lines are affected as well as the text.
    std::string crlf, blanks;
    for (const std::string& line : lines_of(signed_text)) {
        crlf += line + "\r\n";
        blanks += line + "  \n";
    }
    std::string altered = signed_text;
    // The replacement has the same nine characters' length, so a single changed letter is all that
    // the signature check has to notice.
    altered.replace(altered.find("last line"), 9, "last lime");
    const std::vector<Case> cases = {
        {"as written", signed_text, 0, "Good signature"},
        {"CR LF line ends", crlf, 0, "Good signature"},
        {"trailing blanks added", blanks, 0, "Good signature"},
        {"a line altered", altered, 1, "Bad signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("in.asc", c.armor);
        // Clears the output of the case before, so that the comparison below cannot read an old
        // file. In the first case there is nothing to remove, and the result is ignored.
        std::remove(dir.path("in").c_str());
        vektest::Run r = vek(dir, {"in.asc"}, {.terminal = false});
        EXPECT_EQ(r.status, c.status) << r.all();
        EXPECT_TRUE(has(r.out, c.verdict)) << r.out;
        if (c.status == 0) {
            EXPECT_TRUE(has(r.out, good)) << r.out;
            // The text without the trailing blanks that signing leaves out.
            EXPECT_EQ(dir.read("in"),
                      "-dash first\nFrom me, with a trailing blank\n" + std::string(200, 'w') + "\nlast line");
        }
        expect_no_temporary_files(dir);
    }

    // Binary mode makes an ordinary armored signed message; CLEARSIG off too.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-sa", "note.txt", "-z", "alice pass", "-o", "b.asc"},
          std::vector<std::string>{"-sta", "note.txt", "-z", "alice pass", "-o", "c.asc", "+clearsig=off"}}) {
        SCOPED_TRACE(args.back());
        vektest::Run r = vek(dir, args, {.terminal = false});
        ASSERT_EQ(r.status, 0) << r.all();
    }
    // Clear signing needs both text mode and CLEARSIG. With either one absent the output starts as
    // an ordinary message and not with the SIGNED MESSAGE line.
    EXPECT_EQ(dir.read("b.asc").rfind("-----BEGIN VEK MESSAGE-----\n", 0), 0u);
    EXPECT_EQ(dir.read("c.asc").rfind("-----BEGIN VEK MESSAGE-----\n", 0), 0u);
}

TEST(ArmorCli, ForeignClearSignedTextChecksGood) {
    KeyDir dir;
    // Only the keyrings matter here. The empty note.txt plays no part in the check.
    alice_with_text(dir, "");
    dir.write("clearsigned.asc", fixture("clearsigned.asc"));
    vektest::Run r = vek(dir, {"clearsigned.asc"}, {.terminal = false});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Good signature from user \"Alice Fixture <alice@example.org>\".")) << r.out;
    // The extracted text has plain newlines, while the literal packet made from the same fixture
    // by -da has CR LF. The line ends are converted back when the text is written out.
    EXPECT_EQ(dir.read("clearsigned"),
              "The quick brown fox jumps over the lazy dog.\nSecond line, with trailing "
              "spaces\nThird line.\n");
}

TEST(ArmorCli, TwoMessagesInOneFileAreBothProcessed) {
    KeyDir dir;
    give_seed(dir);
    const std::string first = armored(dir, "first text\n");
    const std::string second = armored(dir, "second text\n");
    // The blocks stand between ordinary prose, which has to be skipped without an error and must
    // not reach the output.
    dir.write("both.txt", "Hello,\n\n" + first + "\nand then\n\n" + second);
    // Each decryption takes one of the given pass phrases.
    vektest::Run r = vek(dir, {"both.txt", "-z", "pw", "-z", "pw", "-o", "-"}, {.terminal = false});
    ASSERT_EQ(r.status, 0) << r.all();
    // The plaintexts follow one another in the order of their blocks, with nothing between them.
    // The progress messages go to standard error, because standard output is taken by -o -.
    EXPECT_EQ(r.out, "first text\nsecond text\n");
    EXPECT_TRUE(has(r.err, "\nLooking for next packet in 'both.txt'...\n")) << r.err;

    // A block that fails makes the run fail, though the other was decoded.
    dir.write("mixed.txt", first + armored(dir, "other\n", {"-z", "another"}));
    // One phrase is given for two blocks and BATCHMODE forbids asking for another. The first text
    // is still written, and the run ends with the pass-phrase status 32.
    vektest::Run mixed = vek(dir, {"mixed.txt", "-z", "pw", "-o", "-", "+batchmode"}, {.terminal = false});
    EXPECT_EQ(mixed.out, "first text\n");
    EXPECT_EQ(mixed.status, 32) << mixed.all();
}

// One row a case: what mail does to an armored message, and what vek says.
TEST(ArmorCli, MailDamage) {
    using edit = std::function<void(const KeyDir&, std::vector<std::string>&)>;
    // A row is filled by position, so one that needs a different input must also spell out text
    // and extra. The defaults describe the usual case, a single m.asc made from TEXT.
    struct Case {
        const char* what;
        // Changes the lines of the armor in memory, or files in the directory when the message is
        // split into parts.
        edit damage;
        bool tolerated;
        std::string message;
        std::string text = TEXT;  // the plaintext to armor
        std::vector<std::string> extra = {};
        std::string input = "m.asc";
    };
    const auto on_lines = [](std::function<void(std::string&)> f) {
        // The edit is captured by copy because the returned function outlives this call. It is
        // applied to all lines, the BEGIN, END and empty ones included.
        return [f](const KeyDir&, std::vector<std::string>& lines) {
            for (auto& l : lines) f(l);
        };
    };
    // A plaintext length whose ciphertext ends in one or two pads, found below.
    const auto with_padding = [](const KeyDir& dir, const char* pad) {
        // Three plaintext lengths in a row, 41, 42 and 43 bytes, cover the three remainders of a
        // division by 3. Without compression each added byte lengthens the ciphertext by one, so
        // one length ends in "==", one in "=" and one without padding.
        for (int n = 0; n < 3; ++n) {
            const std::string text = std::string(40 + n, 'p') + "\n";
            const std::vector<std::string> lines = lines_of(armored(dir, text, {"+compress=off"}));
            const std::string& last = lines[checksum_line(lines) - 1];
            // Two characters are compared, so this can match only the "==" request. A single pad
            // is found by the next test, which also rules out a second '=' before it.
            if (last.size() >= 2 && last.substr(last.size() - 2) == pad) return text;
            if (std::string(pad) == "=" && last.back() == '=' && last[last.size() - 2] != '=') return text;
        }
        // An empty result means that no length fitted. The assertions below stop the test then,
        // before a padding case could cut real data characters.
        return std::string();
    };
    // The lengths are found in a directory of their own. They hold for the cases as well, since
    // the padding depends on the length alone, provided that those cases switch compression off
    // too.
    KeyDir probe;
    give_seed(probe);
    const std::string two_pads = with_padding(probe, "==");
    const std::string one_pad = with_padding(probe, "=");
    ASSERT_FALSE(two_pads.empty());
    ASSERT_FALSE(one_pad.empty());

    const std::vector<Case> cases = {
        {"trailing spaces", on_lines([](std::string& l) { l += "   "; }), true, ""},
        {"CR LF line ends", on_lines([](std::string& l) { l += "\r"; }), true, ""},
        {"lone CR line ends",
         [](const KeyDir&, std::vector<std::string>& lines) {
             // The whole message becomes one "line" with a mail header in front. Its last CR is
             // dropped because join ends the file with a newline.
             std::string all = "From: a mail header\r\r";
             for (auto& l : lines) all += l + "\r";
             lines = {all.substr(0, all.size() - 1)};
         },
         true, ""},
        {"=3D=3D padding",
         [](const KeyDir&, std::vector<std::string>& lines) {
             // Mail in quoted-printable form writes '=' as "=3D". The last two characters are cut
             // off unseen, so this row needs the plaintext whose armor ends in two pads.
             std::string& last = lines[checksum_line(lines) - 1];
             last = last.substr(0, last.size() - 2) + "=3D=3D";
         },
         true,
         "",
         two_pads,
         {"+compress=off"}},
        {"=3D padding",
         [](const KeyDir&, std::vector<std::string>& lines) {
             std::string& last = lines[checksum_line(lines) - 1];
             last = last.substr(0, last.size() - 1) + "=3D";
         },
         true,
         "",
         one_pad,
         {"+compress=off"}},
        {"=3D checksum line",
         [](const KeyDir&, std::vector<std::string>& lines) {
             // "=abcd" becomes "=3Dabcd". The '=' that marks the checksum is rewritten, and the
             // four characters after it stay.
             std::string& sum = lines[checksum_line(lines)];
             sum = "=3D" + sum.substr(1);
         },
         true, ""},
        {"no empty line, full first line",
         [](const KeyDir&, std::vector<std::string>& lines) {
             // The empty line stands just before the first data line. A full-length data line can
             // still be told from a header, while the shortened one in a later row is refused.
             lines.erase(lines.begin() + first_data_line(lines) - 1);
         },
         true, ""},
        {"unknown header labels, one warning",
         [](const KeyDir&, std::vector<std::string>& lines) {
             // Two unknown labels and a continuation line go in after the BEGIN line. Only the
             // first label is named, and the check after the run makes sure that the warning comes
             // once.
             lines.insert(lines.begin() + 1, {"Content-Type: text/plain", " continued", "X-Mailer: x"});
         },
         true, "Warning: Unrecognized ASCII armor header label \"Content-Type:\" ignored.\n"},
        {"10 000-character Comment line",
         [](const KeyDir&, std::vector<std::string>& lines) {
             lines.insert(lines.begin() + 1, "Comment: " + std::string(10000, 'c'));
         },
         true, ""},
        {"no checksum line",
         [](const KeyDir&, std::vector<std::string>& lines) { lines.erase(lines.begin() + checksum_line(lines)); },
         true, "Warning: Transport armor lacks a checksum.\n"},

        {"bad character",
         [](const KeyDir&, std::vector<std::string>& lines) { lines[first_data_line(lines)][10] = '*'; }, false,
         "ERROR: Bad ASCII armor character, line 1.\n"},
        {"bad checksum",
         [](const KeyDir&, std::vector<std::string>& lines) {
             std::string& sum = lines[checksum_line(lines)];
             // Position 0 holds the '=', so the first checksum character is changed. Choosing
             // between 'A' and 'B' makes sure that the new one differs from the old.
             sum[1] = sum[1] == 'A' ? 'B' : 'A';
         },
         false, "ERROR: Bad ASCII armor checksum\n"},
        {"badly formed checksum",
         [](const KeyDir&, std::vector<std::string>& lines) { lines[checksum_line(lines)] = "=abc"; }, false,
         "ERROR: Badly formed ASCII armor checksum, line "},
        {"no empty line, short first line",
         [](const KeyDir&, std::vector<std::string>& lines) {
             // The index is taken once, before the edits. The line is shortened first and the
             // empty line erased last, since erasing it moves the data line up by one.
             const std::size_t i = first_data_line(lines);
             lines[i] = lines[i].substr(0, 8);
             lines.erase(lines.begin() + i - 1);
         },
         false, "Invalid ASCII armor header line: \""},
        {"data line of 5 000 characters",
         [](const KeyDir&, std::vector<std::string>& lines) { lines[first_data_line(lines)] = std::string(5000, 'A'); },
         false, "ERROR: Bad ASCII armor character, line 1.\n"},
        {"cut before its END line",
         [](const KeyDir&, std::vector<std::string>& lines) { lines.resize(checksum_line(lines) - 1); }, false,
         "Can't find section 2.\n"},
        {"header line after the clear-signed BEGIN line",
         [](const KeyDir&, std::vector<std::string>& lines) {
             // Puts the opening of a clear-signed text before the armor. The Hash line stands
             // where no header is accepted, so the run refuses the file.
             lines.insert(lines.begin(), {"-----BEGIN VEK SIGNED MESSAGE-----", "Hash: MD5", "", "hello"});
         },
         false, "ERROR: Header line added to ASCII armor: \"Hash: MD5\"\nASCII armor corrupted.\n"},
        {"a missing part",
         [](const KeyDir& dir, std::vector<std::string>&) { std::remove(dir.path("m.as2").c_str()); },
         false,
         "Can't find section 2.\n",
         std::string(2000, 'q'),
         {"+armorlines=8", "+compress=off"},
         "m.as1"},
        {"parts out of order",
         [](const KeyDir& dir, std::vector<std::string>&) { dir.write("m.as2", dir.read("m.as3")); },
         false,
         "Sections out of order, expected part 2, got part 3\n",
         std::string(2000, 'q'),
         {"+armorlines=8", "+compress=off"},
         "m.as1"},
    };
    // Each row gets a fresh directory, so no damaged part or output file reaches the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDir dir;
        give_seed(dir);
        armored(dir, c.text, c.extra);
        std::remove(dir.path("m.txt").c_str());
        std::vector<std::string> lines = lines_of(dir.read(c.input));
        c.damage(dir, lines);
        // Only the single file is written back from the edited lines. The rows on split armor have
        // already changed their parts on disk.
        if (c.input == "m.asc") dir.write("m.asc", join(lines));
        vektest::Run r = vek(dir, {c.input, "-z", "pw"}, {.terminal = false});
        EXPECT_TRUE(has(r.out, c.message)) << r.out;
        if (c.tolerated) {
            EXPECT_EQ(r.status, 0) << r.all();
            EXPECT_EQ(dir.read("m"), c.text);
        } else {
            EXPECT_EQ(r.status, 1) << r.all();
            EXPECT_TRUE(has(r.out, "\n\aError: Transport armor stripping failed for file " + c.input + "\n")) << r.out;
            // Refused armor must not leave a partial plaintext behind.
            EXPECT_FALSE(dir.exists("m"));
        }
        if (std::string(c.what).find("unknown") != std::string::npos) {
            // The first and the last occurrence are at the same place, so there is just one. That
            // it is there at all was checked with the message above.
            EXPECT_EQ(r.out.find("Unrecognized"), r.out.rfind("Unrecognized"));  // once
        }
        expect_no_temporary_files(dir);
    }
}

}  // namespace
