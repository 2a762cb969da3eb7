// The decode run on conventionally encrypted, compressed and literal
// packets: the pass-phrase attempts, damaged and foreign input with its exit
// statuses, where the plaintext goes (names, offers of a fitting extension,
// the overwrite question, standard output, /dev/null) and display-only
// messages.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::expect_no_temporary_files;
using vektest::give_seed;
using vektest::has;
using vektest::KeyDir;
using vektest::Options;
using vektest::random_bytes;
using vektest::Step;
using vektest::vek;

// Writes `bytes` as `name` and encrypts it under "pw" into `name` with its
// extension replaced by ".vek". Extra options may follow.
void encrypt(const KeyDir& dir, const std::string& name, const std::string& bytes,
             std::vector<std::string> extra = {}) {
    // The plaintext file stays beside the ciphertext, so tests that need its name free remove it
    // themselves.
    dir.write(name, bytes);
    std::vector<std::string> args = {"-c", name, "-z", "pw", "+batchmode=on"};
    // The extra options come last, after the phrase and BATCHMODE, which keeps the run from asking
    // questions.
    args.insert(args.end(), extra.begin(), extra.end());
    vektest::Run r = vek(dir, args, {.terminal = false});
    // A fatal failure in a helper leaves only the helper. The calling test goes on and fails again
    // at its own checks.
    ASSERT_EQ(r.status, 0) << r.all();
}

// A bare literal packet (header 0xAC) holding `data` under `name`.
std::string literal_packet(char mode, const std::string& name, const std::string& data) {
    // The body is the mode, the name with its length byte, four zero bytes and the data. For mode
    // 'b', name "x" and "data" it has 1 + 1 + 1 + 4 + 4 = 11 bytes. Both lengths are single bytes,
    // so a name or body of more than 255 bytes does not fit.
    std::string body = std::string(1, mode) + static_cast<char>(name.size()) + name + std::string(4, '\0') + data;
    return std::string("\xAC", 1) + static_cast<char>(body.size()) + body;
}

// ------------------------------------------------------------------ pass phrases

TEST(DecodePassPhrase, GivenPhrasesAreTriedInOrder) {
    KeyDir dir;
    encrypt(dir, "a.txt", "the text\n");
    vektest::Run r = vek(dir, {"a.vek", "-z", "wrong", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(r.status, 0) << r.all();
    // A given phrase that fails is passed over in silence. The error text and the prompt belong to
    // typed phrases.
    EXPECT_FALSE(has(r.all(), "Bad pass phrase")) << r.all();
    EXPECT_FALSE(has(r.all(), "Enter pass phrase")) << r.all();
    EXPECT_EQ(dir.read("a"), "the text\n");
}

TEST(DecodePassPhrase, ATypedPhraseGetsTwoAttempts) {
    KeyDir dir;
    give_seed(dir);
    encrypt(dir, "a.txt", "the text\n");
    // Each step waits for its text before it types. Waiting for this message in the second step
    // proves that the first phrase was refused before the next one is sent.
    const std::string bad = "\n\aError:  Bad pass phrase.\n";
    vektest::Run second = vek(
        dir, {"a.vek"},
        {.steps = {Step{.wait_for = "Enter pass phrase: ", .type = "nope\r"}, Step{.wait_for = bad, .type = "pw\r"}}});
    ASSERT_EQ(second.status, 0) << second.all();
    EXPECT_EQ(dir.read("a"), "the text\n");

    // Frees the output name, so that the failing run meets no overwrite question and the check for
    // a left-over file means something.
    ASSERT_EQ(std::remove(dir.path("a").c_str()), 0);
    vektest::Run failed = vek(dir, {"a.vek"},
                              {.steps = {Step{.wait_for = "Enter pass phrase: ", .type = "nope\r"},
                                         Step{.wait_for = bad, .type = "still wrong\r"}}});
    EXPECT_EQ(failed.status, 32) << failed.all();
    // Both phrases were asked for and typed, so the run gave up after the second attempt and not
    // after the first.
    EXPECT_EQ(failed.steps_done, 2u);
    EXPECT_FALSE(dir.exists("a"));
    expect_no_temporary_files(dir);

    // Ctrl-C at the prompt stops the run; the empty output file goes too.
    vektest::Run stopped = vek(dir, {"a.vek"}, {.steps = {Step{.wait_for = "Enter pass phrase: ", .type = "\x03"}}});
    // An interrupted run has a status of its own, 6, apart from the 32 of a wrong pass phrase.
    EXPECT_EQ(stopped.status, 6) << stopped.all();
    EXPECT_FALSE(dir.exists("a"));
    expect_no_temporary_files(dir);
}

TEST(DecodePassPhrase, BatchModeAsksForNone) {
    KeyDir dir;
    give_seed(dir);
    encrypt(dir, "a.txt", "the text\n");
    for (std::vector<std::string> args : {std::vector<std::string>{"a.vek", "+batchmode=on"},
                                          std::vector<std::string>{"a.vek", "-z", "wrong", "+batchmode=on"}}) {
        // This run keeps the default terminal, unlike most others here. The missing prompt is
        // therefore the work of BATCHMODE and not of an absent terminal.
        vektest::Run r = vek(dir, args);
        EXPECT_EQ(r.status, 32) << r.all();
        EXPECT_FALSE(has(r.all(), "Enter pass phrase")) << r.all();
        EXPECT_FALSE(dir.exists("a"));
    }
    // A run that decodes in BATCHMODE still ends with 1: it saw no good signature.
    vektest::Run ok = vek(dir, {"a.vek", "-z", "pw", "+batchmode=on"});
    EXPECT_EQ(ok.status, 1) << ok.all();
    EXPECT_EQ(dir.read("a"), "the text\n");
}

// ------------------------------------------------------------------ damage

TEST(DecodeErrors, DamagedAndForeignInputEndsWithItsStatus) {
    // A compressed packet whose stream is a single stored block holding "hello".
    const std::string hello_packet = std::string("\xA3\x01\x01\x05\x00\xFA\xFF", 7) + "hello";
    struct Case {
        const char* label;
        std::string content;      // the file given to the decode run
        // When true, the content is encrypted before the decode run, so the damage is met only
        // after a successful decryption. Otherwise the content is the input file as it stands.
        bool encrypt_as_packets;  // encrypted first, as input made of packets
        int status;
        std::string message;
    };
    std::string truncated;
    {
        // Makes a real ciphertext and cuts off its last 100 bytes. Random data without compression
        // keeps the file longer than 5000 bytes, so the cut falls in the encrypted data and the
        // header stays whole.
        KeyDir scratch;
        encrypt(scratch, "t.bin", random_bytes(5000, 11), {"+compress=off"});
        truncated = scratch.read("t.vek");
        truncated.resize(truncated.size() - 100);
    }
    // The byte strings are given with their lengths because a NUL inside would end them early. In
    // the nested row the unpacked data begins with the 'h' of "hello", which is the 0x68 in the
    // expected message.
    const std::vector<Case> cases = {
        {"damaged compressed packet", std::string("\xA3\x01\xFF\xFF\xFF\xFF", 6), true, 33,
         "\n\aDecompression error.  Probable corrupted input.\n"},
        {"compressed packet with no stream", std::string("\xA3\x01", 2), true, 33,
         "\n\aDecompression error.  Probable corrupted input.\n"},
        {"compressed packet with a length field and no stream", std::string("\xA0\x01\x01", 3), true, 33,
         "\n\aDecompression error.  Probable corrupted input.\n"},
        {"plain text inside", hello_packet, true, 3, "\a\nERROR: Nested data has unexpected format.  CTB=0x68\n"},
        {"not packets", "just some notes\n", false, 3,
         "\a\nError: 'in.vek' is not a ciphertext, signature, or key file.\n"},
        {"truncated ciphertext", truncated, false, 32, "\n\aError: Decrypted plaintext is corrupted.\n"},
        {"unknown literal mode", literal_packet('x', "a", "data"), false, 3,
         "\n\aUnsupported packet format - you need a newer version of VEK for this file.\n"},
        {"empty file", "", false, 2, "\n\aCan't open ciphertext file 'in.vek'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeyDir dir;
        if (c.encrypt_as_packets) {
            dir.write("in.pkt", c.content);
            // The input is encrypted as ready-made packets, so the decode run goes straight on to
            // them after the decryption.
            vektest::Run enc = vek(dir, {"-c", "in.pkt", "-o", "in.vek", "-z", "pw", "+force=on"}, {.terminal = false});
            ASSERT_EQ(enc.status, 0) << enc.all();
        } else {
            dir.write("in.vek", c.content);
        }
        vektest::Run r = vek(dir, {"in.vek", "-z", "pw"}, {.terminal = false});
        EXPECT_EQ(r.status, c.status) << r.all();
        EXPECT_TRUE(has(r.out, c.message)) << r.out;
        // None of these failures may leave an output file, not even those that come after some
        // data was decrypted.
        EXPECT_FALSE(dir.exists("in"));
        expect_no_temporary_files(dir);
    }
}

TEST(DecodeErrors, ADamagedKeyFileIsListedAsUnreadable) {
    KeyDir dir;
    // Starts like a public key but has a body of a single byte. The length argument is needed
    // because the second byte is NUL.
    dir.write("in.vek", std::string("\x99\x00\x01\x04", 4));
    vektest::Run r = vek(dir, {"in.vek", "+BATCHMODE=on"}, {.terminal = false});
    // The first byte is enough to treat the file as a key file. The listing then finds no key it
    // can read and reports zero instead of stopping with an error.
    EXPECT_TRUE(has(r.out, "\nFile contains key(s).  Contents follow...")) << r.out;
    EXPECT_TRUE(has(r.out, "0 matching keys found.\n")) << r.out;
    EXPECT_FALSE(has(r.out, "not available yet")) << r.out;
    // The key file is only listed. Nothing is extracted, and no keyring or temporary file appears.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"in.vek"});
}

// ------------------------------------------------------------------ output

TEST(DecodeOutput, FirstBytesOfThePlaintextSuggestAnExtension) {
    // A row pairs the first bytes of a plaintext with the message they cause and the name that is
    // then offered.
    struct Case {
        const char* label;
        std::string plain;
        std::string message;
        std::string renamed;
    };
    const std::vector<Case> cases = {
        {"public key", std::string("\x99\x00\x05", 3) + "hello",
         "\nPlaintext file 'result' looks like it contains a public key.", "result.vek"},
        {"archive", std::string("PK\x03\x04", 4) + "zipped", "\nPlaintext file 'result' looks like a PKZIP file.",
         "result.zip"},
        {"gzip", std::string("\x1F\x8B\x08", 3), "\nPlaintext file 'result' looks like a gzip file.", "result.gz"},
        {"ciphertext", std::string("\xA6\x00\x00\x00\x02", 5) + "xx",
         "\n\aOutput file 'result' may contain more ciphertext or signature.", "result.vek"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeyDir dir;
        give_seed(dir);
        encrypt(dir, "in.bin", c.plain);
        // The question has to follow the message directly, since both are searched for as one
        // string. The capital Y marks the answer that an empty line gives.
        const std::string offer = "\nShould 'result' be renamed to '" + c.renamed + "' (Y/n)? ";
        // An empty answer on standard input takes the offer.
        vektest::Run piped = vek(dir, {"in.vek", "-o", "result", "-z", "pw"}, {.terminal = false});
        ASSERT_EQ(piped.status, 0) << piped.all();
        EXPECT_TRUE(has(piped.out, c.message + offer)) << piped.out;
        // Taking the offer moves the file: the content stands under the new name and the old name
        // is gone.
        EXPECT_EQ(dir.read(c.renamed), c.plain);
        EXPECT_FALSE(dir.exists("result"));
        // No typed at the terminal keeps the name.
        ASSERT_EQ(std::remove(dir.path(c.renamed).c_str()), 0);
        vektest::Run typed =
            vek(dir, {"in.vek", "-o", "result", "-z", "pw"}, {.steps = {Step{.wait_for = offer, .type = "n\r"}}});
        ASSERT_EQ(typed.status, 0) << typed.all();
        EXPECT_EQ(dir.read("result"), c.plain);
        EXPECT_FALSE(dir.exists(c.renamed));
    }
}

TEST(DecodeOutput, WhereThePlaintextGoes) {
    KeyDir dir;
    encrypt(dir, "Letter.TXT", "dear reader\n");
    // Frees the recorded name. The later -p run can then write it without an overwrite question,
    // and the file must come from that run.
    ASSERT_EQ(std::remove(dir.path("Letter.TXT").c_str()), 0);

    // -o /dev/null decodes and throws the plaintext away.
    vektest::Run discard = vek(dir, {"Letter.vek", "-o", "/dev/null", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(discard.status, 0) << discard.all();
    // The exact listing shows that neither a plaintext nor a temporary file was left. randseed.bin
    // is there although the test gave no seed, because the runs create it.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"Letter.vek", "randseed.bin"}));

    // -o - writes it to standard output; the messages stay on standard error.
    vektest::Run out = vek(dir, {"Letter.vek", "-o", "-", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(out.status, 0) << out.all();
    EXPECT_EQ(out.out, "dear reader\n");
    EXPECT_TRUE(has(out.err, "Pass phrase appears good. ")) << out.err;

    // -p takes the recorded name, case and all.
    vektest::Run named = vek(dir, {"Letter.vek", "-p", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(named.status, 0) << named.all();
    // The name comes from inside the message. The ciphertext is called Letter.vek, so the
    // extension .TXT could not be worked out from it.
    EXPECT_TRUE(has(named.out, "\nPlaintext filename: Letter.TXT\n")) << named.out;
    EXPECT_EQ(dir.read("Letter.TXT"), "dear reader\n");
    EXPECT_FALSE(dir.exists("letter.txt"));
    expect_no_temporary_files(dir);
}

TEST(DecodeOutput, RecordedNamesNeverLeaveTheCurrentDirectory) {
    KeyDir dir;
    // Of a recorded path only the last component is used, so "../../up/evil.txt" becomes evil.txt
    // in the current directory. The packets are not encrypted, so no pass phrase is needed.
    dir.write("a.vek", literal_packet('b', "../../up/evil.txt", "payload"));
    dir.write("b.vek", literal_packet('b', "..", "dots"));
    ASSERT_EQ(vek(dir, {"a.vek", "-p"}, {.terminal = false}).status, 0);
    EXPECT_EQ(dir.read("evil.txt"), "payload");
    ASSERT_EQ(vek(dir, {"b.vek", "-p"}, {.terminal = false}).status, 0);
    EXPECT_EQ(dir.read("b"), "dots");  // no usable name: the input name without extension
}

TEST(DecodeOutput, NameTakenAsksBeforeOverwriting) {
    KeyDir dir;
    give_seed(dir);
    encrypt(dir, "a.txt", "fresh\n");
    dir.write("a", "older\n");
    // The capital N marks the default, so the old file is replaced only after a clear yes.
    const std::string asked = "\n\aOutput file 'a' already exists.  Overwrite (y/N)? ";
    vektest::Run yes = vek(dir, {"a.vek", "-z", "pw"}, {.steps = {Step{.wait_for = asked, .type = "y\r"}}});
    ASSERT_EQ(yes.status, 0) << yes.all();
    EXPECT_EQ(dir.read("a"), "fresh\n");

    // The first run replaced the file, so the old content is put back before the answer "no" is
    // tried.
    dir.write("a", "older\n");
    // The answers go through standard input here and end in '\n', where those typed at a terminal
    // end in '\r'. Refusing the overwrite does not end the run; it asks for another name.
    vektest::Run other = vek(dir, {"a.vek", "-z", "pw"},
                             {.terminal = false,
                              .steps = {Step{.wait_for = asked, .type = "n\n"},
                                        Step{.wait_for = "Enter new file name: ", .type = "b.txt\n"}}});
    ASSERT_EQ(other.status, 0) << other.all();
    EXPECT_EQ(dir.read("a"), "older\n");
    EXPECT_EQ(dir.read("b.txt"), "fresh\n");

    vektest::Run batch = vek(dir, {"a.vek", "-z", "pw", "+batchmode=on"}, {.terminal = false});
    // BATCHMODE neither asks nor overwrites. The run fails with status 3, although the phrase was
    // right, and the older file stays.
    EXPECT_EQ(batch.status, 3) << batch.all();
    EXPECT_EQ(dir.read("a"), "older\n");
    expect_no_temporary_files(dir);
}

TEST(DecodeOutput, KeptSignatureIsCopiedNotMoved) {
    KeyDir dir;
    // Two packets in a row: 0x88 with a length of 3 and the body "sig", then a literal packet. The
    // signature is no real one, which does not matter because -d does not check it.
    const std::string signed_file = std::string("\x88\x03sig", 5) + literal_packet('b', "x", "data");
    dir.write("s.vek", signed_file);
    vektest::Run r = vek(dir, {"-d", "s.vek"}, {.terminal = false});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "\nThis file has a signature, which will be left in place.\n")) << r.out;
    // The output is the whole input, signature included, and not just the data of the literal
    // packet. The input file must still be there afterwards.
    EXPECT_EQ(dir.read("s"), signed_file);
    EXPECT_EQ(dir.read("s.vek"), signed_file);

    // Named as the input itself, however spelt: the file stays as it is.
    for (const char* name : {"s.vek", "./s.vek"}) {
        SCOPED_TRACE(name);
        // +force=on answers the overwrite question, so nothing but the comparison of the two files
        // keeps the input from being overwritten by its own copy.
        vektest::Run same = vek(dir, {"-d", "s.vek", "-o", name, "+force=on"}, {.terminal = false});
        EXPECT_EQ(same.status, 0) << same.all();
        EXPECT_EQ(dir.read("s.vek"), signed_file);
    }
    // A typed name that is the input's under another spelling.
    dir.write("notes.txt", "my notes\n");
    // With -m a file that holds no packets is shown as plain text. Saving it under "./notes.txt"
    // names the file being read, which must keep its content.
    vektest::Run typed = vek(dir, {"-m", "notes.txt"},
                             {.steps = {Step{.wait_for = "(y/N)? ", .type = "y\r"},
                                        Step{.wait_for = "save file as: ", .type = "./notes.txt\r"}},
                              .timeout_seconds = 20});
    EXPECT_EQ(typed.status, 0) << typed.all();
    EXPECT_EQ(dir.read("notes.txt"), "my notes\n");
}

// ------------------------------------------------------------------ display

TEST(DecodeDisplay, EyesOnlyIsShownAndNeverSaved) {
    KeyDir dir;
    give_seed(dir);
    // -m at encryption marks the message itself, so the reader gets the question without giving
    // any option.
    encrypt(dir, "a.txt", "for you alone\n", {"-m"});
    const std::string question = "\n\nThis message is marked \"For your eyes only\".  Display now (Y/n)? ";
    vektest::Run shown = vek(dir, {"a.vek", "-z", "pw"}, {.steps = {Step{.wait_for = question, .type = "\r"}}});
    ASSERT_EQ(shown.status, 0) << shown.all();
    EXPECT_TRUE(has(shown.out, "\n\nPlaintext message follows...\n------------------------------\nfor you alone\n"))
        << shown.out;
    // After the text the cursor goes to the top and the screen is erased from there, so the
    // message does not stay in view.
    EXPECT_TRUE(has(shown.out, "\n\x1b[0;0H\x1b[J\r           \r")) << shown.out;

    vektest::Run declined = vek(dir, {"a.vek", "-z", "pw"}, {.steps = {Step{.wait_for = question, .type = "n\r"}}});
    ASSERT_EQ(declined.status, 0) << declined.all();
    // Declining is not an error: the run ends with 0 and the text appears nowhere in the output.
    EXPECT_FALSE(has(declined.out, "for you alone")) << declined.out;

    // Neither shown nor written in filter mode.
    vektest::Run filter = vek(dir, {"-f", "-z", "pw"}, {.input = dir.read("a.vek"), .terminal = false});
    // Standard input carries the ciphertext here and cannot answer. The question still goes to
    // standard error, and standard output stays empty.
    ASSERT_EQ(filter.status, 0) << filter.all();
    EXPECT_EQ(filter.out, "");
    EXPECT_TRUE(has(filter.err, question + "\n")) << filter.err;
    // The a.txt in the list is the source written before the encryption. There is no file a after
    // three runs, so the plaintext was never saved.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.txt", "a.vek", "randseed.bin"}));
}

TEST(DecodeDisplay, DisplayOnlyOffersToSave) {
    KeyDir dir;
    give_seed(dir);
    encrypt(dir, "Notes.txt", "line one\nline two\n");
    // With the source removed, a Notes.txt found later must have been written by the save step.
    ASSERT_EQ(std::remove(dir.path("Notes.txt").c_str()), 0);
    const std::string save = "Save this file permanently (y/N)? ";
    // Here -m is given when reading, on a message without the mark, so the text is shown and may
    // be kept. An empty answer to the second question takes the recorded name in brackets.
    vektest::Run kept =
        vek(dir, {"-m", "Notes.vek", "-z", "pw"},
            {.steps = {Step{.wait_for = save, .type = "y\r"},
                       Step{.wait_for = "Enter filename to save file as: [Notes.txt]: ", .type = "\r"}}});
    ASSERT_EQ(kept.status, 0) << kept.all();
    EXPECT_TRUE(has(kept.out, "------------------------------\nline one\nline two\n")) << kept.out;
    EXPECT_EQ(dir.read("Notes.txt"), "line one\nline two\n");

    // The same questions answered through standard input, with a name typed in place of the
    // offered one.
    vektest::Run typed = vek(
        dir, {"-m", "Notes.vek", "-z", "pw"},
        {.terminal = false,
         .steps = {Step{.wait_for = save, .type = "y\n"}, Step{.wait_for = "[Notes.txt]: ", .type = "copy.txt\n"}}});
    ASSERT_EQ(typed.status, 0) << typed.all();
    EXPECT_EQ(dir.read("copy.txt"), "line one\nline two\n");

    vektest::Run no = vek(dir, {"-m", "Notes.vek", "-z", "pw"}, {.steps = {Step{.wait_for = save, .type = "\r"}}});
    ASSERT_EQ(no.status, 0) << no.all();
    // An empty answer means no. Notes.txt and copy.txt come from the two runs before, and the
    // third has added nothing.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"Notes.txt", "Notes.vek", "copy.txt", "randseed.bin"}));
}

}  // namespace
