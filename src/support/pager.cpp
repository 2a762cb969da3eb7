/*
 * Puts a text file on the screen by one of three routes and can catch messages in a temporary file
 * to be shown the same way. show_file chooses between a plain copy, a shell command and the
 * built-in loop in page. begin_paged_output points message_stream at the temporary file, and
 * end_paged_output puts the old stream back, calls show_file and removes the file. A non-null
 * paged_file marks the capture as active, and the two stream pointers are set and cleared along
 * with it.
 */
#include "support/pager.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "platform/terminal.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/tempfiles.h"
#include "support/textfile.h"
#include "support/translate.h"

namespace vek {

namespace {

constexpr std::size_t HEAD_PROBE = 16;
constexpr int KEY_ESCAPE = 27;
constexpr int CTRL_C = 3;
constexpr int TAB_WIDTH = 8;
constexpr int PROMPT_WIDTH = 79;

const char* paged_file = nullptr;  // the temporary file catching output, or none
std::FILE* paged_stream = nullptr;
std::FILE* saved_message_stream = nullptr;

// Digits at the start are enough, so "80x" gives 80; text without a number, zero, negative values
// and anything from 100000 up give the fallback.
int screen_dimension(const char* variable, int fallback) {
    const char* v = std::getenv(variable);
    if (v == nullptr) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (end != v && n > 0 && n < 100000) ? static_cast<int>(n) : fallback;
}

// Prompts end in CR, so the cursor is already at the left edge. 79 blanks cover the text without
// wrapping on an 80-column screen, and the CR returns the cursor for the next line of the file.
void erase_prompt() {
    for (int i = 0; i < PROMPT_WIDTH; ++i) std::fputc(' ', stdout);
    std::fputc('\r', stdout);
    std::fflush(stdout);
}

// One key at a prompt, folded to upper case; KEY_END when none can be read.
// Ctrl-C is a user break.
int prompt_key() {
    // The prompt ends without a newline, so a line-buffered stdout would hold it back while the
    // key is awaited.
    std::fflush(stdout);
    const int key = read_key();
    erase_prompt();
    if (key == CTRL_C) on_user_break();
    // toupper is defined only for EOF and unsigned char values, so KEY_END is kept away from it.
    return key == KEY_END ? KEY_END : std::toupper(key);
}

// Reads up to and including the next line end (CR, LF or CR LF).
void skip_line(std::FILE* in) {
    for (int c; (c = std::getc(in)) != EOF;) {
        if (c == '\n') return;
        if (c == '\r') {
            const int next = std::getc(in);
            if (next != '\n' && next != EOF) std::ungetc(next, in);
            return;
        }
    }
}

// The built-in pager at a terminal: screens of LINES - 1 lines, lines cut at
// COLUMNS - 1 characters, control characters other than tab dropped.
void page(std::FILE* in, long length) {
    int lines = DEFAULT_SCREEN_LINES;
    int columns = DEFAULT_SCREEN_COLUMNS;
    (void)terminal_window_size(&lines, &columns);
    lines = screen_dimension("LINES", lines);
    columns = screen_dimension("COLUMNS", columns);
    if (lines < 3) lines = 3;  // room for a line and the prompt
    if (columns < 2) columns = 2;

    // `line` is the number of the file line being read, counted from 1; `shown` counts the lines
    // put out since the screen was last considered empty, and reaching lines - 1 brings up the
    // prompt.
    long line = 1;
    int shown = 0;
    int column = 0;
    std::fputs("\n", stdout);
    for (;;) {
        const int c = std::getc(in);
        if (c == EOF) {
            std::fputs(translate("\nDone...hit any key\r"), stdout);
            (void)prompt_key();
            return;
        }
        if (c == '\n' || c == '\r') {
            if (c == '\r') {
                const int next = std::getc(in);
                if (next != '\n' && next != EOF) std::ungetc(next, in);
            }
            std::fputs("\n", stdout);
            ++shown;
            ++line;
            column = 0;
        } else if (c == '\t') {
            std::fputc(c, stdout);
            // A tab counts as 8 columns wherever it starts, so for tabs the count may run ahead of
            // the cursor but not behind it.
            column += TAB_WIDTH;
        } else if (c >= 32 && c != 127) {
            std::fputc(c, stdout);
            ++column;
        }
        // The rest of a long line is read and dropped, but its line end is pushed back so that the
        // next round prints it and counts the line once.
        if (column >= columns - 1) {
            for (int d; (d = std::getc(in)) != EOF;) {
                if (d == '\n' || d == '\r') {
                    std::ungetc(d, in);
                    break;
                }
            }
            column = 0;
        }
        // An unknown key leaves `shown` as it is, so the loop simply prompts again.
        while (shown >= lines - 1) {
            const long at = std::ftell(in);
            // An unknown or zero length reads as 100%, which also avoids dividing by zero; 500 of
            // 2000 bytes gives 25.
            const long percent = length > 0 && at >= 0 ? at * 100 / length : 100;
            std::fprintf(stdout,
                         translate("More -- %d%% -- Space: next screen, Enter: next line, 'B': back, 'Q': quit --\r"),
                         static_cast<int>(percent));
            const int key = prompt_key();
            if (key == 'Q' || key == KEY_ESCAPE || key == KEY_END) return;
            if (key == 'B' && line > lines) {
                // Goes back one screen by reading again from the top. With 25 lines, `line` is 25,
                // 48 and 71 at the first three prompts: from 71 the target is 24, where the second
                // screen began, and from 48 it is 1, so nothing is skipped. At 25 the key has no
                // effect.
                const long target = line - 2L * lines + 3;
                std::rewind(in);
                line = 1;
                if (target > 1) {
                    std::fputs(translate("...skipping\n"), stdout);
                    while (line < target && !std::feof(in)) {
                        skip_line(in);
                        ++line;
                    }
                }
                shown = 0;
            } else if (key == ' ') {
                // Keeps one old line on the screen: with 25 lines, `shown` goes from 24 to 1, so
                // 23 new lines follow.
                shown = shown + 2 - lines;
            } else if (key == '\r' || key == '\n' || key == 'J') {
                --shown;
            }
        }
    }
}

// Writes `pager` 'name' into a new buffer, the name quoted for the shell.
char* pager_command(const char* pager, const char* name) {
    // The 4 covers the blank, the two quotes and the terminator; a quote inside the name grows to
    // four bytes.
    std::size_t size = std::strlen(pager) + 4;
    for (const char* p = name; *p != '\0'; ++p) size += *p == '\'' ? 4 : 1;
    char* command = static_cast<char*>(std::malloc(size));
    if (command == nullptr) return nullptr;
    char* out = command;
    // `pager` goes in unquoted, so it may carry options of its own. The terminator written here is
    // overwritten by the name.
    out += std::snprintf(out, size, "%s '", pager);
    for (const char* p = name; *p != '\0'; ++p) {
        // The shell has no escape inside single quotes, so the string is closed, an escaped quote
        // added and the string reopened: it's becomes 'it'\''s'.
        if (*p == '\'') {
            std::memcpy(out, "'\\''", 4);
            out += 4;
        } else {
            *out++ = *p;
        }
    }
    *out++ = '\'';
    *out = '\0';
    return command;
}

}  // namespace

int show_file(const char* name, bool internal_only) {
    std::FILE* in = std::fopen(name, "rb");
    if (in == nullptr) return SHOW_FAILED;
    unsigned char head[HEAD_PROBE];
    const std::size_t got = std::fread(head, 1, sizeof head, in);
    // A file shorter than the probe is judged by the `got` bytes it has.
    if (compressed_format_of(head, got) >= 0) {
        std::fclose(in);
        std::fprintf(message_stream, translate("\n\aFile '%s' is not a text file; cannot display.\n"), name);
        return SHOW_FAILED;
    }
    if (settings.PAGER[0] == '\0') {
        const char* env = std::getenv("PAGER");
        if (env != nullptr) std::snprintf(settings.PAGER, sizeof settings.PAGER, "%s", env);
    }
    const bool builtin = internal_only || settings.PAGER[0] == '\0' || std::strcmp(settings.PAGER, "vek") == 0;
    if (std::strcmp(settings.PAGER, "cat") == 0 || (builtin && !stdout_is_terminal())) {
        std::fclose(in);
        // Messages still buffered must come out before the text that follows on standard output.
        std::fflush(message_stream);
        return file_to_stdout(name) == 0 ? 0 : SHOW_FAILED;
    }
    if (!builtin) {
        std::fclose(in);
        char* command = pager_command(settings.PAGER, name);
        if (command == nullptr) return SHOW_FAILED;
        // The child writes to the screen itself, so both streams are emptied before it starts;
        // otherwise earlier output could appear after the pager's.
        std::fflush(message_stream);
        std::fflush(stdout);
        const int status = run_command(command);
        std::free(command);
        return status;
    }
    std::fflush(message_stream);
    // Stays -1 when the file cannot seek, and page then reports 100%. The rewind also brings back
    // the bytes taken by the probe.
    long length = -1;
    if (std::fseek(in, 0, SEEK_END) == 0) length = std::ftell(in);
    std::rewind(in);
    page(in, length);
    std::fclose(in);
    std::fflush(stdout);
    return 0;
}

int begin_paged_output() {
    if (paged_file != nullptr) (void)end_paged_output();
    const char* temp = tempfile(TEMP_WIPE | TEMP_IN_TMPDIR);
    if (temp == nullptr) return SHOW_FAILED;
    std::FILE* f = std::fopen(temp, "w");
    if (f == nullptr) {
        rmtemp(temp);
        return SHOW_FAILED;
    }
    // The shared state changes only after both steps that can fail, so a failed start leaves
    // message_stream alone.
    paged_file = temp;
    paged_stream = f;
    saved_message_stream = message_stream;
    message_stream = f;
    std::fputs(translate("Just a moment..."), saved_message_stream);
    std::fflush(saved_message_stream);
    return 0;
}

int end_paged_output() {
    if (paged_file == nullptr) return 0;
    // Closing writes out the buffered text, which show_file needs as it opens the file by name.
    // The stream must then be restored before anything else is printed, since message_stream still
    // points at the closed file.
    std::fclose(paged_stream);
    message_stream = saved_message_stream;
    std::fputs("\n", message_stream);
    (void)show_file(paged_file, false);
    rmtemp(paged_file);
    paged_file = nullptr;
    paged_stream = nullptr;
    saved_message_stream = nullptr;
    return 0;
}

}  // namespace vek
