// The keyboard line reader behind every interactive answer.
#pragma once

#include <cstddef>

namespace vek {

// Reads one line from the keyboard (read_key) into `buffer`, which must hold
// `capacity` + 1 bytes, and returns the number of bytes stored; the text is
// NUL-terminated and carries no line end. Echo, bells and the overflow mark
// go to standard error. CR or LF ends the line, as does the end of input
// when there is no terminal. Backspace/DEL remove a byte (a bell on an empty
// line); other control bytes ring the bell and are dropped. A full buffer
// writes "\a*\n" and ends the line; the keys typed after it, up to and
// including the next CR or LF, are read and thrown away, and when there were
// any the answer is reported as too long. Every key is first given to the
// random pool (noise_for_key). Ctrl-C ends the run through on_user_break().
// `input_ended`, when given, is set to true when the end of input came
// while the line was still empty (nothing to answer with), else to false.
[[nodiscard]] std::size_t read_line(char* buffer, std::size_t capacity, bool echo, bool* input_ended = nullptr);

}  // namespace vek
