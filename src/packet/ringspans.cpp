#include "packet/ringspans.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "packet/framing.h"
#include "platform/process.h"
#include "support/byteorder.h"

namespace vek {

namespace {

// Spans of half a megabyte, side by side from keyrings of 8 MB on: below
// that, starting the helpers costs about what they save.
constexpr long SPAN_BYTES = 512 * 1024;
constexpr long LEAST_SPANS = 16;
constexpr unsigned MOST_HELPERS = 8;
// A helper for every this many spans, at least two: the helpers of a short
// listing would wait more than they list.
constexpr std::size_t SPANS_PER_HELPER = 4;
// Spans listed ahead of the one being written, per helper: what the
// listing holds in memory stays some megabytes whatever the keyring's size.
constexpr std::size_t AHEAD_PER_HELPER = 2;
constexpr long NO_END = std::numeric_limits<long>::max();

unsigned helper_limit = 0;
long span_bytes = SPAN_BYTES;
span_counts last_counts;

unsigned helpers_wanted() { return helper_limit != 0 ? helper_limit : helper_thread_count(MOST_HELPERS); }

// Bytes looked through at a time for a certificate, and what one needs
// beyond them to be judged whole (with the type byte after it).
constexpr std::size_t SCAN = 16 * 1024;
constexpr std::size_t WHOLE_CERTIFICATE = 3 + static_cast<std::size_t>(MAX_KEYRING_PACKET) + 1;

// True when the `n` bytes at `b` begin as a public key certificate of a
// keyring does: its type byte with a length of two bytes, version 2 or 3,
// the RSA algorithm, two integers that fill the body exactly, and after
// the body the type byte of a packet that follows a certificate.
bool looks_like_certificate(const std::uint8_t* b, std::size_t n) {
    if (n < 11 || b[0] != CTB_PUBLIC_KEY_BYTE) return false;
    const std::size_t end = 3 + get_be16(b + 1);
    if (end >= WHOLE_CERTIFICATE || (b[3] != 2 && b[3] != 3) || b[10] != 1) return false;
    std::size_t at = 11;
    for (int i = 0; i < 2; ++i) {
        if (at + 2 > end || at + 2 > n) return false;
        const unsigned bits = get_be16(b + at);
        if (bits == 0) return false;
        at += 2 + (bits + 7) / 8;
    }
    if (at != end || end >= n) return false;
    const int next = b[end];
    return next == CTB_TRUST_BYTE || next == CTB_USER_ID_BYTE || is_signature_ctb(next);
}

// The offset of the first likely certificate from `from` on and before
// `to`, or -1.
long likely_certificate(keyring_reader& ring, long from, long to, std::vector<std::uint8_t>& buffer) {
    buffer.resize(SCAN + WHOLE_CERTIFICATE);
    for (long at = from; at < to; at += static_cast<long>(SCAN)) {
        if (ring.seek(at) != 0) return -1;
        const std::size_t got = ring.read(buffer.data(), buffer.size());
        std::size_t limit = got < SCAN ? got : SCAN;
        if (static_cast<long>(limit) > to - at) limit = static_cast<std::size_t>(to - at);
        const std::uint8_t* b = buffer.data();
        for (std::size_t i = 0; i < limit; ++i) {
            const void* hit = std::memchr(b + i, CTB_PUBLIC_KEY_BYTE, limit - i);
            if (hit == nullptr) break;
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b);
            if (looks_like_certificate(b + i, got - i)) return at + static_cast<long>(i);
        }
        if (got < buffer.size()) return -1;  // the end of the file is in sight
    }
    return -1;
}

// Where the spans start: at the start of the keyring, then at the first
// likely certificate of each stretch of span_bytes.
std::vector<long> span_starts(keyring_reader& ring, long size) {
    std::vector<long> starts{0};
    std::vector<std::uint8_t> buffer;
    for (long stretch = span_bytes; stretch < size; stretch += span_bytes) {
        const long found = likely_certificate(ring, stretch, stretch + span_bytes, buffer);
        if (found > starts.back()) starts.push_back(found);
    }
    return starts;
}

struct span_work {
    long from = 0;
    long until = NO_END;
    span_end end{span_end::given_back};
    bool done = false;
};

// Where a helper's lines wait to be written. Span c is listed into slot
// c % slots (no helper takes a span more than that many ahead of the one
// being written), and the slots keep their memory from span to span: a
// listing of many spans maps and unmaps nothing while the helpers run.
struct span_slot {
    std::vector<char> text;
};

ssize_t append_to_slot(void* cookie, const char* data, std::size_t n) {
    std::vector<char>& text = static_cast<span_slot*>(cookie)->text;
    text.insert(text.end(), data, data + n);
    return static_cast<ssize_t>(n);
}

// A helper's listing of the span `w` into `slot`.
void list_span(span_listing& listing, keyring_reader& reader, span_work& w, span_slot& slot) {
    slot.text.clear();
    const cookie_io_functions_t io{nullptr, append_to_slot, nullptr, nullptr};
    std::FILE* stream = fopencookie(&slot, "w", io);
    if (stream == nullptr) return;
    span_end end{span_end::given_back};
    if (reader.seek(w.from) == 0) end = listing.list(reader, w.until, stream, true);
    if (std::ferror(stream) != 0 || reader.failed()) end.how = span_end::given_back;
    if (std::fclose(stream) != 0) end.how = span_end::given_back;
    w.end = end;
}

}  // namespace

span_counts last_span_counts() { return last_counts; }

void set_span_limits(unsigned helpers, long bytes) {
    last_counts = span_counts{};
    helper_limit = helpers;
    span_bytes = bytes > 0 ? bytes : SPAN_BYTES;
}

bool worth_spans(const keyring_reader& ring) {
    return (helper_limit != 0 || helpers_wanted() > 1) && ring.size() >= LEAST_SPANS * span_bytes;
}

int list_in_spans(keyring_reader& ring, std::FILE* out, span_listing& listing, bool side_by_side, long* tally) {
    last_counts = span_counts{};
    const auto whole = [&] {
        const span_end end = listing.list(ring, NO_END, out, false);
        *tally += end.tally;
        return end.status;
    };
    if (!side_by_side || !worth_spans(ring) || ring.tell() != 0) return whole();
    const std::vector<long> starts = span_starts(ring, ring.size());
    if (ring.seek(0) != 0 || starts.size() < 2) return whole();
    unsigned helpers = helpers_wanted();
    if (helper_limit == 0) {
        const std::size_t useful = std::max<std::size_t>(2, starts.size() / SPANS_PER_HELPER);
        if (useful < helpers) helpers = static_cast<unsigned>(useful);
    }

    std::vector<span_work> spans(starts.size());
    last_counts = span_counts{static_cast<long>(spans.size()), 0};
    for (std::size_t c = 0; c < spans.size(); ++c) {
        spans[c].from = starts[c];
        if (c + 1 < spans.size()) spans[c].until = starts[c + 1];
    }
    const std::size_t ahead = static_cast<std::size_t>(helpers) * AHEAD_PER_HELPER;
    // Room for a span's lines, had before the helpers start: memory that a
    // slot got while helpers run would be mapped (and given back) under them.
    std::vector<span_slot> slots(ahead);
    for (span_slot& slot : slots) slot.text.reserve(2 * static_cast<std::size_t>(span_bytes));
    std::mutex m;
    std::condition_variable span_done;   // this thread waits for a span
    std::condition_variable span_taken;  // helpers wait for room ahead
    std::size_t next = 0;                // the first span no helper has taken
    std::size_t written = 0;             // spans this thread is done with
    bool stop = false;
    const auto helper = [&] {
        const withheld_format_reports quiet;
        keyring_reader reader;
        const bool opened = reader.open_like(ring);
        for (;;) {
            std::size_t c = 0;
            {
                std::unique_lock<std::mutex> lock(m);
                span_taken.wait(lock, [&] { return stop || next >= spans.size() || next < written + ahead; });
                if (stop || next >= spans.size()) return;
                c = next++;
            }
            if (opened) list_span(listing, reader, spans[c], slots[c % ahead]);
            {
                const std::lock_guard<std::mutex> lock(m);
                spans[c].done = true;
            }
            span_done.notify_one();
        }
    };
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(helper);
    } catch (const std::system_error&) {
        // As many helpers as could be had; with none, this thread lists all.
    }

    // Where the walk of the whole keyring stands: at its start, or before a
    // public key certificate.
    long at = 0;
    int status = 0;
    for (std::size_t c = 0; c < spans.size(); ++c) {
        span_work& w = spans[c];
        if (!threads.empty()) {
            std::unique_lock<std::mutex> lock(m);
            span_done.wait(lock, [&] { return w.done; });
        }
        span_end end{span_end::landed, at};
        if (w.from == at && w.end.how != span_end::given_back) {
            const std::vector<char>& text = slots[c % ahead].text;
            if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), out);
            end = w.end;
            ++last_counts.taken;
        } else if (at < w.until) {
            // Given back, or a start the walk did not stop at: this thread
            // lists on from where the walk stands.
            if (ring.seek(at) == 0) end = listing.list(ring, w.until, out, false);
        }
        *tally += end.tally;
        if (end.how != span_end::landed) {
            status = end.status;
            break;
        }
        at = end.at;
        {
            const std::lock_guard<std::mutex> lock(m);
            written = c + 1;
        }
        // Room for one more span ahead: one helper takes it.
        span_taken.notify_one();
    }
    {
        const std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    span_taken.notify_all();
    for (std::thread& t : threads) t.join();
    return status;
}

}  // namespace vek
