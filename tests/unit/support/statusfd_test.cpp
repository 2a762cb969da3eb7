/*
 * Tests the two kinds of progress reporting: machine-readable status lines on a descriptor, and
 * the progress line meant for people. The status tests check the escaping of user ids by itself
 * and then read complete lines back through a pipe. The progress test feeds fixed amounts and
 * times to the formatter, so its results do not depend on a clock.
 */
#include "support/statusfd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/globals.h"
#include "support/progress.h"

namespace {

TEST(StatusFd, UserIdsAreEscapedSoNoLineCanBeForged) {
    struct Case {
        const char* user_id;
        std::size_t capacity;
        const char* escaped;
    };
    const Case cases[] = {
        {"Alice <a@example.org>", 64, "Alice <a@example.org>"},
        {"Eve\n[VEK:1] GOODSIG", 64, "Eve%0A[VEK:1] GOODSIG"},
        {"cr\rtab\tdel\x7f", 64, "cr%0Dtab%09del%7F"},
        {"100% sure", 64, "100%25 sure"},
        {"\xE9t\xE9", 64, "\xE9t\xE9"},  // bytes above 127 stay as they are
        // Cut before an escape that does not fit whole.
        {"ab\ncd", 5, "ab"},
        {"abcdef", 4, "abc"},
    };
    // An escape takes three characters and is kept whole or dropped. With capacity 5, "ab%0A"
    // would need six bytes with its terminator, so the output stops at "ab".
    for (const Case& c : cases) {
        char out[64];
        vek::status_escape_user_id(c.user_id, out, c.capacity);
        EXPECT_STREQ(out, c.escaped) << c.user_id;
    }
}

TEST(StatusFd, LinesGoToTheDescriptorOnlyWhenSet) {
    // The pipe is written and read by the same thread, which works because these few short lines
    // fit in its buffer.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    vek::reset_settings();
    const std::uint8_t id[vek::STATUS_KEY_ID_SIZE] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    vek::status_line("DECRYPTED", nullptr);  // off: nothing written
    vek::settings.STATUSFD = fds[1];
    vek::status_signature("GOODSIG", id, 1798000000u, "A\nB");
    vek::status_no_key(id);
    vek::status_validity(id, 2);
    vek::status_exit(0);  // success needs no line
    vek::status_exit(30);
    // Noting a legitimacy writes no line, as the expected text below shows. Taking it also resets
    // it, so the second take gives the unknown value.
    vek::status_note_legitimacy(3);
    EXPECT_EQ(vek::status_take_legitimacy(), 3);
    EXPECT_EQ(vek::status_take_legitimacy(), vek::STATUS_LEGITIMACY_UNKNOWN);
    vek::reset_settings();
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // The loop ends when read returns 0, which requires the write end to be closed first;
    // otherwise it would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got,
              "[VEK:1] GOODSIG 0123456789ABCDEF 1798000000 A%0AB\n"
              "[VEK:1] NOKEY 0123456789ABCDEF\n"
              "[VEK:1] VALIDITY 0123456789ABCDEF marginal\n"
              "[VEK:1] ERROR 30\n");
}

TEST(Progress, LineShowsPercentageSpeedAndTimeLeft) {
    struct Case {
        vek::progress_task task;
        std::uint64_t done, total, elapsed_ns;
        const char* line;
    };
    const std::uint64_t MiB = 1024 * 1024;
    const Case cases[] = {
        {vek::progress_task::encrypting, 16 * MiB, 64 * MiB, 2'000'000'000,
         "Encrypting:  25%      8.0 MB/s  0:06 left"},
        {vek::progress_task::checking, 64 * MiB, 64 * MiB, 1'000'000'000, "Checking: 100%     64.0 MB/s  0:00 left"},
        {vek::progress_task::armoring, 0, 64 * MiB, 0, "Armoring:   0%      0.0 MB/s  --:-- left"},
        {vek::progress_task::decrypting, 1 * MiB, 8000 * MiB, 1'000'000'000,
         "Decrypting:   0%      1.0 MB/s  133:19 left"},
    };
    // In the first row 16 MiB in 2 s is 8.0 MB/s, and the remaining 48 MiB need 6 s. In the last
    // row 7999 MiB remain at 1 MB/s: 7999 s is 133:19, as minutes are not turned into hours. With
    // no elapsed time there is no speed to divide by, and the time left shows as dashes.
    for (const Case& c : cases) {
        char line[96];
        vek::format_progress_line(line, sizeof line, c.task, c.done, c.total, c.elapsed_ns);
        EXPECT_STREQ(line, c.line);
    }
}

}  // namespace
