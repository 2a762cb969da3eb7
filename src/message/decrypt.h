// Public-key decryption: the leading CTB_RSA_SESSKEY packets of a message
// (see encrypt.h), the first of them whose key the user holds in the secret
// keyring opened to recover the session key, and the CTB_CKE packet after
// them decrypted with it.
#pragma once

namespace vek {

// Results of decryptfile besides the negative codes it passes on from the
// RSA step (RSA_FAILED, RSA_BAD_LAYOUT) and the data transform
// (CKE_BAD_KEY, CKE_DAMAGED).
inline constexpr int PK_DECRYPTED = 1;  // the output holds the next layer
inline constexpr int PK_FAILED = -1;

// Decrypts the message `infile` into `outfile`. Each session key packet is
// read at the full working precision; the secret key of the first one whose
// key ID the secret keyring (SECRING) holds is unlocked (asking for its pass
// phrase as secret_key_unlock does) unless its user ID says it is out of its
// validity; its precision is restored before the session key is used. When
// no key is held, or with diagnostics, the recipients are listed (in reverse
// order of their packets) by the first user ID the public keyring gives
// their key ID, else by key ID. The recovered block must name IDEA and carry
// the right checksum. Returns PK_DECRYPTED; PK_FAILED (not a cipher file,
// unsupported version or algorithm, no secret key, bad block, files, bad
// CTB_CKE header, write error); or the RSA or transform code. Every key part
// and block is wiped; the output is removed when the data failed to decrypt.
[[nodiscard]] int decryptfile(const char* infile, const char* outfile);

}  // namespace vek
