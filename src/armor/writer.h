// The armor writer: a binary file of packets as 7-bit text between BEGIN and
// END lines, with a 24-bit checksum, optionally split into numbered part
// files, and the clear-signed form in which the signed text stays readable
// above an armored signature.
//
// One part, each line ended by "\n":
//   [key listing]                       key blocks, when asked for
//   -----BEGIN VEK <label>-----         or ...MESSAGE, PART kk/nn-----
//   Version: <release>                  first part only
//   Charset: <CHARSET>                  clear-signed only
//   Comment: <COMMENT>                  when COMMENT is not empty
//   <empty line>
//   radix-64 lines of 48 bytes (64 characters), the last one shorter
//   =<four characters of the CRC-24 of this part's bytes>
//   -----END VEK <label>-----           or ...MESSAGE, PART kk/nn-----
//   <empty line>                        after every part but the last
// Labels: MESSAGE; SIGNATURE after clear-signed text; PUBLIC KEY BLOCK and
// SECRET KEY BLOCK when one part holds a public or secret key certificate
// first.
#pragma once

#include <cstddef>

namespace vek {

// Results of armor_file.
inline constexpr int ARMOR_OK = 0;
inline constexpr int ARMOR_CANNOT_OPEN = 1;    // input, output or clear text not opened at the start
inline constexpr int ARMOR_WRITE_FAILED = -1;  // write error, or a later part file not created

inline constexpr int ARMOR_MAX_PARTS = 99;

// Writes the armor of the binary file `infile` to `outfile`, or to standard
// output when `outfile` is null (then always one part). `outfile` is a
// buffer of `outfile_capacity` bytes: when the output is split into parts
// of ARMORLINES lines each (0: never split) it is rewritten with the name
// of the first part (the name with ".asc" for its extension, its last
// characters replaced by the part number: msg.as1.., or msg.a01.. from ten
// parts on). More than 99 parts raise ARMORLINES for the rest of the run,
// with a message. An existing first part goes through the overwrite
// dialogue; a refusal ends the run with the usage hint. With `clearname`,
// the text file `clearname` is written first, dash-escaped, and `infile`
// holds its detached signature; the result is made in a temporary file
// that then replaces `outfile` (which may be `clearname` itself). With
// `show_keys`, a key block gets a listing of its keys above the armor.
// `filename` is the user's name of the input, for the verbose trace.
// Prints "Transport armor file(s)" or "Clear signature file" with the
// names. Returns ARMOR_OK, ARMOR_CANNOT_OPEN (nothing printed) or
// ARMOR_WRITE_FAILED (after the write-error message, if any; parts
// written before stay on disk).
[[nodiscard]] int armor_file(const char* infile, char* outfile, std::size_t outfile_capacity, const char* filename,
                             const char* clearname, bool show_keys);

// Writes into `name` (`capacity` bytes) the file name of part `part` of
// `parts` for the output `base`: its extension replaced by ".asc", then its
// last d characters by the part number in d digits, d being the number of
// digits of `parts` (with one part, the ".asc" name itself). Returns 0, or
// -1 when the name does not fit.
[[nodiscard]] int armor_part_name(char* name, std::size_t capacity, const char* base, int part, int parts);

}  // namespace vek
