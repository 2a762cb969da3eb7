/*
 * Runs process_keyring end to end on real files in a temporary directory. Tests build keyrings
 * from ring_builder packets, write them out and pass them through sort_file, which feeds prepared
 * answers in and captures both output streams. They then compare the return code, the exact text
 * and the bytes of the files. Expected contents are mostly the same key blocks joined in another
 * order, so a lost or altered byte shows up as well as a wrong order. Where it matters, a
 * directory listing shows that no temporary file or unwanted backup remains.
 */
#include "keyring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline.h"
#include "ring_builder.h"

namespace {

using namespace veksort;
using ringbuild::key_block;
using ringbuild::ring_key;

// A file that cannot be opened reads as an empty string, so a caller that needs the file to exist
// has to check for that itself.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is flushed and closed before chmod runs. The explicit chmod
// makes the mode exact whatever the umask is. A failed ASSERT here leaves only this helper, and
// the calling test goes on.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Takes over the stream and closes it, so the caller must not use it afterwards. The rewind is
// needed because the sorter left the position at the end of what it wrote.
std::string read_stream(FILE* f) {
    std::string s;
    std::rewind(f);
    // The character stays an int until after the EOF test; as a char, a 0xFF byte could be
    // mistaken for the end of the file.
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    std::fclose(f);
    return s;
}

struct Result {
    int rc = 0;
    std::string out;
    std::string err;
};

// Runs the sorter on `path` with `option`, answering its questions from
// `answers` as a script would (one line per question).
Result sort_file(const std::string& path, const char* option, const std::string& answers = "") {
    sort_run run;
    // The checks here are EXPECT because ASSERT can only be used in functions that return void.
    EXPECT_EQ(parse_option(option, run), 0);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // All answers go into the pipe before anything reads from it, so they must fit the pipe's
    // buffer or this write would block forever.
    EXPECT_EQ(write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    // With the write end closed, a question beyond the last answer meets end of input; left open,
    // the sorter would wait for more.
    close(fds[1]);
    run.answers = {fds[0], false};
    run.out = std::tmpfile();
    run.err = std::tmpfile();
    Result r;
    r.rc = process_keyring(path, run);
    close(fds[0]);
    r.out = read_stream(run.out);
    r.err = read_stream(run.err);
    return r;
}

class KeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/veksort-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the teardown.
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Directory iteration has no defined order, so the names are sorted to let tests compare the
    // whole listing with a fixed list.
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename());
        std::sort(v.begin(), v.end());
        return v;
    }
    std::string dir;
};

// Five keys whose user IDs, key IDs, sizes and dates all order differently;
// the last has the largest key ID and date (top bit set) and a user ID that
// starts with a byte above 127.
std::vector<ring_key> five_keys() {
    // Tests refer to these keys by index, 0 to 4. The sizes 1023 and 1024 both need 128 modulus
    // bytes, so only a comparison in bits can tell keys 4 and 0 apart. Both user IDs of key 1 give
    // the same sort name.
    return {
        {0x30, 1024, 300, {"Charlie Brown <c@example.org>"}},
        {0x10, 2048, 100, {"alice smith", "Alice Smith <as@example.org>"}},
        {0x40, 512, 400, {"Bob Adams Jr."}},
        {0x20, 768, 200, {"Dave Zed"}},
        {0xF0000001, 1023, 0xF0000000, {"\xC3\x89mile"}},
    };
}

// Joins the blocks of the keys whose indices are in `order`. Leaving an index out describes a ring
// from which that key was removed. Indices are not range-checked.
std::string ring_of(const std::vector<ring_key>& keys, const std::vector<int>& order) {
    std::string out;
    for (int i : order) out += key_block(keys[static_cast<size_t>(i)]);
    return out;
}

TEST_F(KeyringTest, EachSortOrderBothWays) {
    struct Case {
        const char* option;
        std::vector<int> order;
        const char* report;
    };
    // The lists hold indices into five_keys(). For +s, {2, 3, 4, 0, 1} stands for 512, 768, 1023,
    // 1024 and 2048 bits. No two keys tie in any field, so each '-' list is its '+' list reversed.
    // Key 4 comes last for +k and +d only if IDs and dates compare as unsigned numbers.
    const Case cases[] = {
        {"+u", {2, 0, 1, 3, 4}, "sorted on user ID.\n"},  {"-u", {4, 3, 1, 0, 2}, "sorted on user ID.\n"},
        {"+k", {1, 3, 0, 2, 4}, "sorted on key ID.\n"},   {"-k", {4, 2, 0, 3, 1}, "sorted on key ID.\n"},
        {"+s", {2, 3, 4, 0, 1}, "sorted on key size.\n"}, {"-s", {1, 0, 4, 3, 2}, "sorted on key size.\n"},
        {"+d", {1, 3, 0, 2, 4}, "sorted on date.\n"},     {"-d", {4, 2, 0, 3, 1}, "sorted on date.\n"},
        {"-r", {0, 1, 2, 3, 4}, "processed.\n"},
    };
    const auto keys = five_keys();
    const std::string original = ring_of(keys, {0, 1, 2, 3, 4});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // The previous pass left the ring sorted, so each option starts again from the original
        // order.
        write_file(path("pubring.vek"), original);
        const Result r = sort_file(path("pubring.vek"), c.option);
        ASSERT_EQ(r.rc, SORT_OK) << r.err;
        EXPECT_EQ(r.out, "Keyring '" + path("pubring.vek") + "' " + c.report);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path("pubring.vek")), ring_of(keys, c.order));
        EXPECT_EQ(read_file(path("pubring.bak")), original);
    }
}

TEST_F(KeyringTest, CleanKeyringRewrittenByteForByteWithBackupAndMode) {
    const std::string original = ring_of(five_keys(), {0, 1, 2, 3, 4});
    // Mode 0604 is one that a newly created file would hardly get by default, so finding it
    // afterwards means it was carried over from the old keyring.
    write_file(path("pubring.vek"), original, 0604);
    // An existing backup must be replaced, not kept or treated as an error.
    write_file(path("pubring.bak"), "an older backup");
    // Run as root, the keyring belongs to someone else; otherwise to us.
    (void)chown(path("pubring.vek").c_str(), 1234, 1235);
    struct stat before;
    // Taken after the chown, so it records the real owner whether or not the chown was permitted.
    ASSERT_EQ(stat(path("pubring.vek").c_str(), &before), 0);
    const Result r = sort_file(path("pubring.vek"), "-r");
    ASSERT_EQ(r.rc, SORT_OK) << r.err;
    EXPECT_EQ(r.out, "Keyring '" + path("pubring.vek") + "' processed.\n");
    EXPECT_EQ(read_file(path("pubring.vek")), original);
    EXPECT_EQ(read_file(path("pubring.bak")), original);
    struct stat st;
    ASSERT_EQ(stat(path("pubring.vek").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, before.st_uid);
    EXPECT_EQ(st.st_gid, before.st_gid);
    EXPECT_EQ(names(), (std::vector<std::string>{"pubring.bak", "pubring.vek"}));

    // A second run keeps the secret keyring's restrictive mode as well.
    write_file(path("secring.vek"), key_block({0x99, 1024, 5, {"S"}, true}), 0600);
    ASSERT_EQ(sort_file(path("secring.vek"), "+u").rc, SORT_OK);
    ASSERT_EQ(stat(path("secring.vek").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(KeyringTest, RemovalQuestionsAskedInFileOrder) {
    const std::vector<ring_key> keys = {
        {0x11, 1024, 1798000000, {}},                            // no user ID, then
        {0x12, 768, 1798000000, {}},                             // another one in a row
        {0x13, 1024, 0, {"Good One <g@example.org>"}},           // never asked
        {0x14, 2048, 0, {"Fine", "Bad *** Guy"}},                // bogus second user ID
        {0xABCDEF01, 512, 0, {"Sec Ret"}, true},                 // secret key in a public ring
        {0x15, 1024, 0, {std::string(151, 'x')}},                // too long
        {0x16, 1024, 0, {"Jane <jane@example.invalid>"}, true},  // bogus and secret
        {0x17, 1024, 0, {}},                                     // no user ID at the end
    };
    // The block of every key goes in, including those to be removed, because the backup is later
    // compared with this full ring.
    const std::string original = ring_of(keys, {0, 1, 2, 3, 4, 5, 6, 7});
    write_file(path("pubring.vek"), original);
    // Answers: key 0 y, key 1 n, key 3 Y, key 4 no (any other text), key 5
    // "yes" (its first character counts), key 6 y to the bogus question (so no
    // secret question follows), key 7 at end of input: no.
    const Result r = sort_file(path("pubring.vek"), "-r", "y\nn\nY\nnope\nyes\ny\n");
    ASSERT_EQ(r.rc, SORT_OK) << r.err;
    // Each question ends its line here, so the next key's text starts on a fresh one.
    const std::string q = "Remove it <y/N>? \n";
    // Creation time 1798000000 is 20810 whole days after 1970/01/01, which is 2026/12/23 in UTC.
    // Sizes and key IDs are right-aligned, so 0x11 appears as "11" after six blanks. Key 3 is
    // shown with its second user ID, the one that caused the question, and key 2 does not appear
    // at all.
    const std::string expected =
        "The following key has no attached userID:\npub  1024/      11 2026/12/23 \n" + q +
        "The following key has no attached userID:\npub   768/      12 2026/12/23 \n" + q +
        "The following key seems to have a bogus user ID:\npub  2048/      14 1970/01/01 Bad *** Guy\n" + q +
        "The keyring contains a secret key:\nsec   512/ABCDEF01 1970/01/01 Sec Ret\n" + q +
        "The following key seems to have a bogus user ID:\npub  1024/      15 1970/01/01 " + std::string(151, 'x') +
        "\n" + q +
        "The following key seems to have a bogus user ID:\nsec  1024/      16 1970/01/01 "
        "Jane <jane@example.invalid>\n" +
        q + "The following key has no attached userID:\npub  1024/      17 1970/01/01 \n" + q + "Keyring '" +
        path("pubring.vek") + "' processed.\n";
    EXPECT_EQ(r.out, expected);
    // Keys 0, 3, 5 and 6 were answered with y or Y and are gone; the others keep their relative
    // order.
    EXPECT_EQ(read_file(path("pubring.vek")), ring_of(keys, {1, 2, 4, 7}));
    EXPECT_EQ(read_file(path("pubring.bak")), original);
}

TEST_F(KeyringTest, NoQuestionsWithoutRemoveOptionOrForSecretKeyring) {
    // A secret keyring: its secret keys are never offered.
    const std::vector<ring_key> secret = {{0x2, 1024, 0, {"Zed"}, true}, {0x1, 1024, 0, {"Amy"}, true}};
    write_file(path("secring.vek"), ring_of(secret, {0, 1}));
    // One option can combine a sort order with removal. The waiting "y" answers would remove keys
    // if a question were asked by mistake, which would change both the output and the file.
    Result r = sort_file(path("secring.vek"), "+ur", "y\ny\n");
    ASSERT_EQ(r.rc, SORT_OK);
    EXPECT_EQ(r.out, "Keyring '" + path("secring.vek") + "' sorted on user ID.\n");
    EXPECT_EQ(read_file(path("secring.vek")), ring_of(secret, {1, 0}));

    // Without 'r' nothing is asked, whatever the keys look like.
    const std::vector<ring_key> bad = {{0x5, 1024, 0, {}}, {0x4, 1024, 0, {"***"}, true}};
    write_file(path("pubring.vek"), ring_of(bad, {0, 1}));
    r = sort_file(path("pubring.vek"), "+k", "y\ny\n");
    ASSERT_EQ(r.rc, SORT_OK);
    EXPECT_EQ(r.out, "Keyring '" + path("pubring.vek") + "' sorted on key ID.\n");
    EXPECT_EQ(read_file(path("pubring.vek")), ring_of(bad, {1, 0}));
}

TEST_F(KeyringTest, UserIdShownWithoutControlCharacters) {
    // ESC ]0; up to BEL is the sequence that sets a terminal's window title. The user ID must also
    // be one that draws a question, since the test looks for it in the question's text.
    write_file(path("pubring.vek"), key_block({0x1, 1024, 0, {"BEGIN\x1b]0;owned\x07 x"}}));
    const Result r = sort_file(path("pubring.vek"), "-r", "n\n");
    ASSERT_EQ(r.rc, SORT_OK);
    // Each control byte turns into one '?', and the printable characters around it stay as they
    // are.
    EXPECT_NE(r.out.find(" BEGIN?]0;owned? x\n"), std::string::npos) << r.out;
}

TEST_F(KeyringTest, MalformedKeyringsLeftAlone) {
    const std::string good = key_block({0x1, 1024, 0, {"A"}});
    // The fixed fields take 1 + 4 + 2 + 1 + 2 = 10 bytes; this body has 9 and stops halfway
    // through the modulus size. The explicit length is needed because the text contains NUL bytes.
    std::string short_key = ringbuild::packet(0x99, std::string("\x03\x00\x00\x00\x00\x00\x00\x01\x04", 9));
    // The size field 0x0400 announces 1024 bits, or 128 bytes, but only 127 follow.
    std::string long_modulus =
        ringbuild::packet(0x99, std::string("\x03\x00\x00\x00\x00\x00\x00\x01\x04\x00", 10) + std::string(127, 'm'));
    struct Case {
        std::string bytes;
        int rc;
        const char* what;
    };
    // Packets that do not belong in a keyring give ERR_NOT_KEYRING, and broken framing or key
    // fields give ERR_CORRUPT. Position matters too: the armored text starts with '-', which lacks
    // bit 7 just as 0x19 does, but at the very start it means "not a keyring" and after a good key
    // it means "corrupt". Tag 0x9B is a key packet whose low bits, 3, say that no length field
    // follows.
    const Case cases[] = {
        {good + ringbuild::comment("hello") + good, ERR_NOT_KEYRING, "comment packet"},
        {ringbuild::comment("hello") + good, ERR_NOT_KEYRING, "comment packet first"},
        {ringbuild::trust(0x87) + good, ERR_NOT_KEYRING, "trust packet first"},
        {ringbuild::user_id("A") + good, ERR_NOT_KEYRING, "user ID first"},
        {"", ERR_NOT_KEYRING, "empty file"},
        {"-----BEGIN VEK PUBLIC KEY BLOCK-----\n", ERR_NOT_KEYRING, "armored text"},
        {good + ringbuild::packet(0xA3, "zz"), ERR_NOT_KEYRING, "compressed packet"},
        {good + "\x19 trailing text", ERR_CORRUPT, "byte without bit 7"},
        {short_key + good, ERR_CORRUPT, "key packet too short for its fields"},
        {long_modulus + good, ERR_CORRUPT, "modulus beyond the packet"},
        {good + ringbuild::packet(0x9B, ""), ERR_CORRUPT, "key packet without length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("ring.vek"), c.bytes);
        const Result r = sort_file(path("ring.vek"), "+k");
        EXPECT_EQ(r.rc, c.rc);
        const std::string name = path("ring.vek");
        EXPECT_EQ(r.err, c.rc == ERR_NOT_KEYRING ? "File '" + name + "' is not a VEK 2.x keyring.\n"
                                                 : "Keyring '" + name + "' is corrupt, cannot sort it.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(name), c.bytes);
        // A refused keyring leaves neither a backup nor a temporary file behind.
        EXPECT_EQ(names(), std::vector<std::string>{"ring.vek"});
    }
}

TEST_F(KeyringTest, MissingOrUnreadableKeyring) {
    // A FIFO without a writer must be refused at once, not waited on (the
    // alarm ends the test program if the open blocks).
    ASSERT_EQ(mkfifo(path("fifo.vek").c_str(), 0600), 0);
    // SIGALRM ends the process by default. The loop below uses EXPECT, so a failed check still
    // reaches the alarm(0) after it.
    alarm(10);
    // In turn: a missing file, a directory, a file in a missing directory, and the FIFO.
    for (const std::string& name : {path("nothing.vek"), dir, path("nothing/x.vek"), path("fifo.vek")}) {
        SCOPED_TRACE(name);
        const Result r = sort_file(name, "+u");
        EXPECT_EQ(r.rc, ERR_CANNOT_OPEN);
        EXPECT_EQ(r.err, "Could not open keyring file '" + name + "'.\n");
    }
    // Without this the pending alarm would kill whichever test is running ten seconds later.
    alarm(0);
    EXPECT_EQ(names(), std::vector<std::string>{"fifo.vek"});
}

TEST_F(KeyringTest, CutKeyringCopiedInPlaceButNotSorted) {
    const auto keys = five_keys();
    const std::string whole = ring_of(keys, {0, 1, 2});
    for (size_t cut_by : {size_t{5}, size_t{2}}) {  // inside a body, inside a length field
        SCOPED_TRACE(cut_by);
        // Keeps keys 0 and 1 whole, then key 2's key packet, its 3-byte trust packet (tag, length,
        // value) and `cut_by` bytes of the user ID packet. With 5, those are the tag, the length
        // and 3 of the 13 characters of "Bob Adams Jr."; with 2, just the tag and the length.
        const std::string cut = whole.substr(
            0, whole.size() - key_block(keys[2]).size() + ringbuild::key_packet(keys[2]).size() + 3 + cut_by);
        write_file(path("ring.vek"), cut);
        Result r = sort_file(path("ring.vek"), "+k");
        // Sorting would move the incomplete key away from the end, where its missing bytes would
        // be taken from the key behind it, so it is refused before any backup appears.
        EXPECT_EQ(r.rc, ERR_CORRUPT);
        EXPECT_EQ(read_file(path("ring.vek")), cut);
        EXPECT_FALSE(std::filesystem::exists(path("ring.bak")));

        // With -r the keys stay in place, so the incomplete packet remains last and is copied as
        // it stands.
        r = sort_file(path("ring.vek"), "-r");
        EXPECT_EQ(r.rc, SORT_OK) << r.err;
        EXPECT_EQ(read_file(path("ring.vek")), cut);
        // The next pass again expects no backup after the refused sort.
        std::filesystem::remove(path("ring.bak"));
    }
}

TEST_F(KeyringTest, CtrlZEndsTheKeyring) {
    const auto keys = five_keys();
    // 0x1A has bit 7 clear, like the 0x19 that makes a ring corrupt in MalformedKeyringsLeftAlone,
    // yet here it ends the ring normally. It and everything behind it are missing from the sorted
    // file.
    write_file(path("ring.vek"), ring_of(keys, {0, 1}) + "\x1A\x1A\x1A junk");
    const Result r = sort_file(path("ring.vek"), "+k");
    ASSERT_EQ(r.rc, SORT_OK) << r.err;
    EXPECT_EQ(read_file(path("ring.vek")), ring_of(keys, {1, 0}));
}

TEST_F(KeyringTest, TwentyThousandKeysAndNoMore) {
    std::string ring;
    // IDs run from MAX_KEYS down to 1. A 32-bit modulus is just the four ID bytes, which keeps
    // each packet at 20 bytes.
    for (uint32_t i = 0; i < static_cast<uint32_t>(MAX_KEYS); ++i) {
        ring += ringbuild::key_packet({MAX_KEYS - i, 32, i, {}});
    }
    write_file(path("big.vek"), ring);
    Result r = sort_file(path("big.vek"), "-k");
    ASSERT_EQ(r.rc, SORT_OK) << r.err;
    EXPECT_EQ(read_file(path("big.vek")), ring);  // already descending

    // One key above MAX_KEYS is enough for a refusal, and the file must then stay as it was.
    const std::string too_many = ring + ringbuild::key_packet({0, 32, 0, {}});
    write_file(path("big.vek"), too_many);
    r = sort_file(path("big.vek"), "+k");
    EXPECT_EQ(r.rc, ERR_TOO_BIG);
    EXPECT_EQ(r.err, "Out of memory: keyring '" + path("big.vek") + "' is too big to sort.\n");
    EXPECT_EQ(read_file(path("big.vek")), too_many);
}

TEST_F(KeyringTest, LongAndShortRunsWrittenInOrder) {
    // Sorted on key ID, the first 2000 and the last 4000 keys keep their
    // places as long runs of the file, and the 14000 between them come out
    // one by one in reverse.
    std::vector<std::string> keys;
    // A packet with a 256-bit modulus takes 48 bytes, so the first run is 96,000 bytes long, the
    // last one 192,000, and each piece between them only 48.
    for (uint32_t id = 0; id < 2000; ++id) keys.push_back(ringbuild::key_packet({id, 256, 0, {}}));
    for (uint32_t id = 15999; id >= 2000; --id) keys.push_back(ringbuild::key_packet({id, 256, 0, {}}));
    for (uint32_t id = 16000; id < 20000; ++id) keys.push_back(ringbuild::key_packet({id, 256, 0, {}}));
    std::string ring, sorted;
    for (const std::string& k : keys) ring += k;
    for (size_t i = 0; i < 2000; ++i) sorted += keys[i];
    // In the middle part keys[i] has ID 17999 - i, so walking i from 15999 down to 2000 yields the
    // IDs 2000 to 15999 in ascending order.
    for (size_t i = 15999; i >= 2000; --i) sorted += keys[i];
    for (size_t i = 16000; i < 20000; ++i) sorted += keys[i];
    write_file(path("ring.vek"), ring);
    const Result r = sort_file(path("ring.vek"), "+k");
    ASSERT_EQ(r.rc, SORT_OK) << r.err;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 960,000 bytes
    // each.
    EXPECT_TRUE(read_file(path("ring.vek")) == sorted);
    EXPECT_TRUE(read_file(path("ring.bak")) == ring);
}

TEST_F(KeyringTest, BackupNames) {
    struct Case {
        const char* keyring;
        const char* backup;
    };
    // Only the last dot of the final path component starts the extension, so the dots in
    // "/x/.vek/pubring" and "d.x/" do not count. A name without one gets ".bak" added, and for
    // ".ring" the leading dot counts, which leaves just ".bak".
    const Case cases[] = {
        {"pubring.vek", "pubring.bak"},
        {"ring", "ring.bak"},
        {"a.b.c", "a.b.bak"},
        {"/x/.vek/pubring", "/x/.vek/pubring.bak"},
        {"d.x/ring.vek", "d.x/ring.bak"},
        {"./ring", "./ring.bak"},
        {".ring", ".bak"},
    };
    for (const Case& c : cases) EXPECT_EQ(backup_name_of(c.keyring), c.backup) << c.keyring;
}

TEST_F(KeyringTest, BackupThatIsTheKeyringItselfRefused) {
    const std::string ring = ring_of(five_keys(), {0, 1});
    // The backup name derived from "ring.bak" is "ring.bak" again.
    write_file(path("ring.bak"), ring);
    Result r = sort_file(path("ring.bak"), "+k");
    EXPECT_EQ(r.rc, ERR_BACKUP);
    EXPECT_EQ(r.err, "Could not create backup file, keyring not sorted.\n");
    EXPECT_EQ(read_file(path("ring.bak")), ring);

    // Now the names differ but both lead to the same file, so comparing names alone would not
    // notice that the backup would overwrite the keyring's only copy.
    ASSERT_EQ(link(path("ring.bak").c_str(), path("ring.vek").c_str()), 0);
    r = sort_file(path("ring.vek"), "+k");
    EXPECT_EQ(r.rc, ERR_BACKUP);
    EXPECT_EQ(read_file(path("ring.vek")), ring);
    EXPECT_EQ(names(), (std::vector<std::string>{"ring.bak", "ring.vek"}));
}

TEST_F(KeyringTest, PlantedTemporaryNameNeverFollowed) {
    write_file(path("victim"), "precious");
    // Writing through this link would change "victim". The regular file ring.$01 takes a second
    // such name, so the sorter has to cope with more than one that is in use.
    ASSERT_EQ(symlink(path("victim").c_str(), path("ring.$00").c_str()), 0);
    write_file(path("ring.$01"), "someone else's file");
    const auto keys = five_keys();
    write_file(path("ring.vek"), ring_of(keys, {0, 1}));
    const Result r = sort_file(path("ring.vek"), "+k");
    ASSERT_EQ(r.rc, SORT_OK) << r.err;
    EXPECT_EQ(read_file(path("victim")), "precious");
    EXPECT_EQ(read_file(path("ring.$01")), "someone else's file");
    EXPECT_EQ(read_file(path("ring.vek")), ring_of(keys, {1, 0}));
    // Both occupied names are still there, and a leftover temporary file would show up as a sixth
    // entry.
    EXPECT_EQ(names(), (std::vector<std::string>{"ring.$00", "ring.$01", "ring.bak", "ring.vek", "victim"}));
}

// Splits a keyring into its keys (each from one key packet to the next).
std::vector<std::string> keys_of(const std::string& ring) {
    std::vector<std::string> keys;
    size_t pos = 0;
    while (pos < ring.size()) {
        const auto tag = static_cast<unsigned char>(ring[pos]);
        // The low two bits of the tag give the size of the length field: 0x99 ends in 01 and has
        // two bytes, 0xB4 ends in 00 and has one.
        const size_t n = (tag & 3) == 0 ? 1 : (tag & 3) == 1 ? 2 : 4;
        size_t len = 0;
        // The length is big-endian: the bytes 0x01 0x0D give 1 * 256 + 13 = 269.
        for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(ring[pos + 1 + i]);
        // Mask 0x3C isolates the packet type: 0x99 gives 0x18 for a public key and 0x95 gives 0x14
        // for a secret one. Any other packet is added to the key before it, so the ring must start
        // with a key packet, or back() would be called on an empty vector.
        if ((tag & 0x3C) == 0x18 || (tag & 0x3C) == 0x14) keys.emplace_back();
        keys.back() += ring.substr(pos, 1 + n + len);
        pos += 1 + n + len;
    }
    return keys;
}

TEST_F(KeyringTest, ForeignKeyringsSortAndRoundTrip) {
    const std::string fixtures = std::string(VEK_TEST_FIXTURES) + "/foreign/";
    for (const char* name :
         {"alice/pubring.vek", "alice/secring.vek", "bob/pubring.vek", "bob/secring.vek", "keyring-both.vek"}) {
        SCOPED_TRACE(name);
        const std::string original = read_file(fixtures + name);
        // Catches a missing fixture, which read_file would return as an empty string.
        ASSERT_FALSE(original.empty());
        std::vector<std::string> blocks = keys_of(original);
        // Both lists of blocks are sorted by their bytes before comparison, which shows that no
        // key was lost, doubled or changed while ignoring the order.
        std::sort(blocks.begin(), blocks.end());
        bool seen_original = false;
        for (const char* option : {"+u", "-u", "+k", "-k", "+s", "-s", "+d", "-d", "-r"}) {
            SCOPED_TRACE(option);
            write_file(path("ring.vek"), original);
            ASSERT_EQ(sort_file(path("ring.vek"), option).rc, SORT_OK);
            const std::string once = read_file(path("ring.vek"));
            std::vector<std::string> sorted_blocks = keys_of(once);
            std::sort(sorted_blocks.begin(), sorted_blocks.end());
            EXPECT_EQ(sorted_blocks, blocks);
            seen_original = seen_original || once == original;
            // The opposite order and back again give the same file. (Both keys of
            // the two-key ring have one date; ties may come out either way.)
            if (option[1] == 'd') continue;
            // Flips the sign and keeps the letter, so "+u" becomes "-u".
            char reverse[3] = {option[0] == '+' ? '-' : '+', option[1], '\0'};
            ASSERT_EQ(sort_file(path("ring.vek"), reverse).rc, SORT_OK);
            // This run starts from the opposite order, so an equal result shows that the outcome
            // does not depend on how the ring was arranged before.
            ASSERT_EQ(sort_file(path("ring.vek"), option).rc, SORT_OK);
            EXPECT_EQ(read_file(path("ring.vek")), once);
        }
        EXPECT_TRUE(seen_original);
    }
    // The two keys have different key IDs: +k and -k put them in opposite
    // orders.
    write_file(path("a.vek"), read_file(fixtures + "keyring-both.vek"));
    write_file(path("b.vek"), read_file(fixtures + "keyring-both.vek"));
    ASSERT_EQ(sort_file(path("a.vek"), "+k").rc, SORT_OK);
    ASSERT_EQ(sort_file(path("b.vek"), "-k").rc, SORT_OK);
    const auto a = keys_of(read_file(path("a.vek")));
    const auto b = keys_of(read_file(path("b.vek")));
    // Must be fatal, because the next lines index both elements.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], b[1]);
    EXPECT_EQ(a[1], b[0]);
}

}  // namespace
