// The progress line of long data passes: percentage, speed and time left,
// redrawn in place on standard error and cleared at the end.
//
// It is drawn only for more than PROGRESS_MIN_BYTES, when standard error is
// a terminal and VERBOSE is not 0: never into a pipe or a log file, and
// never into the data of filter mode, which goes to standard output. Only
// the outermost meter of nested passes draws.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vek {

inline constexpr std::uint64_t PROGRESS_MIN_BYTES = 4u * 1024 * 1024;
// At most ten redraws a second.
inline constexpr std::uint64_t PROGRESS_REDRAW_NS = 100'000'000;

// What a pass is doing; the words of the line.
// `none` draws nothing.
enum class progress_task { none, encrypting, decrypting, signing, checking, armoring, compressing };

// A meter over one pass, cleared when it goes out of scope.
struct progress_meter {
    // A pass over `total` bytes.
    progress_meter(progress_task task, std::uint64_t total);
    // A pass over what is left of `in`, from its current position to its
    // end (nothing drawn when that cannot be told, or `in` is null).
    progress_meter(progress_task task, std::FILE* in);
    ~progress_meter();
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;

    // Counts `bytes` more done; draws the line at the first step, then
    // redraws it when the last drawing is PROGRESS_REDRAW_NS old.
    void advance(std::uint64_t bytes);

    progress_task task;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t started_ns = 0;
    std::uint64_t drawn_ns = 0;
    bool drawing = false;          // this meter shows a line
    bool shown = false;            // a line is on the screen now
    std::size_t shown_length = 0;  // its length, for the blanks that clear it
};

// For tests: the line shown for `task` after `done` of `total` bytes in
// `elapsed_ns`, written into `out` (without the leading carriage return).
void format_progress_line(char* out, std::size_t capacity, progress_task task, std::uint64_t done, std::uint64_t total,
                          std::uint64_t elapsed_ns);

}  // namespace vek
