/*
 * Puts questions on message_stream and turns the typed lines into a decision or a file name. The
 * two file questions first look at the settings and the file system, so that they ask only when a
 * choice is left, and then leave the answer to ask_yes_no. The names they come up with live in
 * static buffers, one for each function, so a later call of the same function overwrites its
 * earlier result.
 */
#include "support/ask.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/fileops.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/names.h"
#include "support/translate.h"

namespace vek {

namespace {

constexpr std::size_t ANSWER_WORD_MAX = 7;
constexpr std::size_t YES_NO_ANSWER_MAX = 6;

char yes_word[ANSWER_WORD_MAX + 1];
char no_word[ANSWER_WORD_MAX + 1];
bool words_fetched = false;

char typed_name[PATH_MAX];
char proposed_name[PATH_MAX];

void fetch_word(char* to, const char* english) { std::snprintf(to, ANSWER_WORD_MAX + 1, "%s", translate(english)); }

bool begins_with(const char* text, const char* word) {
    // An empty word must match nothing: comparing zero characters would succeed for every answer.
    return *word != '\0' && std::strncmp(text, word, std::strlen(word)) == 0;
}

}  // namespace

bool ask_yes_no(char default_answer) {
    if (!words_fetched) {
        fetch_word(yes_word, "y");
        fetch_word(no_word, "n");
        words_fetched = true;
    }
    if (settings.BATCHMODE) return default_answer == 'y';
    char answer[YES_NO_ANSWER_MAX + 1];
    (void)read_line(answer, YES_NO_ANSWER_MAX, true);
    for (char* p = answer; *p != '\0'; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // The translated words go before the plain letters, and no before yes. With the words "j" and
    // "n", "Ja" is yes by its word, and "yes" still counts through its first letter.
    if (begins_with(answer, no_word)) return false;
    if (begins_with(answer, yes_word)) return true;
    if (answer[0] == 'n') return false;
    if (answer[0] == 'y') return true;
    return default_answer == 'y';
}

const char* confirm_overwrite(const char* name, unsigned flags) {
    const bool delete_existing = (flags & OVERWRITE_DELETE_EXISTING) != 0;
    while (file_exists(name)) {
        // What is not a regular file is never deleted or renamed over: a
        // character device (/dev/null, a terminal) is written in place, as
        // standard output is; anything else is refused.
        const file_kind kind = kind_of(name, true);
        if (kind == file_kind::character_device) return name;
        if (kind != file_kind::regular && kind != file_kind::missing) {
            char what[KIND_NAME_MAX];
            std::snprintf(what, sizeof what, "%s", translate(file_kind_name(kind)));
            std::fprintf(message_stream,
                         translate("\n\aOutput file '%s' is a %s, not a regular file; it is not replaced.\n"), name,
                         what);
            return nullptr;
        }
        if (settings.BATCHMODE && !settings.FORCE) {
            std::fprintf(message_stream, translate("\n\aOutput file '%s' already exists.\n"), name);
            return nullptr;
        }
        if (settings.FORCE) {
            if (delete_existing) (void)unlink(name);
            return name;
        }
        std::fprintf(message_stream, translate("\n\aOutput file '%s' already exists.  Overwrite (y/N)? "), name);
        // The prompt ends without a newline, so it could stay in the buffer while the program
        // waits for the answer.
        std::fflush(message_stream);
        if (ask_yes_no('n')) {
            // Without deletion the file still exists, and another round would ask again. After a
            // deletion the loop condition checks the name once more.
            if (!delete_existing) return name;
            (void)unlink(name);
        } else {
            std::fputs("\n", message_stream);
            std::fputs(translate("Enter new file name:"), message_stream);
            std::fputs(" ", message_stream);
            std::fflush(message_stream);
            if (read_line(typed_name, sizeof typed_name - 1, true) == 0) return nullptr;
            name = typed_name;
        }
        // A name typed just now goes back unchecked here; without this flag the loop tests it like
        // the first one.
        if ((flags & OVERWRITE_ASK_ONCE) != 0) return name;
    }
    return name;
}

const char* offer_extension_rename(const char* name, const char* extension) {
    if (settings.BATCHMODE) return nullptr;
    if (ends_with(name, extension)) return nullptr;
    // snprintf returns the full length it needed, so a result of the buffer size or more means the
    // name was cut, and no offer is made.
    if (std::snprintf(proposed_name, sizeof proposed_name, "%s", name) >= static_cast<int>(sizeof proposed_name) ||
        replace_extension(proposed_name, sizeof proposed_name, extension) != 0)
        return nullptr;
    if (file_exists(proposed_name)) return nullptr;
    std::fprintf(message_stream, translate("\nShould '%s' be renamed to '%s' (Y/n)? "), name, proposed_name);
    std::fflush(message_stream);
    return ask_yes_no('y') ? proposed_name : nullptr;
}

}  // namespace vek
