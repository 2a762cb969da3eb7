// The random pool: unpredictable bits gathered from keystroke timing and
// clocks.
#pragma once

namespace vek {

// Mixes one key code (as a 32-bit value) and the clocks' timing of its
// arrival into the random pool, and returns the number of unpredictable
// bits credited for it (0..8). A key typed a third time in a row is credited
// nothing. Called by read_line for every key.
int noise_for_key(unsigned key_code);

}  // namespace vek
