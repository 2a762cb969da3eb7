// The typing dialogue through which the random pool asks for keystrokes:
// the request, the countdown, the keys read one by one, the echo of each
// and the closing wait. It knows nothing of the pool: the pool's gathering
// loop decides how many bits are still missing and credits each key.
// Everything goes to standard error; keys come from the terminal.
#pragma once

namespace vek {

// typing_next_key: the terminal stopped delivering keys.
inline constexpr int TYPING_KEYS_ENDED = -1;

// Asks the user to type: "We need to generate <missing> random bits. ..."
void typing_begin(unsigned missing);

// Shows the countdown `remaining`, throws away keys typed ahead, and waits
// for one key. Returns its code (0..255), 256 plus the second key of a
// two-key sequence (a first key of 0; 256 when the second never came), or
// TYPING_KEYS_ENDED. Ctrl-C, as either key, ends the run as a user break.
[[nodiscard]] int typing_next_key(unsigned remaining);

// Echoes the key just read: '.' when it added to the pool's account, '?'
// when it did not (a key repeated too often).
void typing_mark(bool credited);

// Closes the dialogue: the countdown at 0, the beep and "Enough, thank
// you.", then waits until no key has come for a whole second (or the
// terminal has hung up), throwing away what was typed meanwhile.
void typing_end();

}  // namespace vek
