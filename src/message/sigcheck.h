// Checking the signature at the start of a file against the data that
// follows it (a literal packet, or any other packets) or, for a detached
// signature, against a separate file.
#pragma once

#include <cstddef>

namespace vek {

// Results of check_signaturefile besides -1.
inline constexpr int SIGCHECK_PLAINTEXT = 0;  // the output holds plaintext (or, detached, nothing)
inline constexpr int SIGCHECK_NESTED = 1;     // the output holds further packets

// The marker check_signaturefile leaves in its name buffer for a detached
// signature: there is no output file.
inline constexpr const char* DETACHED_MARKER = "/dev/null";

// Set when a signature was checked against its key and found bad (digest
// mismatch, a corrupted or foreign RSA block). A signature whose key is not
// on the keyring is not counted. The decode run ends with status 1 then.
extern bool bad_signature_seen;

// Checks the message signature at the start of `infile` and writes the
// signed data to `outfile` (created or truncated): a literal packet's data
// (mode 't' converted to the local character set with CR removed), or,
// when other packets follow the signature, all the rest of the file. With
// nothing after the signature the signed text is looked for in
// `text_name` (may be null: the file the user named after the signature
// file), then in `outfile` without its extension, then (unless in
// BATCHMODE) in a file the user names; no output is written and `name_out`
// becomes DETACHED_MARKER. Otherwise `name_out` (`name_capacity` bytes)
// receives the literal packet's recorded name, or is left empty. Prints the
// verdict ("Good signature from user ..." or the bad-signature warning),
// the signing time and trust warnings; a good one sets
// settings.good_signature_seen. A detached class-1 signature over a text
// file that does not match is tried again over its canonical form. With
// `save_signature_separately` the signature packet is also written to
// `outfile` with the extension ".sig". A signature whose key is missing,
// or whose RSA block is corrupted or not MD5, is reported and the data
// still written. Returns SIGCHECK_PLAINTEXT, SIGCHECK_NESTED, or -1 for a
// malformed packet, an illegal literal mode, a key outside its validity or
// for encryption only, a file error, or (silently) a first clear-signed
// attempt that asks for another (charset_retry).
[[nodiscard]] int check_signaturefile(const char* infile, const char* outfile, bool save_signature_separately,
                                      const char* text_name, char* name_out, std::size_t name_capacity);

}  // namespace vek
