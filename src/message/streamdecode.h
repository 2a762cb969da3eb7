// Decoding the common layers of a message in one pass: the decrypted bytes
// feed inflate as they come, and inflate's output feeds the literal unwrap,
// which writes the result file. No full-size temporary file of plaintext is
// written on the way. The stages run side by side, joined by pipes; every
// message a stage has to give is held back and given in the order, and with
// the words, of the staged decoding, and a layer the stream does not handle
// is handed back to the staged decoding in the file it would have used.
#pragma once

#include <cstddef>

namespace vek {

// Outcomes of decode_streamed (negative: the decryption's own code).
inline constexpr int STREAM_DECRYPTED = 1;       // `output` holds the decrypted layer
inline constexpr int STREAM_EXPANDED = 2;        // `inner` holds the next layer
inline constexpr int STREAM_LITERAL = 3;         // `output` holds the literal data
inline constexpr int STREAM_EXPAND_FAILED = 4;   // inflating failed (message given)
inline constexpr int STREAM_LITERAL_FAILED = 5;  // unwrapping failed (message given)

// Whether the run may take the streamed path (not with diagnostics, whose
// stage messages would interleave).
[[nodiscard]] bool can_stream_layers();

// Decrypts `working` (a public-key message when `conventional` is false,
// else a conventionally encrypted one) as decryptfile or idea_decryptfile
// do, streaming what comes out: when the decrypted layer is a compressed
// packet (A3 01) its inflated data is taken on, and when that is a literal
// packet with a plain header its data goes to `output` (created already),
// with its name in `name_out` (empty when none fits) and its mode in
// `mode_out`. Anything else is written whole to `output` (the decrypted
// layer) or `inner` (the layer inside, inflated or a literal packet the
// stream does not take) for the staged decoding. A literal packet straight
// inside the encryption is streamed the same way. Returns a
// negative decryption code (nothing of the later stages is reported), or
// one of the outcomes above.
[[nodiscard]] int decode_streamed(bool conventional, const char* working, const char* output, const char* inner,
                                  char* name_out, std::size_t name_capacity, char* mode_out);

}  // namespace vek
