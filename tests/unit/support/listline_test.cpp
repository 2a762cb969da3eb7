#include "support/listline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scratch.h"
#include "support/charset.h"
#include "support/globals.h"
#include "support/translate.h"

namespace {

// A stream into memory, and what has reached it so far.
struct memory_stream {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);
    ~memory_stream() {
        std::fclose(f);
        std::free(data);
    }
    std::string written() {
        std::fflush(f);
        return std::string(data, size);
    }
};

TEST(LineBuffer, HoldsTheLineUntilFlushedAndKeepsTheOrderOfLongTexts) {
    memory_stream m;
    vek::line_buffer line;
    line.out = m.f;
    vek::line_put(line, "pub");
    vek::line_char(line, ' ');
    EXPECT_EQ(m.written(), "") << "a held line reached the stream";
    vek::line_flush(line);
    EXPECT_EQ(m.written(), "pub ");

    // Texts longer than what is left, and longer than the whole buffer,
    // between short ones: every byte arrives, in order.
    std::string expected;
    const std::string big(3 * vek::LINE_BUFFER_SIZE + 17, 'x');
    const std::string fill(vek::LINE_BUFFER_SIZE - 5, 'f');
    vek::line_put(line, fill.c_str());
    vek::line_put(line, "0123456789", 10);
    vek::line_put(line, big.c_str());
    vek::line_char(line, '|');
    expected += fill + "0123456789" + big + "|";
    // A byte at a time across the end of the buffer.
    for (std::size_t i = 0; i < vek::LINE_BUFFER_SIZE + 3; ++i) {
        vek::line_char(line, static_cast<char>('a' + i % 26));
        expected += static_cast<char>('a' + i % 26);
    }
    for (const std::size_t count : {0u, 1u, 63u, 64u, 65u, 2500u}) {
        vek::line_spaces(line, count);
        vek::line_char(line, '.');
        expected += std::string(count, ' ') + ".";
    }
    vek::line_flush(line);
    EXPECT_EQ(m.written(), "pub " + expected);
}

TEST(LineBuffer, PrintableTextAndFormatsAtTheEndOfTheBuffer) {
    memory_stream m;
    vek::line_buffer line;
    line.out = m.f;
    std::string user_id(255, 'u');
    user_id[0] = '\x1b';
    user_id[254] = '\x7f';
    std::string shown = user_id;
    shown[0] = shown[254] = '?';
    std::string expected;
    for (const std::size_t before :
         {std::size_t{0}, std::size_t{700}, vek::LINE_BUFFER_SIZE - 256, vek::LINE_BUFFER_SIZE - 255}) {
        vek::line_flush(line);
        const std::string pad(before, 'p');
        vek::line_put(line, pad.c_str());
        vek::line_put_printable(line, (user_id + "cut here").c_str(), 255);
        vek::line_char(line, '\n');
        expected += pad + shown + "\n";
    }
    // Widths of the translated format apply; a result longer than the
    // buffer still arrives whole.
    vek::line_put_format(line, "[%-6s|%4s]", "ab", "c");
    expected += "[ab    |   c]";
    const std::string long_format = std::string(vek::LINE_BUFFER_SIZE + 100, 'L') + "%s/%s\n";
    vek::line_put_format(line, long_format.c_str(), "one", "two");
    expected += std::string(vek::LINE_BUFFER_SIZE + 100, 'L') + "one/two\n";
    vek::line_put_format(line, "(KeyID: %s)\n", "0A1B2C3D");
    expected += "(KeyID: 0A1B2C3D)\n";
    vek::line_flush(line);
    EXPECT_EQ(m.written(), expected);
}

TEST(KeptTranslation, LookedUpOnceAndKeptPastLaterLookups) {
    vektest::scratch_dir dir;
    vektest::write_file(dir / "language.txt",
                        "\"pub\"\nde: \"oef\"\n\n\"sig\"\nde: \"unt\"\n\n\"(KeyID: %s)\\n\"\nde: \"(ID: %s)\\n\"\n\n");
    setenv("VEKPATH", dir.path.c_str(), 1);
    vek::reset_settings();
    std::snprintf(vek::settings.LANGUAGE, sizeof vek::settings.LANGUAGE, "de");
    std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "latin1");
    vek::charset_setup();
    vek::translate_reset();

    vek::kept_translation pub, sig, missing;
    EXPECT_STREQ(vek::kept_text(pub, "pub").text, "oef");
    EXPECT_EQ(pub.length, 3u);
    // translate's own buffer is reused by the next lookup; the kept text is not.
    EXPECT_STREQ(vek::kept_text(sig, "sig").text, "unt");
    EXPECT_STREQ(vek::translate("(KeyID: %s)\n"), "(ID: %s)\n");
    EXPECT_STREQ(pub.text, "oef");
    // A text without a translation is the English text itself.
    const char* english = "Key fingerprint =";
    EXPECT_EQ(vek::kept_text(missing, english).text, english);
    EXPECT_EQ(missing.length, std::strlen(english));
    // Once looked up, the catalogue is not asked again: with English now
    // chosen, the kept texts stay as they were.
    std::snprintf(vek::settings.LANGUAGE, sizeof vek::settings.LANGUAGE, "en");
    vek::translate_reset();
    EXPECT_STREQ(vek::translate("pub"), "pub");
    EXPECT_STREQ(vek::kept_text(pub, "pub").text, "oef");
    EXPECT_STREQ(vek::kept_text(sig, "sig").text, "unt");

    vek::translate_reset();
    vek::reset_settings();
    vek::charset_setup();
    unsetenv("VEKPATH");
}

}  // namespace
