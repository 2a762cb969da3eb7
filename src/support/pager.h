// Showing text on the screen: help files, messages shown with -m or marked
// for the recipient's eyes only, long listings.
//
// The PAGER setting picks how: "cat" copies the file to standard output,
// another program name runs that program on the file, and empty or "vek"
// selects the built-in pager. An empty PAGER takes the PAGER environment
// variable at the first display.
#pragma once

namespace vek {

// show_file result when the file cannot be opened or is not text.
inline constexpr int SHOW_FAILED = -1;

// Default screen size of the built-in pager; the LINES and COLUMNS
// environment variables, else the terminal's own size, replace it.
inline constexpr int DEFAULT_SCREEN_LINES = 25;
inline constexpr int DEFAULT_SCREEN_COLUMNS = 80;

// Shows the file `name`. SHOW_FAILED silently when it cannot be opened, and
// after "File '%s' is not a text file" when it begins like a compressed
// archive. With an external pager (and `internal_only` false), its exit
// status; else 0. `internal_only` forces the built-in pager, which pages at a
// terminal and, when standard output is not one, writes the text through
// unchanged.
[[nodiscard]] int show_file(const char* name, bool internal_only);

// From now on message_stream writes into a temporary file (ending paged
// output that is already active first), and "Just a moment..." goes to the
// stream it replaced. Returns 0, or SHOW_FAILED when the temporary file
// cannot be made (message_stream is then unchanged).
[[nodiscard]] int begin_paged_output();

// Restores message_stream and shows what was caught through show_file, then
// removes the temporary file. Returns 0; nothing happens when paged output
// is not active.
int end_paged_output();

}  // namespace vek
