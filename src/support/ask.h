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

// While a file called `name` exists: in BATCHMODE without FORCE, reports it
// and returns nullptr; with FORCE, deletes it when `delete_existing` and
// returns `name`; otherwise asks "Overwrite (y/N)?" and, on no, reads a new
// name ("Enter new file name:"; an empty one returns nullptr). With
// `ask_once` the name is returned after one question. A name that leads to
// a character device is returned at once, untouched (it is written in
// place); one that is neither that nor a regular file (a directory, a FIFO,
// a block device) is reported and gives nullptr, even under FORCE. Returns
// `name` or the typed name (valid until the next call).
[[nodiscard]] const char* confirm_overwrite(const char* name, bool ask_once, bool delete_existing);

// Offers to give `name` the extension `extension` (".zip", ".vek", ...).
// Returns the proposed name (valid until the next call) when the user
// accepts, nullptr in BATCHMODE, when `name` ends with the extension
// already, when the proposed name exists, or when the user declines.
[[nodiscard]] const char* offer_extension_rename(const char* name, const char* extension);

}  // namespace vek
