/*
 * Runs the keystroke dialogue on standard error: one opening request, then for each key a
 * countdown and a read followed by its echo mark, and a closing drain of leftover typing.
 */
#include "support/typing.h"

#include <cstdio>

#include "platform/terminal.h"
#include "support/exit.h"
#include "support/translate.h"

namespace vek {

namespace {

constexpr int CTRL_C = 3;

}  // namespace

void typing_begin(unsigned missing) {
    std::fprintf(stderr,
                 translate("\nWe need to generate %u random bits.  This is done by measuring the\n"
                           "time intervals between your keystrokes.  Please enter some random text\n"
                           "on your keyboard until you hear the beep:\n"),
                 missing);
}

int typing_next_key(unsigned remaining) {
    // The carriage return puts each count over the last one, in the same four columns that
    // typing_end fills with 0.
    std::fprintf(stderr, "\r%4d ", static_cast<int>(remaining));
    std::fflush(stderr);
    discard_keys();
    int key = read_key();
    if (key == KEY_END) return TYPING_KEYS_ENDED;
    if (key == CTRL_C) on_user_break();
    if (key != 0) return key;
    int second = read_key();
    if (second == CTRL_C) on_user_break();
    // A second key of 72 gives 328, clear of the single-key codes up to 255.
    return 256 + (second == KEY_END ? 0 : second);
}

void typing_mark(bool credited) { std::fputc(credited ? '.' : '?', stderr); }

void typing_end() {
    std::fputs("\r   0 *", stderr);
    std::fputs(translate("\a -Enough, thank you.\n"), stderr);
    std::fflush(stderr);
    for (;;) {
        // Emptying the input first means that a key found waiting came during this second, so the
        // wait starts over.
        discard_keys();
        wait_one_second();
        if (!key_waiting()) break;
        // A terminal that has hung up looks ready for ever and cannot be
        // flushed; reading one key tells it from a user still typing.
        if (read_key() == KEY_END) break;
    }
}

}  // namespace vek
