/*
 * Decides once, when a meter is built, whether it may draw: the nesting count, the task, the size
 * and the settings all have a say. Each advance then adds up bytes and, if the last drawing is old
 * enough, formats a new line over it on standard error. The destructor gives the nesting level
 * back and blanks what was drawn. The nesting count is a plain global without locking, so meters
 * must not start or end on two threads at once.
 */
#include "support/progress.h"

#include <cstring>
#include <sys/types.h>

#include "platform/clock.h"
#include "platform/terminal.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

namespace {

// Meters that draw nothing count too, so a long pass nested in a silent one stays silent.
int meters_open = 0;  // nesting depth of live meters

// Wide enough for the longest line.
constexpr std::size_t LINE_CAPACITY = 96;

const char* task_word(progress_task task) {
    switch (task) {
        case progress_task::encrypting:
            return translate("Encrypting");
        case progress_task::decrypting:
            return translate("Decrypting");
        case progress_task::signing:
            return translate("Signing");
        case progress_task::checking:
            return translate("Checking");
        case progress_task::armoring:
            return translate("Armoring");
        case progress_task::compressing:
            return translate("Compressing");
        case progress_task::none:
            break;
    }
    return "";
}

bool progress_wanted(std::uint64_t total) {
    return total > PROGRESS_MIN_BYTES && settings.VERBOSE != 0 && !settings.quiet && is_terminal(fileno(stderr));
}

// Measures by seeking to the end and back to where the stream stood. A stream that cannot seek,
// such as a pipe, gives 0, which is below the drawing threshold.
std::uint64_t bytes_left_in(std::FILE* in) {
    if (in == nullptr) return 0;
    const off_t here = ftello(in);
    if (here < 0 || fseeko(in, 0, SEEK_END) != 0) return 0;
    const off_t end = ftello(in);
    if (fseeko(in, here, SEEK_SET) != 0 || end < here) return 0;
    return static_cast<std::uint64_t>(end - here);
}

}  // namespace

void format_progress_line(char* out, std::size_t capacity, progress_task task, std::uint64_t done, std::uint64_t total,
                          std::uint64_t elapsed_ns) {
    // A pass that runs beyond its announced total would otherwise make total - done wrap round to
    // a huge unsigned number.
    if (done > total) done = total;
    const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(done * 100 / total);
    const double seconds = static_cast<double>(elapsed_ns) / 1e9;
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;  // bytes a second
    char left[16] = "--:--";
    if (rate > 0) {
        // With 100 MB in all and 25 MB done in 5 seconds, the 75 MB left at 5 MB/s show as 0:15.
        const auto remaining = static_cast<unsigned long>(static_cast<double>(total - done) / rate + 0.5);
        // From 100 hours upward the dashes stay, which also keeps the text within its buffer.
        if (remaining < 100 * 3600) std::snprintf(left, sizeof left, "%lu:%02lu", remaining / 60, remaining % 60);
    }
    std::snprintf(out, capacity, translate("%s: %3u%%  %7.1f MB/s  %s left"), task_word(task), percent,
                  rate / (1024.0 * 1024.0), left);
}

progress_meter::progress_meter(progress_task t, std::uint64_t bytes) : task(t), total(bytes) {
    ++meters_open;
    drawing = meters_open == 1 && task != progress_task::none && progress_wanted(total);
    if (drawing) started_ns = monotonic_ns();
}

progress_meter::progress_meter(progress_task t, std::FILE* in) : progress_meter(t, bytes_left_in(in)) {}

progress_meter::~progress_meter() {
    --meters_open;
    if (!shown) return;
    char blank[LINE_CAPACITY + 3];
    const std::size_t length = shown_length < LINE_CAPACITY ? shown_length : LINE_CAPACITY;
    blank[0] = '\r';
    std::memset(blank + 1, ' ', length);
    blank[length + 1] = '\r';
    blank[length + 2] = '\0';
    std::fputs(blank, stderr);
    std::fflush(stderr);
}

void progress_meter::advance(std::uint64_t bytes) {
    done += bytes;
    if (!drawing) return;
    // The first step is drawn at once, so that even a quick pass shows
    // what it did; after that at most ten redraws a second.
    const std::uint64_t now = monotonic_ns();
    if (shown && now - drawn_ns < PROGRESS_REDRAW_NS) return;
    drawn_ns = now;
    char line[LINE_CAPACITY];
    format_progress_line(line, sizeof line, task, done, total, now - started_ns);
    std::fprintf(stderr, "\r%s", line);
    std::fflush(stderr);
    shown = true;
    const std::size_t length = std::strlen(line);
    // The longest length is kept rather than the latest, so that the destructor's blanks reach as
    // far as any line did.
    if (length > shown_length) shown_length = length;
}

}  // namespace vek
