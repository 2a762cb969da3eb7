// Character conversion between the local character set (files, console) and
// the external one (text inside messages). Only bytes 128..255 ever change.
#pragma once

namespace vek {

// The two conversion tables, each 128 entries indexed by (byte - 128), or
// nullptr when no conversion applies in that direction.
extern const unsigned char* to_local_table;
extern const unsigned char* to_external_table;

// Chooses the tables from settings.CHARSET: an empty CHARSET becomes
// "alt_codes" when LANGUAGE is "ru", else "cp850"; the name is turned to
// lower case in place. An unknown name prints "Unsupported character set"
// on standard error and CHARSET becomes "noconv". Run at start-up, after
// each CHARSET setting, and around clear-signed text with a "Charset:".
void charset_setup();

// Maps a local byte to the external set: through to_external_table when
// there is one and the byte is 128 or more, else unchanged.
[[nodiscard]] unsigned char to_external(unsigned char c);

// Maps an external byte to the local set, the same way with to_local_table.
[[nodiscard]] unsigned char to_local(unsigned char c);

}  // namespace vek
