/*
 * Expands the command line in two passes: the first only looks for "-@", so an argument list
 * without one comes back untouched and nothing is allocated. The second builds a growing_list in
 * order, taking over plain entries by pointer and adding copies of the lines include_file reads.
 * Lines from a file are not searched for "-@" themselves, so includes do not nest.
 */
#include "frontend/include_args.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/exit.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

namespace {

inline constexpr std::size_t LIST_GROWTH = 128;

struct growing_list {
    char** entries = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
};

[[noreturn]] void out_of_memory() {
    std::fputs(translate("\n\aOut of memory.\n"), stderr);
    exitVEK(EXIT_OUT_OF_MEMORY);
}

// Appends `entry` and keeps the list null-terminated.
void push(growing_list& list, char* entry) {
    // One place stays reserved for the closing null: at capacity 128 the list grows when count is
    // 127, not 128.
    if (list.count + 1 >= list.capacity) {
        const std::size_t capacity = list.capacity + LIST_GROWTH;
        auto* grown = static_cast<char**>(std::realloc(list.entries, capacity * sizeof(char*)));
        if (grown == nullptr) out_of_memory();
        list.entries = grown;
        list.capacity = capacity;
    }
    list.entries[list.count++] = entry;
    list.entries[list.count] = nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Appends one entry for each useful line of the file `name`.
void include_file(growing_list& list, const char* name) {
    std::fprintf(message_stream, translate("\nIncluding \"%s\"...\n"), name);
    std::FILE* f = std::fopen(name, "r");
    if (f == nullptr) {
        std::perror("VEK");
        exitVEK(EXIT_FILE_ERROR);
    }
    char* line = nullptr;
    std::size_t size = 0;
    ssize_t got;
    while ((got = ::getline(&line, &size, f)) >= 0) {
        std::size_t length = static_cast<std::size_t>(got);
        while (length > 0 && is_space(line[length - 1])) --length;
        line[length] = '\0';
        // Only trailing space was cut, so an indented '#' still makes an entry.
        if (length == 0 || line[0] == '#') continue;
        char* entry = strdup(line);
        if (entry == nullptr) out_of_memory();
        push(list, entry);
    }
    const bool failed = std::ferror(f) != 0;
    std::free(line);
    std::fclose(f);
    if (failed) {
        std::perror("VEK");
        exitVEK(EXIT_FILE_ERROR);
    }
}

}  // namespace

char** expand_include_arguments(char** list) {
    bool any = false;
    for (char** p = list; *p != nullptr; ++p) any = any || std::strncmp(*p, "-@", 2) == 0;
    if (!any) return list;
    growing_list result;
    // Forces the first allocation, so that files without useful lines still yield a valid empty
    // list; resetting count lets the first real entry overwrite the null.
    push(result, nullptr);
    result.count = 0;
    for (char** p = list; *p != nullptr; ++p) {
        if (std::strncmp(*p, "-@", 2) != 0) {
            push(result, *p);
            continue;
        }
        const char* name = *p + 2;
        // A bare "-@" consumes the next entry as its file name; as the last argument it is
        // dropped.
        if (*name == '\0') {
            if (p[1] == nullptr) continue;
            name = *++p;
        }
        include_file(result, name);
    }
    return result.entries;
}

}  // namespace vek
