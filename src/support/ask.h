// The questions every part of the program asks: yes or no, and what to do
// with an output file that exists already.
#pragma once

namespace vek {

// Reads a yes/no answer (up to 6 characters, echoed). The translated words
// for "y" and "n" are fetched at the first call. An answer beginning with the
// "n" word is no, with the "y" word yes, else its first character decides
// ('n' / 'y'); anything else, an empty line included, gives `default_answer`
// ('y' or 'n'). In BATCHMODE nothing is read: the default is the answer.
[[nodiscard]] bool ask_yes_no(char default_answer);

// Flags of confirm_overwrite.
inline constexpr unsigned OVERWRITE_ASK_ONCE = 0x01;         // return after one question
inline constexpr unsigned OVERWRITE_DELETE_EXISTING = 0x02;  // delete the file once replacing it is agreed

// While a file called `name` exists: in BATCHMODE without FORCE, reports it
// and returns nullptr; with FORCE, deletes it under OVERWRITE_DELETE_EXISTING
// and returns `name`; otherwise asks "Overwrite (y/N)?" and, on no, reads a
// new name ("Enter new file name:"; an empty one returns nullptr). With
// OVERWRITE_ASK_ONCE the name is returned after one question. A name that
// leads to a character device is returned at once, untouched (it is written
// in place); one that is neither that nor a regular file (a directory, a
// FIFO, a block device) is reported and gives nullptr, even under FORCE.
// Returns `name` or the typed name (valid until the next call).
[[nodiscard]] const char* confirm_overwrite(const char* name, unsigned flags);

// Whether putting a file in place under a name asks about a file that has
// the name already, or the caller has settled that with confirm_overwrite
// (then an existing file is replaced without a question).
enum class existing_output { ask, settled };

// Offers to give `name` the extension `extension` (".zip", ".vek", ...).
// Returns the proposed name (valid until the next call) when the user
// accepts, nullptr in BATCHMODE, when `name` ends with the extension
// already, when the proposed name exists, or when the user declines.
[[nodiscard]] const char* offer_extension_rename(const char* name, const char* extension);

}  // namespace vek
