/*
 * Builds machine-readable verdict lines and sends them to the descriptor in the STATUSFD setting.
 * The specific reporters format their fields and pass them to one line writer, which adds the
 * prefix and the line end and writes the result out. All of them do nothing while the setting is
 * negative, and the start-up check makes it negative when the descriptor cannot be written.
 * Separately, a single remembered legitimacy passes from whoever notes it to whoever takes it
 * next.
 */
#include "support/statusfd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/fileops.h"
#include "support/globals.h"

namespace vek {

namespace {

constexpr const char STATUS_PREFIX[] = "[VEK:1] ";
// A user ID of 255 bytes, every one escaped, and the fields before it.
constexpr std::size_t STATUS_LINE_CAPACITY = 1024;

// Negative while nothing is noted.
int noted_legitimacy = -1;

void hex_key_id(const std::uint8_t key_id[STATUS_KEY_ID_SIZE], char out[2 * STATUS_KEY_ID_SIZE + 1]) {
    // Each call writes two digits and a terminator that the next call overwrites, so bytes 0A FF
    // become "0AFF" and only the last terminator remains.
    for (std::size_t i = 0; i < STATUS_KEY_ID_SIZE; ++i) std::snprintf(out + 2 * i, 3, "%02X", key_id[i]);
}

// One write() for the whole line, so that lines of one run never interleave
// with other output to the same descriptor halfway.
void write_all(int fd, const char* text, std::size_t length) {
    // A write may accept only part of the text; the loop goes on from the first byte not yet
    // written.
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        // Errors other than an interrupted call drop the rest silently: a lost verdict line does
        // not stop the run.
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool status_enabled() { return settings.STATUSFD >= 0; }

void status_check_descriptor() {
    if (!status_enabled()) return;
    if (!descriptor_writable(settings.STATUSFD)) {
        std::fprintf(stderr, "STATUSFD: descriptor %d is not open for writing; no status lines.\n", settings.STATUSFD);
        settings.STATUSFD = -1;
    }
}

// Bytes from 0x80 upward pass through unchanged, and '%' is itself escaped so that a reader can
// undo the coding: "a%b" becomes "a%25b".
void status_escape_user_id(const char* user_id, char* out, std::size_t capacity) {
    std::size_t used = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(user_id); *p != '\0'; ++p) {
        const bool escaped = *p < 0x20 || *p == 0x7F || *p == '%';
        const std::size_t need = escaped ? 3 : 1;
        // The test keeps a byte for the terminator. With a capacity of 4 an escape fits at
        // position 0 but not at position 1, where it is left out whole.
        if (used + need >= capacity) break;
        if (escaped) {
            std::snprintf(out + used, 4, "%%%02X", *p);
        } else {
            out[used] = static_cast<char>(*p);
        }
        used += need;
    }
    out[used] = '\0';
}

void status_line(const char* keyword, const char* fields) {
    if (!status_enabled()) return;
    char line[STATUS_LINE_CAPACITY];
    int n = std::snprintf(line, sizeof line - 1, "%s%s%s%s", STATUS_PREFIX, keyword, fields != nullptr ? " " : "",
                          fields != nullptr ? fields : "");
    if (n < 0) return;
    // An overlong line is cut to 1022 characters, which leaves index 1022 for the line end, so
    // even a cut line stays a complete line to the reader.
    std::size_t length = static_cast<std::size_t>(n) < sizeof line - 1 ? static_cast<std::size_t>(n) : sizeof line - 2;
    line[length++] = '\n';
    write_all(settings.STATUSFD, line, length);
}

void status_signature(const char* keyword, const std::uint8_t key_id[STATUS_KEY_ID_SIZE], std::uint32_t created,
                      const char* user_id) {
    if (!status_enabled()) return;
    char id[2 * STATUS_KEY_ID_SIZE + 1];
    hex_key_id(key_id, id);
    // These 960 bytes hold 255 escaped bytes (765 characters). Even when full, they fit into the
    // fields with 16 digits of key ID, up to 10 of time and two spaces.
    char escaped[STATUS_LINE_CAPACITY - 64];
    status_escape_user_id(user_id, escaped, sizeof escaped);
    char fields[STATUS_LINE_CAPACITY - 32];
    std::snprintf(fields, sizeof fields, "%s %u %s", id, static_cast<unsigned>(created), escaped);
    status_line(keyword, fields);
}

void status_no_key(const std::uint8_t key_id[STATUS_KEY_ID_SIZE]) {
    if (!status_enabled()) return;
    char id[2 * STATUS_KEY_ID_SIZE + 1];
    hex_key_id(key_id, id);
    status_line("NOKEY", id);
}

void status_validity(const std::uint8_t key_id[STATUS_KEY_ID_SIZE], int legitimacy) {
    if (!status_enabled()) return;
    static const char* const words[] = {"undefined", "untrusted", "marginal", "complete"};
    char id[2 * STATUS_KEY_ID_SIZE + 1];
    hex_key_id(key_id, id);
    char fields[64];
    std::snprintf(fields, sizeof fields, "%s %s", id, words[legitimacy & 3]);
    status_line("VALIDITY", fields);
}

void status_exit(int exit_status) {
    if (!status_enabled() || exit_status == 0) return;
    char fields[16];
    std::snprintf(fields, sizeof fields, "%d", exit_status);
    status_line("ERROR", fields);
}

void status_note_legitimacy(int legitimacy) { noted_legitimacy = legitimacy; }

int status_take_legitimacy() {
    const int legitimacy = noted_legitimacy < 0 ? STATUS_LEGITIMACY_UNKNOWN : noted_legitimacy;
    // Forgetting the value keeps one signer's legitimacy from being reported for the next.
    noted_legitimacy = -1;
    return legitimacy;
}

}  // namespace vek
