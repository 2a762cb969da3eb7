// The armor reader: finds armored blocks in a text file and turns each back
// into a binary packet file. It reads what the writer writes (single blocks,
// blocks split over numbered part files, clear-signed messages) and the
// common mail damage: trailing spaces, CR LF or lone CR line ends, long
// lines, a missing empty line after the headers, and "=" sent as "=3D".
//
// Lines are read up to 79 characters; the rest of a longer line is dropped.
// Trailing spaces are removed unless the 79th character or a dropped one
// was not a space. Header lines are "Label: text" with a label of a letter
// and then letters, digits or hyphens; "Version", "Comment" and "Charset"
// (or a leading part of one, tried in the order Charset, Version, Comment)
// are known, others are warned about once and ignored.
#pragma once

#include <cstddef>

#include "support/globals.h"

namespace vek {

// Results of de_armor_file.
inline constexpr int DEARMOR_OK = 0;
inline constexpr int DEARMOR_FAILED = -1;         // decoding or output error (message printed)
inline constexpr int DEARMOR_NO_INPUT = 10;       // the input cannot be opened
inline constexpr int DEARMOR_NO_BEGIN = 12;       // no BEGIN line, or the input ended too early
inline constexpr int DEARMOR_EOF_IN_HEADER = 13;  // the input ended inside the header lines

// The "Charset:" header of the last clear-signed message decoded, when
// armor_take_charset allowed recording it; empty otherwise.
extern char armor_charset[SETTING_SHORT_CAPACITY];
extern bool armor_take_charset;
// Set by de_armor_file when the block it decoded was clear-signed text.
extern bool armor_clear_signed;

// Decodes the next armored block of `infile` after its first `*curline`
// lines (none skipped when `curline` is null) into `outfile` (created or
// truncated), and stores in `*curline` the number of lines of `infile` read
// so far, so that a following call decodes the next block. Parts of a split
// block are read from the next part files (msg.as1, msg.as2, ...; msg.a09,
// msg.a10; msg.asc, msg.as1). Clear-signed text becomes a literal packet in
// canonical form ('t', no name, time 0) after the signature, converted from
// the armor's "Charset:" when one was recorded. Returns DEARMOR_OK,
// DEARMOR_FAILED (also for fewer than `*curline` lines), DEARMOR_NO_INPUT,
// DEARMOR_NO_BEGIN or DEARMOR_EOF_IN_HEADER, after its message. A partly
// written `outfile` is left to the caller; a temporary file of the clear
// text may stay registered for the exit clean-up.
[[nodiscard]] int de_armor_file(const char* infile, const char* outfile, long* curline);

// True when, after the first `curline` lines of `infile`, the first line
// beginning "-----BEGIN VEK " is the clear-signed BEGIN line, or is followed
// by valid header lines and a line that decodes as radix-64. False also
// when the file cannot be opened. Prints nothing.
[[nodiscard]] bool find_armor(const char* infile, long curline);

// Changes the part-file name `name` (of `capacity` bytes) in place into the
// candidate names of the following part, in turn, and opens the first that
// exists: the number at its end raised by one (msg.as1 -> msg.as2, msg.a09
// -> msg.a10), else a '1' in place of the character before the digits
// (msg.asc -> msg.as1), else a '1' inserted before them when the text from
// the first '.' stays within 3 characters. Returns the open stream, or
// nullptr when there is no next part.
[[nodiscard]] std::FILE* open_next_part(char* name, std::size_t capacity);

}  // namespace vek
