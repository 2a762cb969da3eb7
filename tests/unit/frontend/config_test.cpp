/*
 * Runs small configuration texts and single command-line settings through the config reader, and
 * compares the return code, the exact text on standard error and the resulting settings. Two
 * tables of cases drive most of it: each row holds an input, the expected outcome and a function
 * that inspects the settings afterwards. The settings are one global object that all tests share,
 * so it must be reset before each input, and a row's check has to run before the next reset. File
 * cases pass through a real temporary file because read_config takes a path, while option cases
 * hand set_option a writable buffer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "frontend/config.h"
#include "support/globals.h"

namespace {

using vek::settings;

// A configuration file in a directory of its own, removed afterwards.
struct ConfigFile {
    // The path lies inside dir, and both must stay unchanged for as long as the object lives,
    // because the destructor removes exactly these two names.
    std::string dir;
    std::string path;
    explicit ConfigFile(const std::string& text) {
        // mkdtemp replaces the XXXXXX in its argument, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vek-config-XXXXXX";
        dir = ::mkdtemp(pattern);
        path = dir + "/vek.ini";
        // Binary mode and an explicit length put the bytes on disk as the table gives them, which
        // the CR LF and Ctrl-Z rows depend on.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the buffered text; the reader opens the file by name and would otherwise
        // find it empty or short.
        std::fclose(f);
    }
    // rmdir removes only an empty directory, so the file has to go first.
    ~ConfigFile() {
        std::remove(path.c_str());
        ::rmdir(dir.c_str());
    }
};

// Reads `text` as a configuration file with fresh settings; returns the
// result and stores standard error, with the file's path written as "@".
int read_text(const std::string& text, std::string* errors) {
    // The object must outlive the read_config call below, since its destructor deletes the file.
    ConfigFile file(text);
    vek::reset_settings();
    testing::internal::CaptureStderr();
    const int result = vek::read_config(file.path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    // The directory name differs on each run, so each full path is replaced to give text that a
    // table can hold. With the path /tmp/vek-config-abc123/vek.ini, the line
    // "/tmp/vek-config-abc123/vek.ini: 1 error(s) detected" becomes "@: 1 error(s) detected".
    // Messages that begin with the bare "vek.ini:" do not contain the full path and stay as they
    // are.
    std::string shown;
    std::size_t from = 0;
    // from moves past each match, so the loop copies just the text between matches; what follows
    // the last one is added after the loop.
    for (std::size_t at; (at = err.find(file.path, from)) != std::string::npos; from = at + file.path.size()) {
        shown += err.substr(from, at - from);
        shown += '@';
    }
    *errors = shown + err.substr(from);
    // The settings are left as the file made them, so the caller can inspect them until the next
    // reset.
    return result;
}

// One configuration text with its expected outcome. The error text is compared as a whole, so an
// empty string demands that nothing at all was printed.
struct FileCase {
    const char* text;
    int result;
    const char* errors;
    // The lambdas in the table capture nothing, which lets them convert to this plain function
    // pointer; they read the global settings at the time of the call.
    bool (*check)();
    const char* what;
};

// Samples six settings at their initial values. Rows whose input must have no effect use it to
// show that a rejected line did not change any of these six.
bool defaults() {
    return !settings.ARMOR && settings.COMPRESS && settings.ARMORLINES == 720 && settings.COMMENT[0] == '\0' &&
           !settings.BATCHMODE && settings.TEXTMODE == 'b';
}

// The rows separate two kinds of trouble. An unknown or ambiguous keyword is printed, but the
// result stays 0 and no summary follows, as with "arm = on". A bad value or bad syntax is counted,
// gives -1 and adds the summary line, as with "ARMOR = O". Counted errors do not undo other lines:
// with two of them a later "ARMORLINES = 2" still applies, but after a third "ARMORLINES = 5" is
// not reached when it stands behind it, and 720 remains.
const FileCase file_cases[] = {
    {"armor = on\n", 0, "", [] { return settings.ARMOR; }, "lower-case keyword and value"},
    {"ARMOR=ON", 0, "", [] { return settings.ARMOR; }, "no blanks, no line end"},
    {"  \tARMOR\t= ON  # armor on\n", 0, "", [] { return settings.ARMOR; }, "blanks, tabs, trailing comment"},
    {"ARMOR = OF\nCOMPRESS = of\n", 0, "", [] { return !settings.ARMOR && !settings.COMPRESS; }, "OF abbreviates OFF"},
    {"# comment\n\n   \n#ARMOR = on\n", 0, "", defaults, "comments and empty lines"},
    {"arm = on\n", 0, "vek.ini: \"arm\" is ambiguous\n", defaults, "ambiguous keyword: reported, not counted"},
    {"COMP = off\n", 0, "vek.ini: \"COMP\" is ambiguous\n", defaults, "COMP: COMPRESS or COMPLETES_NEEDED"},
    {"Armory = on\n", 0, "vek.ini: unknown keyword: \"Armory\"\n", defaults, "unknown keyword as written"},
    {"BATCHMODE = on\nFORCE = on\nMAKERANDOM = 5\n", 0,
     "vek.ini: unknown keyword: \"BATCHMODE\"\nvek.ini: unknown keyword: \"FORCE\"\n"
     "vek.ini: unknown keyword: \"MAKERANDOM\"\n",
     defaults, "command-line-only keywords are unknown in the file"},
    {"COMM = hello world\n", 0, "", [] { return std::strcmp(settings.COMMENT, "hello world") == 0; },
     "COMM abbreviates COMMENT; text keeps inner spaces"},
    {"ARMORLINES = 0x10\n", 0, "", [] { return settings.ARMORLINES == 16; }, "hexadecimal"},
    {"ARMORLINES = 010\n", 0, "", [] { return settings.ARMORLINES == 8; }, "octal"},
    {"ARMORLINES = -5\nTZFIX = +3\n", 0, "", [] { return settings.ARMORLINES == -5 && settings.TZFIX == 3 * 3600; },
     "signs; TZFIX stored in seconds"},
    {"ARMORLINES =\n", 0, "", [] { return settings.ARMORLINES == 0; }, "empty number is 0"},
    {"ARMORLINES = 10k\n", -1, "vek.ini: numeric argument expected in line 1\n@: 1 error(s) detected\n\n", defaults,
     "trailing letter"},
    {"ARMORLINES = 09\n", -1, "vek.ini: numeric argument expected in line 1\n@: 1 error(s) detected\n\n", defaults,
     "9 is no octal digit"},
    {"ARMORLINES = 4294967296\n", -1, "vek.ini: numeric argument expected in line 1\n@: 1 error(s) detected\n\n",
     defaults, "out of 32-bit range"},
    {"COMPLETES_NEEDED = 9\nCERT_DEPTH = -1\nMARGINALS_NEEDED = 0\n", 0, "",
     [] { return settings.COMPLETES_NEEDED == 4 && settings.CERT_DEPTH == 0 && settings.MARGINALS_NEEDED == 1; },
     "clamping"},
    {"COMPLETES_NEEDED = -3\nCERT_DEPTH = 99\n", 0, "",
     [] { return settings.COMPLETES_NEEDED == 1 && settings.CERT_DEPTH == 8; }, "clamping, other ends"},
    {"VERBOSE = 0\n", 0, "", [] { return settings.quiet && !settings.diagnostics && settings.VERBOSE == 0; }, "quiet"},
    {"VERBOSE = 3\n", 0, "", [] { return !settings.quiet && settings.diagnostics; }, "verbose"},
    {"VERBOSE = 0\nVERBOSE = 1\n", 0, "", [] { return !settings.quiet && !settings.diagnostics; }, "back to normal"},
    {"TEXTMODE = on\n", 0, "", [] { return settings.TEXTMODE == 't'; }, "text mode character"},
    {"LEGAL_KLUDGE = off\n", 0, "", [] { return settings.packet_version == 2 && !settings.LEGAL_KLUDGE; },
     "old packet version"},
    {"LEGAL_KLUDGE = on\n", 0, "", [] { return settings.packet_version == 3; }, "on changes nothing"},
    {"LANGUAGE = abcdefghijklmnopqrst\nCHARSET = 0123456789abcdefgh\n", 0, "",
     [] {
         // The 20 letters are cut after "o" and the 18 characters after "e", with no message. This
         // differs from MYNAME, MYETSID and COMMENT, where a text that is too long is an error.
         return std::strcmp(settings.LANGUAGE, "abcdefghijklmno") == 0 &&
                std::strcmp(settings.CHARSET, "0123456789abcde") == 0;
     },
     "15 characters kept"},
    {"MYNAME = Alice\n", 0, "",
     [] { return std::strcmp(settings.MYNAME, "Alice") == 0 && std::strcmp(settings.MYETSID, "Alice") == 0; },
     "MYNAME also fills an empty MYETSID"},
    {"MYNAME = Alice\nMYETSID = Bob\nMYNAME = Carol\n", 0, "",
     [] { return std::strcmp(settings.MYNAME, "Carol") == 0 && std::strcmp(settings.MYETSID, "Bob") == 0; },
     "a set MYETSID stays"},
    {"COMMENT = \"  quoted  text \"\n", 0, "", [] { return std::strcmp(settings.COMMENT, "  quoted  text ") == 0; },
     "quotes keep blanks"},
    {"COMMENT = plain \"rest\n", 0, "", [] { return std::strcmp(settings.COMMENT, "plain") == 0; },
     "unquoted text ends at a quote"},
    {"COMMENT = hello\nCOMMENT =\n", 0, "", [] { return settings.COMMENT[0] == '\0'; }, "empty value empties"},
    {"COMMENT = \"a # b\"\n", -1, "vek.ini: unterminated string in line 1\n@: 1 error(s) detected\n\n", defaults,
     "# ends the line even inside quotes"},
    {"ARMOR on\n", -1, "vek.ini: expected '=' in line 1\n@: 1 error(s) detected\n\n", defaults, "missing ="},
    {"ARMOR = O\n", -1, "vek.ini: \"O\" is ambiguous\n@: 1 error(s) detected\n\n", defaults, "ambiguous flag value"},
    {"ARMOR =\n", -1, "vek.ini: \"\" is ambiguous\n@: 1 error(s) detected\n\n", defaults, "empty flag value"},
    {"ARMOR = yes\n", -1, "vek.ini: unknown keyword: \"YES\"\n@: 1 error(s) detected\n\n", defaults,
     "unknown flag value"},
    {"COMMENT = caf\xe9 au lait\n", -1,
     "> COMMENT = caf\xe9 au lait\n"
     "  "
     "             ^\nvek.ini: bad character in command on line 1\n"
     "@: 1 error(s) detected\n\n",
     defaults, "caret under the bad byte"},
    {"# caf\xe9\nARMOR = on # \x01\n", 0, "", [] { return settings.ARMOR; }, "bad bytes in comments are ignored"},
    {"ARMOR = on\r\nCOMMENT = x\r\nARMORLINES = x\r\n", -1,
     "vek.ini: numeric argument expected in line 3\n@: 1 error(s) detected\n\n",
     [] { return settings.ARMOR && std::strcmp(settings.COMMENT, "x") == 0; }, "CR LF is one line end"},
    {"ARMOR = on\x1a"
     "ARMORLINES = x\n",
     0, "", [] { return settings.ARMOR && settings.ARMORLINES == 720; }, "Ctrl-Z ends the file"},
    {"ARMORLINES = 1\nARMORLINES = x\nARMOR = O\nARMORLINES = 2\n", -1,
     "vek.ini: numeric argument expected in line 2\nvek.ini: \"O\" is ambiguous\n@: 2 error(s) detected\n\n",
     [] { return settings.ARMORLINES == 2; }, "two errors: the file is read to its end"},
    {"ARMOR = O\nCOMPRESS = O\nAUTOSIGN = O\nARMORLINES = 5\nCOMPRESS = O\n", -1,
     "vek.ini: \"O\" is ambiguous\nvek.ini: \"O\" is ambiguous\nvek.ini: \"O\" is ambiguous\n"
     "@: Maximum level of 3 error(s) detected\n\n",
     [] { return settings.ARMORLINES == 720; }, "the third error stops reading"},
};

// read_text resets the settings itself, so the rows do not depend on their order; the final reset
// keeps the last row's values from reaching later tests.
TEST(ReadConfig, LinesAndMessages) {
    for (const FileCase& c : file_cases) {
        // Names the row in a failure message, since all rows share the same expectations below.
        SCOPED_TRACE(c.what);
        std::string errors;
        EXPECT_EQ(read_text(c.text, &errors), c.result);
        EXPECT_EQ(errors, c.errors);
        // Has to follow read_text in the same pass, because the next row's reset wipes the values
        // it looks at.
        EXPECT_TRUE(c.check());
    }
    vek::reset_settings();
}

// Probes both sides of the limit: a line of exactly CONFIG_LINE_MAX characters is accepted, one
// character more is refused.
TEST(ReadConfig, LineLengthLimit) {
    std::string errors;
    // Ten characters of keyword and CONFIG_LINE_MAX - 10 of value add up to the limit, with the
    // line end not counted.
    const std::string path_value(vek::CONFIG_LINE_MAX - 10, 'p');  // "PUBRING = " is 10 characters
    EXPECT_EQ(read_text("PUBRING = " + path_value + "\n", &errors), 0);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(std::string(settings.PUBRING), path_value);

    // "COMMENT = " is also 10 characters, so the line comes to CONFIG_LINE_MAX + 1.
    const std::string long_line = "COMMENT = " + std::string(vek::CONFIG_LINE_MAX - 9, 'x');
    EXPECT_EQ(read_text(long_line + "\nARMOR = on\n", &errors), -1);
    // The message quotes just the start of the line followed by dots, and the long line counts as
    // one error.
    EXPECT_EQ(errors, "vek.ini: line 'COMMENT = xxxxxxxxxxxxxxxxxxxx...' too long\n@: 1 error(s) detected\n\n");
    // The line is dropped as a whole; a shortened value must not end up in the setting.
    EXPECT_EQ(settings.COMMENT[0], '\0');
    EXPECT_TRUE(settings.ARMOR);  // reading went on after the long line
    vek::reset_settings();
}

// A text longer than its setting holds is refused, not cut: user IDs and
// the comment hold 255 characters.
TEST(ReadConfig, TextLongerThanItsSettingIsAnError) {
    // Pairs a keyword with a function returning its buffer, so that one loop can test several
    // members of the settings.
    struct Case {
        const char* keyword;
        char* (*field)();
    };
    const Case cases[] = {
        {"MYNAME", [] { return settings.MYNAME; }},
        {"MYETSID", [] { return settings.MYETSID; }},
        {"COMMENT", [] { return settings.COMMENT; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        // 255 characters is the longest value that fits; adding the "v" below makes 256.
        const std::string fits(255, 'u');
        std::string errors;
        EXPECT_EQ(read_text(std::string(c.keyword) + " = " + fits + "\n", &errors), 0);
        EXPECT_EQ(errors, "");
        EXPECT_EQ(std::string(c.field()), fits);

        // The quoted form is used here, so the limit is tested on the text between the quotes as
        // well.
        EXPECT_EQ(read_text(std::string(c.keyword) + " = \"" + fits + "v\"\n", &errors), -1);
        EXPECT_EQ(errors, "vek.ini: value too long in line 1\n@: 1 error(s) detected\n\n");
        // Empty because read_text reset the settings first, which cleared the 255 characters
        // stored by the call before, and the refused value was not stored in part.
        EXPECT_EQ(c.field()[0], '\0');

        // The same limit through the command-line route, whose message names the keyword instead
        // of a line number. A std::string supplies the writable buffer.
        std::string option = std::string(c.keyword) + "=" + fits + "v";
        vek::reset_settings();
        testing::internal::CaptureStderr();
        EXPECT_EQ(vek::set_option(option.data()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "vek: value too long for \"" + std::string(c.keyword) + "\"\n");
        EXPECT_EQ(c.field()[0], '\0');
    }
    vek::reset_settings();
}

// A missing configuration file yields 0 like a clean read, so a caller that looks at the result
// alone cannot tell the two apart; just the message does.
TEST(ReadConfig, MissingFileIsReportedAndIgnored) {
    vek::reset_settings();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vek::read_config("/nonexistent/vek.ini"), 0);
    // The path is fixed and read_text is not involved, so the message is compared with the full
    // name in it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open configuration file /nonexistent/vek.ini\n");
}

// The command-line counterpart of FileCase: one setting per row, without line numbers or an error
// summary in the messages.
struct OptionCase {
    const char* text;
    int result;
    const char* errors;
    bool (*check)();
    const char* what;
};

// Several rules differ from those of the file. An unknown or ambiguous keyword fails with -1 here,
// where the file goes on and returns 0, and the keyword is printed in upper case instead of as
// written. BATCHMODE, FORCE and MAKERANDOM are accepted, and a flag may stand without "=" if
// nothing follows it.
const OptionCase option_cases[] = {
    {"armor", 0, "", [] { return settings.ARMOR; }, "a flag alone means on"},
    {"ARMOR=off", 0, "", [] { return !settings.ARMOR; }, "explicit off"},
    {"batchmode", 0, "", [] { return settings.BATCHMODE; }, "command-line-only keyword"},
    {"force = on", 0, "", [] { return settings.FORCE; }, "blanks around ="},
    {"makerandom=100", 0, "", [] { return settings.MAKERANDOM == 100; }, "number"},
    {"ver=2", 0, "", [] { return settings.diagnostics; }, "abbreviated keyword"},
    {"myname=Bob", 0, "",
     [] { return std::strcmp(settings.MYNAME, "Bob") == 0 && std::strcmp(settings.MYETSID, "Bob") == 0; },
     "value case kept"},
    {"comment=\"a b\"", 0, "", [] { return std::strcmp(settings.COMMENT, "a b") == 0; }, "quoted text"},
    {"pubring=/keys/pub ring.vek", 0, "", [] { return std::strcmp(settings.PUBRING, "/keys/pub ring.vek") == 0; },
     "path with a space"},
    {"foo=1", -1, "vek: unknown keyword: \"FOO\"\n", defaults, "unknown keyword, upper-cased"},
    {"c=1", -1, "vek: \"C\" is ambiguous\n", defaults, "ambiguous keyword"},
    {"armor=o", -1, "vek: \"O\" is ambiguous\n", defaults, "ambiguous flag value"},
    {"armor on", -1, "vek: expected '=' after \"ARMOR\"\n", defaults, "text after a flag needs ="},
    {"armorlines=12x", -1, "vek: numeric argument required for \"ARMORLINES\"\n", defaults, "numeric error"},
    {"comment=\"abc", -1, "unterminated string: '\"abc'\n", defaults, "unterminated string"},
};

TEST(SetOption, CommandLineSettings) {
    for (const OptionCase& c : option_cases) {
        SCOPED_TRACE(c.what);
        // The first row turns ARMOR on, while the rows checked with defaults need it off, so each
        // row starts from a reset.
        vek::reset_settings();
        // The table holds string literals, which must not be written to, and set_option changes
        // the keyword in its argument.
        std::string text = c.text;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vek::set_option(text.data()), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
        EXPECT_TRUE(c.check());
    }
    vek::reset_settings();
}

// Callers that print or reuse the argument afterwards see the changed text, so the exact extent of
// the change is pinned down here.
TEST(SetOption, KeywordIsUpperCasedInPlace) {
    char text[] = "armorlines=0X1f";
    vek::reset_settings();
    EXPECT_EQ(vek::set_option(text), 0);
    // Changes stop at the "=": the small "f" in the value survives, and the text is not cut into
    // two strings.
    EXPECT_STREQ(text, "ARMORLINES=0X1f");
    // 0X1f is 1 * 16 + 15 = 31, so an upper-case X marks hexadecimal too.
    EXPECT_EQ(settings.ARMORLINES, 31);
    vek::reset_settings();
}

TEST(KeywordLookup, ExactAbbreviatedUnknownAmbiguous) {
    // Chosen to overlap: ARMOR is a prefix of ARMORLINES, while COMMENT and COMPRESS part at the
    // fourth letter.
    const char* const names[] = {"ARMOR", "ARMORLINES", "COMMENT", "COMPRESS"};
    EXPECT_EQ(vek::keyword_lookup("ARMOR", names, 4), 0);  // exact beats the longer ARMORLINES
    // The sixth letter rules out ARMOR, leaving index 1; letter case does not matter.
    EXPECT_EQ(vek::keyword_lookup("armorl", names, 4), 1);
    EXPECT_EQ(vek::keyword_lookup("COMM", names, 4), 2);
    // "COM" begins both COMMENT and COMPRESS, whereas "COMM" above fits just the first.
    EXPECT_EQ(vek::keyword_lookup("COM", names, 4), vek::KEYWORD_AMBIGUOUS);
    // The empty string is a prefix of all four names, so it counts as ambiguous and not as
    // unknown.
    EXPECT_EQ(vek::keyword_lookup("", names, 4), vek::KEYWORD_AMBIGUOUS);
    // Only the input may be the shorter one; a keyword with extra letters at its end does not
    // match.
    EXPECT_EQ(vek::keyword_lookup("ARMORLINESX", names, 4), vek::KEYWORD_UNKNOWN);
    EXPECT_EQ(vek::keyword_lookup("X", names, 4), vek::KEYWORD_UNKNOWN);
}

}  // namespace
