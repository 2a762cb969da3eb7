// The pass phrases given before the run starts: VEKPASS, -z and VEKPASSFD.
#pragma once

namespace vek {

// Takes the pass phrases given in advance, as keys (take_given_passphrase):
// VEKPASS (its value then blanked in place and the variable removed from
// the environment), then each -z option (whose phrase is blanked in argv)
// and the line read from the descriptor VEKPASSFD. The arguments are walked as the option scanner walks
// them, up to a "--": a -z grouped after other letters counts ("-cz
// phrase"), the value of -o or -u never does, even when it begins with
// "-z". A VEKPASSFD line longer than 256 bytes, or a descriptor that cannot
// be read, gives a warning on standard error and no key.
void gather_pass_phrases(int argc, char** argv);

// Takes the value of a -z that the option loop meets where
// gather_pass_phrases did not look (beyond a "--"): takes its key as a -z
// value and blanks it. A value that is all blanks was taken
// already and is left alone.
void take_grouped_pass_phrase(char* phrase);

}  // namespace vek
