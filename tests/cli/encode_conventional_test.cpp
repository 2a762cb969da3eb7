// The encode run with -c: the exact bytes it writes (looked into with
// libgcrypt's IDEA and zlib's inflate, loaded at run time), when it
// compresses, the question about input that is made of packets already, the
// text and display-only checks, where the output goes when its name is
// taken, the wipe of the input, and runs that end early.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <gcrypt.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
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

// ------------------------------------------------------------------ oracles

// libgcrypt and zlib, opened with dlopen so that this program needs neither
// at link time.
struct Oracles {
    // Naming a function inside decltype does not use it, so these fields take their exact types
    // from the two headers without creating a reference the linker would have to resolve.
    decltype(&gcry_check_version) check_version = nullptr;
    decltype(&gcry_control) control = nullptr;
    decltype(&gcry_md_hash_buffer) md_hash = nullptr;
    decltype(&gcry_cipher_open) cipher_open = nullptr;
    decltype(&gcry_cipher_setkey) setkey = nullptr;
    decltype(&gcry_cipher_setiv) setiv = nullptr;
    decltype(&gcry_cipher_decrypt) decrypt = nullptr;
    decltype(&gcry_cipher_close) cipher_close = nullptr;
    // zlib.h offers inflateInit2 as a macro, which has no symbol to look up. The function behind
    // it takes the header version and the size of z_stream as extra arguments, so raw_inflate
    // passes them itself.
    decltype(&inflateInit2_) inflate_init = nullptr;
    decltype(&inflate) inflate_step = nullptr;
    decltype(&inflateEnd) inflate_end = nullptr;
    // Stays false when a library or a symbol is missing, and the function pointers may then be
    // null. A test has to assert this before it calls open_cke or raw_inflate, which call through
    // them unchecked.
    bool ready = false;

    Oracles() {
        // RTLD_NOW resolves the library's symbols at once, so an unusable library shows up here as
        // a null handle and not in the middle of a test. The handles are never closed, which keeps
        // the loaded functions valid until the program ends.
        void* g = dlopen("libgcrypt.so.20", RTLD_NOW);
        void* z = dlopen("libz.so.1", RTLD_NOW);
        if (g == nullptr || z == nullptr) return;
        load(g, "gcry_check_version", check_version);
        load(g, "gcry_control", control);
        load(g, "gcry_md_hash_buffer", md_hash);
        load(g, "gcry_cipher_open", cipher_open);
        load(g, "gcry_cipher_setkey", setkey);
        load(g, "gcry_cipher_setiv", setiv);
        load(g, "gcry_cipher_decrypt", decrypt);
        load(g, "gcry_cipher_close", cipher_close);
        load(z, "inflateInit2_", inflate_init);
        load(z, "inflate", inflate_step);
        load(z, "inflateEnd", inflate_end);
        // dlsym gives null for a name it does not find; one missing function is enough to leave
        // the whole set unready.
        if (check_version == nullptr || control == nullptr || md_hash == nullptr || cipher_open == nullptr ||
            setkey == nullptr || setiv == nullptr || decrypt == nullptr || cipher_close == nullptr ||
            inflate_init == nullptr || inflate_step == nullptr || inflate_end == nullptr)
            return;
        // libgcrypt wants this call before its other functions, because it also initializes the
        // library. The null argument asks for no minimum version.
        if (check_version(nullptr) == nullptr) return;
        // Secure memory has to be switched off before initialization is declared finished, so
        // these two calls cannot change places. The keys here come from pass phrases written in
        // the tests and need no locked memory.
        control(GCRYCTL_DISABLE_SECMEM, 0);
        control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        ready = true;
    }
    template <class F>
    static void load(void* lib, const char* name, F& f) {
        // F is deduced from the field passed in, so the cast gives the address that field's own
        // type. Nothing checks that the name and the field belong together: a mismatched pair
        // would compile and then call the wrong function.
        f = reinterpret_cast<F>(dlsym(lib, name));
    }
};

// The libraries are opened on the first call and the result is shared by the tests that follow.
// Later calls return the same object, even if loading failed.
const Oracles& oracles() {
    static const Oracles o;
    return o;
}

// IDEA in 64-bit cipher feedback from the initial vector `iv`.
std::string cfb_decrypt(const unsigned char key[16], const unsigned char iv[8], std::string data) {
    // `data` is the function's own copy and is decrypted in place, then returned. The checks are
    // EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a string.
    const Oracles& o = oracles();
    gcry_cipher_hd_t h = nullptr;
    EXPECT_EQ(o.cipher_open(&h, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CFB, 0), 0u);
    EXPECT_EQ(o.setkey(h, key, 16), 0u);
    EXPECT_EQ(o.setiv(h, iv, 8), 0u);
    // A packet whose body ends with its prefix leaves nothing to decrypt; the empty string is then
    // returned as it came.
    if (!data.empty()) {
        EXPECT_EQ(o.decrypt(h, data.data(), data.size(), nullptr, 0), 0u);
    }
    o.cipher_close(h);
    return data;
}

// Inflates a deflate stream that has no zlib header or checksum around it, and requires that the
// stream use up the input exactly.
std::string raw_inflate(const std::string& stream) {
    const Oracles& o = oracles();
    // Zeroing the structure also sets the allocator fields to null, which makes zlib use its
    // default allocator.
    z_stream z{};
    // Negative window bits select raw deflate, and 15 allows the largest window, 2^15 = 32768
    // bytes. With a positive 15, zlib would look for its own header and reject the stream.
    EXPECT_EQ(o.inflate_init(&z, -15, ZLIB_VERSION, static_cast<int>(sizeof z)), Z_OK);
    // next_in is a pointer to non-const by default, hence the cast; inflate reads the input
    // without changing it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    int rc = Z_OK;
    // Each pass fills the buffer from its start and appends the part that was used: 100000 bytes
    // of output would arrive as 65536 and then 34464. A truncated stream does not loop forever,
    // because inflate returns Z_BUF_ERROR once it can make no progress, and the check after the
    // loop then fails.
    while (rc == Z_OK) {
        char buf[65536];
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = o.inflate_step(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END) << "the deflate stream is complete";
    EXPECT_EQ(z.avail_in, 0u) << "nothing follows the deflate stream";
    o.inflate_end(&z);
    return out;
}

// Reads four bytes, the most significant first: 00 00 01 02 gives 258. The index is not checked,
// so the caller must know that four bytes are there. The cast to unsigned char keeps a byte such
// as 0xA6 from being sign-extended and spoiling the higher bits.
std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Unlike be32 this checks the index: at() throws on a string that is too short, which gtest
// reports as a failure of the test.
unsigned byte_at(const std::string& s, std::size_t at) { return static_cast<unsigned char>(s.at(at)); }

// Checks the conventionally encrypted packet that is the whole of `file`
// and returns its payload, decrypted under the key made from `phrase`.
std::string open_cke(const std::string& file, const std::string& phrase) {
    // One header byte, four length bytes and ten bytes of encrypted prefix make 15, the smallest
    // size for which the fixed offsets below exist.
    if (file.size() < 15) {
        ADD_FAILURE() << "too short for a packet: " << file.size();
        return {};
    }
    // The low two bits of the header give the width of the length field: 0xA6 ends in binary 10,
    // so 1 << 2 = 4 bytes follow. The body therefore starts at offset 5, and its length is the
    // file size less 5.
    EXPECT_EQ(byte_at(file, 0), 0xA6u);
    EXPECT_EQ(be32(file, 1), file.size() - 5) << "the true body length";
    unsigned char key[16];
    // The MD5 digest is 16 bytes, just the size of an IDEA key. No salt goes in, so the phrase
    // alone determines the key.
    oracles().md_hash(GCRY_MD_MD5, key, phrase.data(), phrase.size());
    const unsigned char zero[8] = {};
    // The prefix is eight bytes followed by a repeat of the last two of them, encrypted from an
    // all-zero initial vector. It fills offsets 5 to 14 of the file.
    const std::string prefix = cfb_decrypt(key, zero, file.substr(5, 10));
    // This is also the test of the key: under a wrong phrase the two pairs would agree by chance
    // about once in 65536 times.
    EXPECT_EQ(prefix.substr(6, 2), prefix.substr(8, 2)) << "the check bytes repeat";
    // After the prefix the stream starts again on the last eight ciphertext bytes.
    unsigned char iv[8];
    // Offsets 7 to 14 hold the last eight of the ten prefix bytes. Carrying the first decryption
    // on would leave it two bytes into a cipher block, so the payload needs a separate call with
    // this new initial vector.
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(file[7 + i]);
    return cfb_decrypt(key, iv, file.substr(15));
}

// What parse_literal reads out of a packet. The zero and empty defaults are what a test sees when
// the packet was too short to parse.
struct Literal {
    unsigned ctb = 0;
    char mode = 0;
    std::string name;
    std::string data;
};

// Parses a literal packet that is the whole of `packet`.
Literal parse_literal(const std::string& packet) {
    Literal lit;
    if (packet.size() < 2) {
        ADD_FAILURE() << "no literal packet";
        return lit;
    }
    lit.ctb = byte_at(packet, 0);
    // The mask drops the two bits for the length width, so 0xAC, 0xAD and 0xAE are all accepted
    // here. The caller compares the full byte when the width matters.
    EXPECT_EQ(lit.ctb & 0xFCu, 0xACu) << "a literal packet";
    // The low two bits are an exponent: 0xAC gives a field of 1 byte, 0xAD of 2 and 0xAE of 4.
    const std::size_t field = std::size_t{1} << (lit.ctb & 3);
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < field; ++i) length = (length << 8) | byte_at(packet, 1 + i);
    // Offset of the mode byte, from which the remaining fields are found. For the "short" case
    // below, the header 0xAC gives 2: the mode is at 2, the name length 10 at 3, the name at 4 to
    // 13, the timestamp at 14 to 17 and "hi" at 18. The packet has 20 bytes, so its length field
    // must say 18.
    const std::size_t body = 1 + field;
    EXPECT_EQ(length, packet.size() - body) << "the length counts the whole body";
    lit.mode = packet.at(body);
    const std::size_t n = byte_at(packet, body + 1);
    lit.name = packet.substr(body + 2, n);
    EXPECT_EQ(be32(packet, body + 2 + n), 0u) << "the timestamp is written as zero";
    lit.data = packet.substr(body + 6 + n);
    return lit;
}

// ------------------------------------------------------------------ layout

struct LayoutCase {
    const char* label;
    std::string bytes;
    std::vector<std::string> options;
    bool compressed;  // a compressed packet holds the literal packet
    // 'b' for data stored as it is, 't' for text stored with CR LF line ends.
    char mode;
    std::string name;  // recorded in the literal packet
    std::string data;  // the literal's data
    // Fixes the width of the length field as well as the packet type, so a case fails if the
    // length is written in a different number of bytes.
    unsigned ctb;      // the literal's header
};

TEST(EncodeLayout, LiteralHeaderModeNameAndCompressionInsideTheCipher) {
    // Without the libraries the helpers would call null pointers, so the test has to stop here and
    // not merely record a failure.
    ASSERT_TRUE(oracles().ready) << "libgcrypt.so.20 and libz.so.1 are needed to look inside";
    // 400 lines of 37 bytes make 14800 bytes. With the 16 bytes of mode, name and timestamp the
    // body is 14816, too long for a one-byte length but not for two bytes, hence 0xAD.
    const std::string text = [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "a line that repeats itself, number " + std::to_string(i % 7) + "\n";
        return s;
    }();
    // The signature of a zip archive, then 2000 equal bytes that would shrink very well. Leaving
    // this uncompressed therefore has to come from recognizing the start of the file, not from a
    // poor compression result.
    const std::string zip = std::string("PK\x03\x04", 4) + std::string(2000, 'z');
    // 70000 bytes plus 16 exceed 65535, the most a two-byte length can hold, which forces the
    // four-byte form 0xAE.
    const std::string big = random_bytes(70000, 5);
    // The two text cases expect a four-byte length although their converted bodies would fit in
    // one byte: 26 bytes in text mode, 24 for display only with its shorter name. Their data grows
    // from 8 to 10 bytes because each line feed becomes CR LF.
    const std::vector<LayoutCase> cases = {
        {"compressible", text, {}, true, 'b', "Report.TXT", text, 0xAD},
        {"compression off", text, {"+COMPRESS=off"}, false, 'b', "Report.TXT", text, 0xAD},
        {"archive is not compressed again", zip, {}, false, 'b', "Report.TXT", zip, 0xAD},
        {"short", "hi", {"+compress=off"}, false, 'b', "Report.TXT", "hi", 0xAC},
        {"four-byte length", big, {"+compress=off"}, false, 'b', "Report.TXT", big, 0xAE},
        {"empty", "", {}, true, 'b', "Report.TXT", "", 0xAC},
        {"text mode", "one\ntwo\n", {"-t", "+compress=off"}, false, 't', "Report.TXT", "one\r\ntwo\r\n", 0xAE},
        {"display only", "one\ntwo\n", {"-m", "+compress=off"}, false, 't', "_CONSOLE", "one\r\ntwo\r\n", 0xAE},
    };
    // Each case gets a fresh directory, so the Report.vek of one case cannot raise the overwrite
    // question in the next.
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.label);
        KeyDir dir;
        dir.write("Report.TXT", c.bytes);  // the recorded name keeps its case
        std::vector<std::string> args = {"-c", "Report.TXT", "-z", "layout"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        vektest::Run r = vek(dir, args, {.terminal = false});
        ASSERT_EQ(r.status, 0) << r.all();
        std::string payload = open_cke(dir.read("Report.vek"), "layout");
        // A case that expects no compression needs no check of its own: a compressed packet's 0xA3
        // masks to 0xA0, which parse_literal reports as not a literal packet.
        if (c.compressed) {
            ASSERT_GE(payload.size(), 2u);
            // 0xA3 ends in binary 11, the form without a length field, and 01 names the ZIP
            // algorithm. The deflate stream thus runs to the end of the payload, which raw_inflate
            // checks.
            EXPECT_EQ(payload.substr(0, 2), "\xA3\x01");
            payload = raw_inflate(payload.substr(2));
        }
        const Literal lit = parse_literal(payload);
        EXPECT_EQ(lit.ctb, c.ctb);
        EXPECT_EQ(lit.mode, c.mode);
        EXPECT_EQ(lit.name, c.name);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not up to 70000 bytes
        // of data.
        EXPECT_TRUE(lit.data == c.data) << lit.data.size() << " bytes of data";
    }
}

TEST(EncodeLayout, InputMadeOfPacketsAlready) {
    ASSERT_TRUE(oracles().ready);
    KeyDir dir;
    give_seed(dir);
    // Random bytes after the two header bytes are no real compressed data; the way the input
    // starts is enough to bring up the question.
    const std::string packets = std::string("\xA3\x01", 2) + random_bytes(500, 6);
    dir.write("inner.vek", packets);
    const std::string question =
        "\n\aInput file 'inner.vek' looks like it may have been created by VEK. "
        "\nIs it safe to assume that it was created by VEK (y/N)? ";

    // Yes at the terminal: encrypted as it is, neither wrapped nor compressed.
    vektest::Run yes = vek(dir, {"-c", "inner.vek", "-o", "yes.vek", "-z", "pw"},
                           {.steps = {Step{.wait_for = "(y/N)? ", .type = "y\r"}}});
    ASSERT_EQ(yes.status, 0) << yes.all();
    EXPECT_TRUE(has(yes.out, question)) << yes.out;
    // Equality with the input shows that no literal packet was put around it, so no file name or
    // mode is recorded either.
    EXPECT_TRUE(open_cke(dir.read("yes.vek"), "pw") == packets);

    // No on standard input: an ordinary literal packet, then compression.
    vektest::Run no = vek(dir, {"-c", "inner.vek", "-o", "no.vek", "-z", "pw"},
                          {.terminal = false, .steps = {Step{.wait_for = "(y/N)? ", .type = "n\n"}}});
    ASSERT_EQ(no.status, 0) << no.all();
    std::string payload = open_cke(dir.read("no.vek"), "pw");
    // Has to hold before going on, since the next line cuts these two bytes off and inflates the
    // rest.
    ASSERT_EQ(payload.substr(0, 2), "\xA3\x01");
    EXPECT_TRUE(parse_literal(raw_inflate(payload.substr(2))).data == packets);

    // FORCE answers yes without asking; BATCHMODE asks nothing and wraps.
    vektest::Run forced = vek(dir, {"-c", "inner.vek", "-o", "f.vek", "-z", "pw", "+force=on"}, {.terminal = false});
    ASSERT_EQ(forced.status, 0) << forced.all();
    EXPECT_FALSE(has(forced.out, "looks like it may have been created")) << forced.out;
    EXPECT_TRUE(open_cke(dir.read("f.vek"), "pw") == packets);
    vektest::Run batch = vek(dir, {"-c", "inner.vek", "-o", "b.vek", "-z", "pw", "+batchmode=on"}, {.terminal = false});
    ASSERT_EQ(batch.status, 0) << batch.all();
    EXPECT_FALSE(has(batch.out, "looks like it may have been created")) << batch.out;
    EXPECT_EQ(open_cke(dir.read("b.vek"), "pw").substr(0, 2), "\xA3\x01");
}

// ------------------------------------------------------------------ checks

TEST(EncodeChecks, TextAndDisplayOnlyNeedText) {
    KeyDir dir;
    // The length 6 is given because the literal contains a zero byte; without it the string would
    // end after the first three bytes.
    dir.write("photo.jpg", std::string("\xFF\xD8\xFF\x00\x01\x02", 6) + random_bytes(100, 8));
    vektest::Run text = vek(dir, {"-ct", "photo.jpg", "-z", "pw", "+compress=off"}, {.terminal = false});
    // Asking for text mode on binary input is not an error: the run succeeds with a note, and the
    // literal packet is marked 'b'. Compression is off so that the decrypted payload can be parsed
    // directly.
    ASSERT_EQ(text.status, 0) << text.all();
    EXPECT_TRUE(has(text.out, "\nNote: 'photo.jpg' is not a pure text file.\nFile will be treated as binary data.\n"))
        << text.out;
    ASSERT_TRUE(oracles().ready);
    EXPECT_EQ(parse_literal(open_cke(dir.read("photo.vek"), "pw")).mode, 'b');

    vektest::Run eyes = vek(dir, {"-cm", "photo.jpg", "-o", "eyes.vek", "-z", "pw"}, {.terminal = false});
    // Display-only has no such fallback to binary: the run ends with status 1 and leaves neither
    // output nor temporary files.
    EXPECT_EQ(eyes.status, 1) << eyes.all();
    EXPECT_TRUE(has(eyes.out, "\n\aError: Only text files may be sent as display-only.\n")) << eyes.out;
    EXPECT_FALSE(dir.exists("eyes.vek"));
    expect_no_temporary_files(dir);
}

TEST(EncodeChecks, BatchModeWithoutPassPhraseFailsAtOnce) {
    KeyDir dir;
    give_seed(dir);
    dir.write("a.txt", "text\n");
    vektest::Run r = vek(dir, {"-c", "a.txt", "+batchmode=on"});
    EXPECT_EQ(r.status, 22) << r.all();
    EXPECT_TRUE(has(r.out, "\nYou need a pass phrase to encrypt the file. ")) << r.out;
    EXPECT_TRUE(has(r.out, "\aEncryption error\n")) << r.out;
    // A prompt would leave an unattended script waiting, so the run must fail without showing one.
    EXPECT_FALSE(has(r.all(), "Enter pass phrase")) << r.all();
    EXPECT_FALSE(dir.exists("a.vek"));
    expect_no_temporary_files(dir);
}

// An empty pass phrase protects nothing, whichever way a script or a user
// supplies it.
TEST(EncodeChecks, EmptyPassPhraseIsRefusedFromEverySource) {
    // The four ways of supplying the phrase must end alike, with the same message, status 22 and
    // no output file. The typed case answers both prompts, so two matching empty answers do not
    // count as a confirmed phrase.
    struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        bool terminal;
        std::vector<Step> steps;
    } cases[] = {
        {"-z with an empty value", {"-c", "a.txt", "-z", ""}, {}, false, {}},
        {"VEKPASSFD at its end", {"-c", "a.txt"}, {{"VEKPASSFD", "0"}}, true, {}},
        {"VEKPASS empty, nothing to read", {"-c", "a.txt"}, {{"VEKPASS", ""}}, false, {}},
        {"typed empty twice",
         {"-c", "a.txt"},
         {},
         true,
         {Step{.wait_for = "Enter pass phrase: ", .type = "\r"},
          Step{.wait_for = "Enter same pass phrase again: ", .type = "\r"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDir dir;
        give_seed(dir);
        dir.write("a.txt", "text\n");
        vektest::Run r = vek(dir, c.args, {.env = c.env, .input = "", .terminal = c.terminal, .steps = c.steps});
        EXPECT_EQ(r.status, 22) << r.all();
        EXPECT_TRUE(has(r.out, "\n\aError: Empty pass phrase refused for encryption.\n\aEncryption error\n")) << r.out;
        EXPECT_FALSE(dir.exists("a.vek"));
        expect_no_temporary_files(dir);
    }
}

// The value of -o or -u that happens to begin with "-z" is a name, not a
// pass phrase.
TEST(EncodeChecks, OptionValuesThatLookLikeZAreNotPassPhrases) {
    // The first two cases give the -o or -u value as a separate argument starting with "-z". The
    // third bundles -u with -c and attaches the real phrase to its option as "-zpw".
    struct {
        std::vector<std::string> args;
        const char* output;
    } cases[] = {
        {{"-c", "a.txt", "-z", "pw", "-o", "-zout"}, "-zout"},
        {{"-c", "a.txt", "-u", "-zed", "-z", "pw"}, "a.vek"},
        {{"-cu", "-zed", "a.txt", "-zpw"}, "a.vek"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        KeyDir dir;
        give_seed(dir);
        dir.write("a.txt", "text\n");
        vektest::Run r = vek(dir, c.args, {.terminal = false});
        ASSERT_EQ(r.status, 0) << r.all();
        std::vector<std::string> expected = {c.output, "a.txt", "randseed.bin"};
        // Sorting is needed because the output comes first in the list above: "a.vek" belongs
        // after "a.txt", while "-zout" belongs before it. The exact comparison also catches a file
        // created under some unexpected name.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir.list(), expected);
        // Encrypted under "pw" and nothing else.
        vektest::Run back = vek(dir, {std::string("./") + c.output, "-z", "pw", "-o", "back"}, {.terminal = false});
        // The "./" in front keeps "-zout" from being read as an option. Had "-zed" been taken as
        // the phrase "ed", decrypting with "pw" would fail here.
        ASSERT_EQ(back.status, 0) << back.all();
        EXPECT_EQ(dir.read("back"), "text\n");
    }
}

// ------------------------------------------------------------------ output

TEST(EncodeOutput, NameTakenGoesThroughTheOverwriteDialogue) {
    KeyDir dir;
    give_seed(dir);
    dir.write("a.txt", "new text\n");
    const std::string old = "old ciphertext";
    // The same text serves as the prompt to wait for and as the string searched for afterwards, so
    // the wording, the spaces and the bell character all have to match.
    const std::string asked = "\n\aOutput file 'a.vek' already exists.  Overwrite (y/N)? ";

    // Typed yes replaces it.
    dir.write("a.vek", old);
    vektest::Run yes = vek(dir, {"-c", "a.txt", "-z", "pw"}, {.steps = {Step{.wait_for = asked, .type = "y\r"}}});
    ASSERT_EQ(yes.status, 0) << yes.all();
    EXPECT_NE(dir.read("a.vek"), old);
    EXPECT_EQ(byte_at(dir.read("a.vek"), 0), 0xA6u);
    // The search starts again one character past the first occurrence, so finding nothing means
    // that the question came once.
    EXPECT_EQ(yes.out.find(asked, yes.out.find(asked) + 1), std::string::npos) << "asked twice: " << yes.out;

    // Typed no asks for a name, which gets the extension too.
    dir.write("a.vek", old);
    vektest::Run no = vek(dir, {"-c", "a.txt", "-z", "pw"},
                          {.steps = {Step{.wait_for = asked, .type = "n\r"},
                                     Step{.wait_for = "Enter new file name: ", .type = "other\r"}}});
    ASSERT_EQ(no.status, 0) << no.all();
    // Answering no must leave the existing file as it was, with the ciphertext going to the new
    // name.
    EXPECT_EQ(dir.read("a.vek"), old);
    EXPECT_TRUE(has(no.out, "\nCiphertext file: other.vek\n")) << no.out;
    ASSERT_EQ(vek(dir, {"other.vek", "-z", "pw", "-o", "back"}, {.terminal = false}).status, 0);
    EXPECT_EQ(dir.read("back"), "new text\n");

    // An answer piped on standard input, without a terminal.
    vektest::Run piped =
        vek(dir, {"-c", "a.txt", "-z", "pw"}, {.terminal = false, .steps = {Step{.wait_for = asked, .type = "y\n"}}});
    ASSERT_EQ(piped.status, 0) << piped.all();
    EXPECT_NE(dir.read("a.vek"), old);

    // BATCHMODE without FORCE refuses; FORCE replaces without asking.
    dir.write("a.vek", old);
    vektest::Run batch = vek(dir, {"-c", "a.txt", "-z", "pw", "+batchmode=on"}, {.terminal = false});
    EXPECT_NE(batch.status, 0) << batch.all();
    EXPECT_TRUE(has(batch.out, "\n\aOutput file 'a.vek' already exists.\n")) << batch.out;
    // After the refusal the old content must still be there; the FORCE run that follows relies on
    // it to show a replacement.
    EXPECT_EQ(dir.read("a.vek"), old);
    vektest::Run force = vek(dir, {"-c", "a.txt", "-z", "pw", "+force=on"}, {.terminal = false});
    ASSERT_EQ(force.status, 0) << force.all();
    EXPECT_FALSE(has(force.out, "already exists")) << force.out;
    EXPECT_NE(dir.read("a.vek"), old);

    // A name FORCE cannot free (a directory) fails instead of asking forever.
    ASSERT_EQ(std::remove(dir.path("a.vek").c_str()), 0);
    ASSERT_EQ(mkdir(dir.path("a.vek").c_str(), 0700), 0);
    vektest::Run stuck = vek(dir, {"-c", "a.txt", "-z", "pw", "+force=on"}, {.terminal = false, .timeout_seconds = 20});
    // The time limit turns an endless loop into a failure that can be told apart from a wrong exit
    // status.
    EXPECT_FALSE(stuck.timed_out) << stuck.all();
    EXPECT_EQ(stuck.status, 3) << stuck.all();
    EXPECT_TRUE(has(stuck.out, "\n\aOutput file 'a.vek' is a directory, not a regular file; it is not replaced.\n"))
        << stuck.out;
    expect_no_temporary_files(dir);
}

TEST(EncodeOutput, NamesFromTheCommandLine) {
    KeyDir dir;
    dir.write("a.txt", "text\n");
    dir.write("b", "more\n");
    // -o is used as given, without an extension.
    ASSERT_EQ(vek(dir, {"-c", "a.txt", "-o", "cipher", "-z", "pw"}, {.terminal = false}).status, 0);
    EXPECT_TRUE(dir.exists("cipher"));
    EXPECT_FALSE(dir.exists("a.vek"));
    // A name without extension gets ".vek".
    ASSERT_EQ(vek(dir, {"-c", "b", "-z", "pw"}, {.terminal = false}).status, 0);
    EXPECT_TRUE(dir.exists("b.vek"));
    // -o - writes to standard output and leaves the messages on standard error.
    vektest::Run out = vek(dir, {"-c", "a.txt", "-o", "-", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(out.status, 0) << out.all();
    EXPECT_EQ(byte_at(out.out, 0), 0xA6u);
    // The length must account for the whole of standard output, so a single message byte mixed
    // into the ciphertext would break this check.
    EXPECT_EQ(be32(out.out, 1), out.out.size() - 5);
    EXPECT_TRUE(has(out.err, "Just a moment...")) << out.err;
    expect_no_temporary_files(dir);
}

TEST(EncodeOutput, WipeRemovesTheInputAfterEncrypting) {
    KeyDir dir;
    dir.write("secret.txt", "burn after reading\n");
    vektest::Run r = vek(dir, {"-cw", "secret.txt", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "\nFile secret.txt wiped and deleted. \n")) << r.out;
    EXPECT_FALSE(dir.exists("secret.txt"));
    ASSERT_EQ(vek(dir, {"secret.vek", "-z", "pw"}, {.terminal = false}).status, 0);
    // Without -o the decoded file is named after the ciphertext less its extension, giving
    // "secret" and not the original "secret.txt".
    EXPECT_EQ(dir.read("secret"), "burn after reading\n");

    // Output written over the input: the ciphertext now under that name is kept.
    dir.write("same.txt", "only copy\n");
    vektest::Run over = vek(dir, {"-cw", "same.txt", "-o", "same.txt", "-z", "pw", "+force=on"}, {.terminal = false});
    ASSERT_EQ(over.status, 0) << over.all();
    EXPECT_FALSE(has(over.out, "wiped and deleted")) << over.out;
    // By the time of the wipe the input's name belongs to the ciphertext. Wiping by name would
    // destroy the one remaining copy, which the decoding below proves is still usable.
    ASSERT_TRUE(dir.exists("same.txt"));
    ASSERT_EQ(vek(dir, {"same.txt", "-z", "pw", "-o", "back.txt"}, {.terminal = false}).status, 0);
    EXPECT_EQ(dir.read("back.txt"), "only copy\n");

    // In filter mode there is no file of the user's to wipe.
    dir.write("stdin", "not the input\n");
    vektest::Run f = vek(dir, {"-cfw", "-z", "pw"}, {.input = "data\n", .terminal = false});
    // Shows standard error alone, since standard output carries the binary ciphertext.
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(dir.read("stdin"), "not the input\n");
}

TEST(EncodeOutput, InterruptedRunsLeaveNoTemporaryFile) {
    KeyDir dir;
    give_seed(dir);
    // A run stopped during the prompts must leave this input in place and add nothing beside it.
    dir.write("a.txt", std::string(100000, 'p'));
    vektest::Run ctrl_c =
        vek(dir, {"-c", "a.txt"}, {.steps = {Step{.wait_for = "Enter pass phrase: ", .type = "ab\x03"}}});
    // The \x03 is the Ctrl-C character, typed after two characters of the phrase. SIGTERM at the
    // second prompt below must end with the same status 6.
    EXPECT_EQ(ctrl_c.status, 6) << ctrl_c.all();
    EXPECT_TRUE(has(ctrl_c.all(), "\nStopped at user request\n")) << ctrl_c.all();
    vektest::Run term = vek(dir, {"-c", "a.txt"},
                            {.steps = {Step{.wait_for = "Enter pass phrase: ", .type = "secret\r"},
                                       Step{.wait_for = "Enter same pass phrase again: ", .signal = SIGTERM}}});
    EXPECT_EQ(term.status, 6) << term.all();
    // Comparing the whole listing rules out a partial a.vek as well as temporary files.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.txt", "randseed.bin"}));
}

// The diagnostics name the input as the user gave it, and standard input in
// filter mode, where the file arguments are recipients.
TEST(EncodeOutput, DiagnosticsNameTheInput) {
    KeyDir dir;
    give_seed(dir);
    // A long run of one letter compresses well, which the messages checked below depend on: they
    // report the input as compressed.
    const std::string text = std::string(2000, 'a') + "\n";
    dir.write("letter.txt", text);
    vektest::Run named = vek(dir, {"-cl", "letter.txt", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(named.status, 0) << named.all();
    EXPECT_TRUE(has(named.all(), "\nCompressing [letter.txt] compressed.  ")) << named.all();
    vektest::Run filter = vek(dir, {"-cfl", "bob", "-z", "pw"}, {.input = text, .terminal = false});
    ASSERT_EQ(filter.status, 0) << filter.err;
    // The name must be "stdin" and not "bob", and the message belongs on standard error because
    // the ciphertext takes standard output.
    EXPECT_TRUE(has(filter.err, "\nCompressing [stdin] compressed.  ")) << filter.err;
}

}  // namespace
