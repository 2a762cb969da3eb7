#include "support/line.h"

#include <cstdio>

#include "crypto/random.h"
#include "platform/terminal.h"
#include "platform/wipe.h"
#include "support/exit.h"

namespace vek {

namespace {

constexpr int CTRL_C = 3;
constexpr int BACKSPACE = 8;
constexpr int DEL = 127;

void put(const char* s) { std::fputs(s, stderr); }

}  // namespace

std::size_t read_line(char* buffer, std::size_t capacity, bool echo) {
  std::size_t n = 0;
  std::fflush(stdout);
  for (;;) {
    std::fflush(stderr);
    int key = read_key();
    if (key == KEY_END) break;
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
      if (second == KEY_END) break;
      (void)noise_for_key(static_cast<unsigned>(second));
      continue;
    }
    if (key < 32) {
      put("\a");
      continue;
    }
    if (n >= capacity) {  // only reached with a capacity of 0
      put("\a*\n");
      break;
    }
    buffer[n++] = static_cast<char>(key);
    if (echo) std::fputc(key, stderr);
    if (n >= capacity) {
      put("\a*\n");
      break;
    }
  }
  buffer[n] = '\0';
  std::fflush(stderr);
  return n;
}

}  // namespace vek
