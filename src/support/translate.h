// Message lookup for every text shown to the user.
//
// The translations live in "language.txt" in the program's directory: blocks
// of a quoted English text followed by lines "<language>: <quoted text>",
// each block ended by an empty line. "language.idx" beside it caches, for one
// language, where each translation starts; it is rebuilt when the size of
// language.txt or the language no longer matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vek {

// Capacity of the translation buffer: translations of up to 2047 bytes.
inline constexpr std::size_t TRANSLATION_CAPACITY = 2048;

// Returns the text to show for the English message `english`: its
// translation into the LANGUAGE setting when the catalogue has one, else
// `english` itself. A returned translation stays valid only until the next
// call; a caller that needs two at once copies the first. The format_arg
// attribute lets the compiler check printf arguments against `english`.
// A translation whose printf conversions (kinds and order) differ from those
// of `english`, or that does not fit the buffer, is not used: `english` is
// returned, and the first time a warning naming its line goes to standard
// error. Never fails.
[[nodiscard]] __attribute__((format_arg(1))) const char* translate(const char* english);

// Closes the catalogue and forgets the index, so that the next translate
// opens it again (after LANGUAGE or the program's directory changed).
void translate_reset();

// The key of a message: CRC-24 over its `length` bytes (polynomial 0x1864CFB,
// initial value 0, most significant bit first, no final inversion).
[[nodiscard]] std::uint32_t message_key(const char* text, std::size_t length);

// True when the printf conversions of `a` and `b` read the same arguments:
// the same conversions, length modifiers, '*' widths and argument positions,
// in the same order ("%%" and flags, widths and precisions aside).
[[nodiscard]] bool same_conversions(const char* a, const char* b);

// Prints to `stream` the message `format` (already translated; one %s, for
// which `name` stands) with the system's reason for `error` (an errno value)
// added at its end: before its last line end, after ": ". A 0 error adds
// nothing.
void print_with_reason(std::FILE* stream, const char* format, const char* name, int error);

}  // namespace vek
