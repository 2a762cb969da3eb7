#include "support/line.h"

#include <cstdio>

#include "crypto/random.h"
#include "platform/terminal.h"
#include "platform/wipe.h"
#include "support/exit.h"
#include "support/translate.h"

namespace vek {

namespace {

constexpr int CTRL_C = 3;
constexpr int BACKSPACE = 8;
constexpr int DEL = 127;

void put(const char* s) { std::fputs(s, stderr); }

// After a full buffer: reads and drops the rest of the line, so that it
// cannot answer the next question. Returns the number of keys dropped
// before the line end.
std::size_t drop_rest_of_line(char* buffer, std::size_t n) {
    std::size_t dropped = 0;
    for (;;) {
        std::fflush(stderr);
        const int key = read_key();
        if (key == KEY_END) break;
        (void)noise_for_key(static_cast<unsigned>(key));
        if (key == CTRL_C) {
            wipe(buffer, n);
            buffer[0] = '\0';
            on_user_break();
        }
        if (key == '\r' || key == '\n') break;
        ++dropped;
    }
    return dropped;
}

}  // namespace

std::size_t read_line(char* buffer, std::size_t capacity, bool echo, bool* input_ended) {
    std::size_t n = 0;
    bool full = false;
    bool ended = false;
    std::fflush(stdout);
    for (;;) {
        std::fflush(stderr);
        int key = read_key();
        if (key == KEY_END) {
            ended = n == 0;
            break;
        }
        (void)noise_for_key(static_cast<unsigned>(key));
        if (key == CTRL_C) {
            wipe(buffer, n);  // may hold part of a pass phrase
            buffer[0] = '\0';
            on_user_break();
        }
        if (key == BACKSPACE || key == DEL) {
            if (n == 0) {
                put("\a");
            } else {
                --n;
                if (echo) put("\b \b");
            }
            continue;
        }
        if (key == '\r') {
            if (echo) put("\r\n");
            break;
        }
        if (key == '\n') break;
        if (key == 0) {
            // The first byte of a two-byte extended key: the second is dropped too.
            int second = read_key();
            if (second == KEY_END) {
                ended = n == 0;
                break;
            }
            (void)noise_for_key(static_cast<unsigned>(second));
            continue;
        }
        if (key < 32) {
            put("\a");
            continue;
        }
        if (n < capacity) {  // a capacity of 0 stores nothing
            buffer[n++] = static_cast<char>(key);
            if (echo) std::fputc(key, stderr);
            if (n < capacity) continue;
        }
        full = true;
        break;
    }
    buffer[n] = '\0';
    if (full) {
        put("\a*\n");
        // With a capacity of 0 the key that found the buffer full is lost too.
        const std::size_t dropped = drop_rest_of_line(buffer, n) + (capacity == 0 ? 1 : 0);
        if (dropped > 0) put(translate("Answer too long; the rest of the line was ignored.\n"));
    }
    if (input_ended != nullptr) *input_ended = ended;
    std::fflush(stderr);
    return n;
}

}  // namespace vek
