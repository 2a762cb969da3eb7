// Listing a whole keyring in spans, side by side.
//
// What a listing of the keys of a keyring shows from a public key
// certificate on depends on the bytes from there on alone: each key starts
// its lines afresh. A keyring of some megabytes is cut into spans at
// certificates, helper threads list the spans into memory, and the lines
// go out in file order. Where a span starts is only guessed, from the
// bytes there; its lines are taken only when the walk of the span before
// it ended exactly there, before a public key certificate, so that a guess
// that misleads (a user ID made to look like a certificate, say) costs
// time and changes no line. A helper that meets anything out of the
// ordinary, or anything that would show a message, gives its span back,
// and the caller's thread lists it as a walk of the whole keyring would,
// messages and all.
#pragma once

#include <cstdio>

#include "packet/keys.h"
#include "packet/ringreader.h"

namespace vek {

// How the listing of a span ended.
struct span_end {
    enum kind {
        landed,      // before the first public key certificate at `until` or after, at `at`
        ended,       // the listing is over (the end of the keyring, or what stopped it): `status`
        given_back,  // a helper left the span to the caller's thread
    };
    kind how = ended;
    long at = 0;
    int status = 0;
    long tally = 0;  // what the listing counted in the span (keys listed, say)
};

// True where the listing of a span that ends at `until` stops: at a public
// key certificate at that offset or after. A listing asks before each
// packet.
[[nodiscard]] inline bool span_ends_here(keyring_reader& ring, long until) {
    return ring.tell() >= until && ring.peek() == CTB_PUBLIC_KEY_BYTE;
}

// A listing that list_in_spans walks span by span.
class span_listing {
  public:
    // Lists from where `ring` stands (the start of the keyring, or a public
    // key certificate) with the state of a listing at its start, up to where
    // span_ends_here (landed), or to where the listing is over (ended).
    // Lines go to `out`, each written whole before it returns. With `helper`
    // it runs on a helper thread: it shows nothing but its lines, changes
    // nothing shared, and gives the span back wherever the caller's thread
    // might show or do more.
    virtual span_end list(keyring_reader& ring, long until, std::FILE* out, bool helper) = 0;

  protected:
    ~span_listing() = default;
};

// True when list_in_spans lists the keyring `ring` reads in spans (when
// asked to): it is long enough (8 MB), and the machine has more than one
// processor.
[[nodiscard]] bool worth_spans(const keyring_reader& ring);

// Lists the keyring `ring` reads, standing at its start, whole through
// `listing` to `out`: in spans on helper threads when `side_by_side` and
// worth_spans, in one walk otherwise. Returns the status of the end, and
// adds the tallies of the spans listed to `*tally`.
int list_in_spans(keyring_reader& ring, std::FILE* out, span_listing& listing, bool side_by_side, long* tally);

// For the tests: spans of `span_bytes` bytes, side by side from keyrings of
// sixteen spans on, on `helpers` threads (0: the machine's count, at most 8
// and one for every four spans, and not on a machine of one processor).
// (0, 0) sets both back. The counts below start again from none.
void set_span_limits(unsigned helpers, long span_bytes);

// For the tests: the spans of the last listing in spans, and how many of
// them went out as a helper listed them.
struct span_counts {
    long spans = 0;
    long taken = 0;
};
[[nodiscard]] span_counts last_span_counts();

}  // namespace vek
