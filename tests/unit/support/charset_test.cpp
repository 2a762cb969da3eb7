/*
 * Checks the byte mappings between the external character set, in which text is stored, and the
 * local one chosen in the settings. Each case selects a set by name, then looks at to_local and
 * to_external, mostly for the upper 128 bytes. Complete pairs must be exact inverses, while lossy
 * ones must round-trip just those bytes that stay above 127. The C library's iconv serves as an
 * independent reference for the sets it knows, and fixed values cover others.
 */
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdio>
#include <string>

#include "support/charset.h"
#include "support/globals.h"

namespace {

// The order matters: the reset would wipe the names if it came later, and charset_setup acts on
// them. Setup may also rewrite CHARSET, as when an empty name becomes cp850, so tests can read the
// resolved name back.
void use_charset(const char* name, const char* language = "en") {
    vek::reset_settings();
    std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "%s", name);
    std::snprintf(vek::settings.LANGUAGE, sizeof vek::settings.LANGUAGE, "%s", language);
    vek::charset_setup();
}

// Declared first in each test, so the defaults return even when an ASSERT leaves the test early.
struct restore_charset {
    ~restore_charset() {
        vek::reset_settings();
        vek::charset_setup();
    }
};

// The byte `from` of character set `from_set` in `to_set` by the C library's
// iconv, or -1 when `to_set` has no such character.
int iconv_byte(const char* from_set, const char* to_set, unsigned char from) {
    // iconv_open takes the target set first, then the source. A set name it doesn't know gives -2,
    // kept apart from -1 so that a missing converter is not mistaken for a missing character.
    iconv_t cd = iconv_open(to_set, from_set);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -2;
    char in[1] = {static_cast<char>(from)};
    char out[8];
    char* ip = in;
    char* op = out;
    std::size_t il = 1;
    std::size_t ol = sizeof out;
    const std::size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    // Both sets are single-byte here, so a result of any other length counts as no counterpart.
    if (rc == static_cast<std::size_t>(-1) || op - out != 1) return -1;
    return static_cast<unsigned char>(out[0]);
}

TEST(Charset, NamesAndDefaults) {
    restore_charset r;
    use_charset("");
    EXPECT_STREQ(vek::settings.CHARSET, "cp850");
    EXPECT_EQ(vek::to_local(0xE9), 0x82);  // a Latin-1 e acute written in code page 850
    // With no set named, the language decides: ru selects alt_codes where en selected cp850.
    use_charset("", "ru");
    EXPECT_STREQ(vek::settings.CHARSET, "alt_codes");
    EXPECT_EQ(vek::to_external(0x80), 0xE1);  // code page 866 capital A stored as KOI8-R
    // Names match regardless of case and are stored back in lower case.
    use_charset("CP850");
    EXPECT_STREQ(vek::settings.CHARSET, "cp850");
    EXPECT_EQ(vek::to_external(0x82), 0xE9);
    for (const char* same : {"latin1", "koi8", "noconv"}) {
        use_charset(same);
        for (int c = 0; c < 256; ++c) {
            EXPECT_EQ(vek::to_local(static_cast<unsigned char>(c)), c) << same;
            EXPECT_EQ(vek::to_external(static_cast<unsigned char>(c)), c) << same;
        }
    }
    // An unknown name is reported and replaced by noconv, which leaves bytes unchanged.
    testing::internal::CaptureStderr();
    use_charset("cp437");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported character set: 'cp437'\n");
    EXPECT_STREQ(vek::settings.CHARSET, "noconv");
    EXPECT_EQ(vek::to_local(0xE9), 0xE9);
}

TEST(Charset, CompletePairsAreExactInverses) {
    restore_charset r;
    for (const char* name : {"cp850", "cp866", "alt_codes"}) {
        use_charset(name);
        // 128 inputs that all land at 128 or above without a repeat must fill the upper half
        // exactly, so no byte is lost. The return trip then confirms that to_external is the
        // matching inverse.
        bool seen[256] = {};
        for (int c = 128; c < 256; ++c) {
            const unsigned char local = vek::to_local(static_cast<unsigned char>(c));
            ASSERT_GE(local, 128) << name << " " << c;
            EXPECT_FALSE(seen[local]) << name << ": two bytes map to " << int(local);
            seen[local] = true;
            EXPECT_EQ(vek::to_external(local), c) << name;
        }
        for (int c = 0; c < 128; ++c) EXPECT_EQ(vek::to_local(static_cast<unsigned char>(c)), c);
    }
    use_charset("cp850");
    // Entry i is the local byte for external 0x80 + i: 0x80 gives 0xBA and 0x81 gives 0xCD. The
    // iconv comparison for cp850 starts at 0xA0, so this range is pinned here.
    const unsigned char rest[32] = {0xBA, 0xCD, 0xC9, 0xBB, 0xC8, 0xBC, 0xCC, 0xB9, 0xCB, 0xCA, 0xCE,
                                    0xDF, 0xDC, 0xDB, 0xFE, 0xF2, 0xB3, 0xC4, 0xDA, 0xBF, 0xC0, 0xD9,
                                    0xC3, 0xB4, 0xC2, 0xC1, 0xC5, 0xB0, 0xB1, 0xB2, 0xD5, 0x9F};
    for (int i = 0; i < 32; ++i) EXPECT_EQ(vek::to_local(static_cast<unsigned char>(0x80 + i)), rest[i]);
    use_charset("cp866");
    // Each entry is an external byte and its local byte. The iconv comparison passes over cp866
    // bytes without a counterpart, so these assignments are fixed by hand.
    const int extra[][2] = {{0x93, 0xF4}, {0x97, 0xF7}, {0x98, 0xF3}, {0x99, 0xF2},
                            {0x9B, 0xF5}, {0x9D, 0xFD}, {0x9F, 0xF6}, {0xBF, 0xFC}};
    for (const auto& e : extra) EXPECT_EQ(vek::to_local(static_cast<unsigned char>(e[0])), e[1]);
}

// Every character both sets have maps to itself, checked against iconv; a
// character the other set lacks becomes plain ASCII.
TEST(Charset, PairsAgreeWithIconv) {
    restore_charset r;
    struct pair {
        const char* name;
        const char* local;     // iconv's name for the local set
        const char* external;  // and for the external one
        int first;             // first external byte whose mapping follows the character
    } pairs[] = {
        {"cp850", "CP850", "ISO-8859-1", 0xA0},   {"cp852", "CP852", "ISO-8859-2", 0xA0},
        {"cp860", "CP860", "ISO-8859-1", 0xA0},   {"cp866", "CP866", "KOI8-R", 0x80},
        {"mac", "MACINTOSH", "ISO-8859-1", 0xA0},
    };
    for (const pair& p : pairs) {
        use_charset(p.name);
        for (int e = p.first; e < 256; ++e) {
            const int expected = iconv_byte(p.external, p.local, static_cast<unsigned char>(e));
            ASSERT_NE(expected, -2) << p.local;
            const unsigned char got = vek::to_local(static_cast<unsigned char>(e));
            // A character that both sets have must match iconv and convert back. One without a
            // counterpart must fall below 128, except in cp866, whose complete mapping gives even
            // those bytes a place in the upper half.
            if (expected >= 128) {
                EXPECT_EQ(got, expected) << p.name << " external " << e;
                EXPECT_EQ(vek::to_external(got), e) << p.name << " local " << int(got);
            } else if (std::string(p.name) != "cp866") {
                EXPECT_LT(got, 128) << p.name << " external " << e << " has no counterpart: a look-alike or '?'";
            }
        }
    }
}

// Output replaces each accented letter or sign by a single look-alike, or a question mark, so the
// length stays the same. Input passes unchanged, even for bytes above 127.
TEST(Charset, AsciiIsLossyOnlyOnOutput) {
    restore_charset r;
    use_charset("ascii");
    EXPECT_EQ(vek::to_local(0xE9), 'e');
    EXPECT_EQ(vek::to_local(0xA9), 'C');
    EXPECT_EQ(vek::to_local(0xD7), 'x');
    EXPECT_EQ(vek::to_local(0xDF), 's');
    EXPECT_EQ(vek::to_local(0x85), '?');
    for (int c = 0; c < 256; ++c) EXPECT_EQ(vek::to_external(static_cast<unsigned char>(c)), c);
}

TEST(Charset, LossyPairsKeepWhatBothHave) {
    restore_charset r;
    for (const char* name : {"cp852", "cp860", "keybcs2", "next", "mac"}) {
        use_charset(name);
        int kept = 0;
        for (int e = 128; e < 256; ++e) {
            const unsigned char local = vek::to_local(static_cast<unsigned char>(e));
            // A result below 128 is a substitute, and converting it back would give the plain
            // character, not the original byte.
            if (local < 128) continue;
            ++kept;
            EXPECT_EQ(vek::to_external(local), e) << name << " " << e;
        }
        // Guards against a table made up almost wholly of substitutes, which would skip the
        // round-trip check and pass.
        EXPECT_GT(kept, 40) << name;
    }
    // The iconv comparison doesn't include keybcs2 or next, so a few known bytes are checked
    // directly.
    use_charset("keybcs2");
    EXPECT_EQ(vek::to_local(0xE9), 0x82);     // e acute
    EXPECT_EQ(vek::to_external(0x80), 0xC8);  // C caron in ISO 8859-2
    use_charset("next");
    EXPECT_EQ(vek::to_local(0xE9), 0xDD);
    EXPECT_EQ(vek::to_external(0xE1), 0xC6);  // AE
}

}  // namespace
