/*
 * Keeps two linked lists of fixed-size pass phrase keys and reads phrases from the keyboard. A
 * caller tries stored keys by making a walk with passphrase_candidates_for, calling
 * passphrase_next until a key works, and then reporting it through passphrase_succeeded, which may
 * move or remove that key. The walk points into the lists themselves, so they must not lose nodes
 * while it is in use. The lists own their nodes, and callers receive copies of the keys.
 * enter_passphrase stands apart: it returns the typed text and stores nothing in the lists.
 */
#include "support/passphrases.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/terminal.h"
#include "platform/wipe.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/translate.h"

namespace vek {

passphrase_node* env_pass_phrases = nullptr;
passphrase_node* given_pass_phrases = nullptr;

namespace {

passphrase_node* new_node(const unsigned char key[PASSPHRASE_KEY_SIZE]) {
    // The nothrow form gives null instead of an exception, which the list functions turn into
    // PASSPHRASE_LIST_FAILED.
    auto* node = new (std::nothrow) passphrase_node;
    if (node == nullptr) return nullptr;
    std::memcpy(node->key, key, PASSPHRASE_KEY_SIZE);
    node->next = nullptr;
    return node;
}

bool list_holds(const passphrase_node* list, const unsigned char key[PASSPHRASE_KEY_SIZE]) {
    for (; list != nullptr; list = list->next)
        if (std::memcmp(list->key, key, PASSPHRASE_KEY_SIZE) == 0) return true;
    return false;
}

void prompt(const char* text) {
    std::fputs(translate(text), message_stream);
    std::fflush(message_stream);
}

}  // namespace

// Environment keys go to the front of their list, so the last one added is tried first; given keys
// go to the end and keep the order in which they came.
int passphrase_add(passphrase_source source, const unsigned char key[PASSPHRASE_KEY_SIZE]) {
    if (source == passphrase_source::environment) return passphrase_add_known(key);
    return passphrase_append(&given_pass_phrases, key);
}

int passphrase_add_known(const unsigned char key[PASSPHRASE_KEY_SIZE]) {
    return passphrase_push_front(&env_pass_phrases, key);
}

int passphrase_remember(const unsigned char key[PASSPHRASE_KEY_SIZE]) {
    // Looking in both lists keeps a walk over them from offering the remembered key twice. A key
    // already held counts as success.
    if (list_holds(env_pass_phrases, key) || list_holds(given_pass_phrases, key)) return 0;
    return passphrase_add_known(key);
}

int passphrase_take_given(unsigned char key[PASSPHRASE_KEY_SIZE]) {
    return passphrase_take_first(&given_pass_phrases, key);
}

passphrase_candidates passphrase_candidates_for(passphrase_use use) {
    passphrase_candidates walk;
    walk.use = use;
    return walk;
}

// `at` holds the address of the link leading to the current node, not the node, so
// passphrase_succeeded can unlink it without searching for its predecessor. `key` is left
// untouched when false is returned.
bool passphrase_next(passphrase_candidates& walk, unsigned char key[PASSPHRASE_KEY_SIZE]) {
    if (walk.ended) return false;
    if (walk.at == nullptr) {
        // A message walk starts in the given list and never looks at the environment list; other
        // uses go through the environment list first.
        walk.in_given = walk.use == passphrase_use::message;
        walk.at = walk.in_given ? &given_pass_phrases : &env_pass_phrases;
    } else {
        walk.at = &(*walk.at)->next;  // past the key handed out last
    }
    // Reached when the environment list is empty or used up; the walk then crosses to the head of
    // the given list, once.
    if (*walk.at == nullptr && !walk.in_given) {
        walk.in_given = true;
        walk.at = &given_pass_phrases;
    }
    if (*walk.at == nullptr) {
        walk.ended = true;
        return false;
    }
    std::memcpy(key, (*walk.at)->key, PASSPHRASE_KEY_SIZE);
    return true;
}

void passphrase_succeeded(passphrase_candidates& walk) {
    // Does nothing unless the walk stands on a key that was handed out, so a call before the first
    // passphrase_next is harmless.
    if (walk.ended || walk.at == nullptr || *walk.at == nullptr) return;
    // The links are about to change, so the walk is closed first and a later passphrase_next
    // returns false.
    walk.ended = true;
    if (!walk.in_given) return;
    passphrase_node* node = *walk.at;
    *walk.at = node->next;
    // A given key that opened a secret key is moved, not copied, to the front of the environment
    // list, where later secret key walks meet it first. One that opened a message is used up and
    // removed.
    if (walk.use == passphrase_use::secret_key) {
        node->next = env_pass_phrases;
        env_pass_phrases = node;
        return;
    }
    wipe(node->key, sizeof node->key);
    delete node;
}

// Overwrites the keys but leaves the nodes linked, so the lists keep their length and would still
// hand out the overwritten keys; passphrases_clear is what empties them.
void passphrases_wipe() {
    passphrase_wipe_all(given_pass_phrases);
    passphrase_wipe_all(env_pass_phrases);
}

void passphrases_clear() {
    passphrase_free_all(&given_pass_phrases);
    passphrase_free_all(&env_pass_phrases);
}

int passphrase_push_front(passphrase_node** list, const unsigned char key[PASSPHRASE_KEY_SIZE]) {
    passphrase_node* node = new_node(key);
    if (node == nullptr) return PASSPHRASE_LIST_FAILED;
    node->next = *list;
    *list = node;
    return 0;
}

int passphrase_append(passphrase_node** list, const unsigned char key[PASSPHRASE_KEY_SIZE]) {
    passphrase_node* node = new_node(key);
    if (node == nullptr) return PASSPHRASE_LIST_FAILED;
    // Following the links rather than the nodes makes the empty list an ordinary case: `tail` is
    // then `list` itself.
    passphrase_node** tail = list;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    return 0;
}

int passphrase_take_first(passphrase_node** list, unsigned char key[PASSPHRASE_KEY_SIZE]) {
    passphrase_node* node = *list;
    if (node == nullptr) return PASSPHRASE_LIST_FAILED;
    std::memcpy(key, node->key, PASSPHRASE_KEY_SIZE);
    *list = node->next;
    // Freed memory may keep its contents, so the key is overwritten before the node is released.
    wipe(node->key, sizeof node->key);
    delete node;
    return 0;
}

void passphrase_wipe_all(passphrase_node* list) {
    for (passphrase_node* n = list; n != nullptr; n = n->next) wipe(n->key, sizeof n->key);
}

void passphrase_free_all(passphrase_node** list) {
    while (*list != nullptr) {
        passphrase_node* node = *list;
        *list = node->next;
        wipe(node->key, sizeof node->key);
        delete node;
    }
}

const char NO_PASSPHRASE_SOURCES_LINE[] =
    "\n\aNo pass phrase can be asked for here: give one in VEKPASS, through VEKPASSFD, or with -z.\n";

// A return of 0 has two meanings, told apart by `input_ended`: false for an empty phrase that was
// entered, true when there was no answer to read.
std::size_t enter_passphrase(char phrase[PASSPHRASE_ENTRY_SIZE], int mode, bool* input_ended) {
    static_assert(PASSPHRASE_MAX_LENGTH < PASSPHRASE_ENTRY_SIZE, "room for the terminator");
    phrase[0] = '\0';
    if (settings.BATCHMODE) {
        std::fputs(translate(NO_PASSPHRASE_SOURCES_LINE), message_stream);
        std::fflush(message_stream);
        if (input_ended != nullptr) *input_ended = true;
        return 0;
    }
    // Showing the phrase replaces PASSPHRASE_TWICE as well, so a phrase that can be seen is asked
    // for only once.
    if (settings.SHOWPASS) mode = PASSPHRASE_SHOWN;
    const bool echo = mode == PASSPHRASE_SHOWN;
    char again[PASSPHRASE_ENTRY_SIZE];
    std::memset(again, 0, sizeof again);
    std::size_t length;
    bool ended = false;
    for (;;) {
        prompt("\nEnter pass phrase: ");
        // read_line stores up to its capacity plus a terminator, which is what the static_assert
        // above makes room for.
        length = read_line(phrase, PASSPHRASE_MAX_LENGTH, echo, &ended);
        if (ended || mode != PASSPHRASE_TWICE) break;
        prompt("\nEnter same pass phrase again: ");
        std::size_t again_length = read_line(again, PASSPHRASE_MAX_LENGTH, echo, &ended);
        // Without more input the two entries can never agree.
        if (ended) break;
        // The lengths are compared first, so memcmp looks only at bytes that both entries filled.
        // Two empty entries agree. After a mismatch both prompts are repeated.
        if (again_length == length && std::memcmp(phrase, again, length) == 0) break;
        prompt("\n\aError: Pass phrases were different.  Try again.");
        wipe(again, sizeof again);
    }
    if (mode != PASSPHRASE_SHOWN && (settings.filter_io || settings.quiet)) {
        std::fputc('\n', message_stream);
        std::fflush(message_stream);
    }
    wipe(again, sizeof again);
    // Input can also end at a terminal, where a phrase could have been typed, so the hint about
    // other sources is printed only without one.
    if (ended && !terminal_present()) {
        std::fputs(translate(NO_PASSPHRASE_SOURCES_LINE), message_stream);
        std::fflush(message_stream);
    }
    if (input_ended != nullptr) *input_ended = ended;
    // When input ends at the second prompt, `phrase` still holds the unconfirmed first entry; the
    // returned 0 is what tells the caller not to use it.
    return ended ? 0 : length;
}

}  // namespace vek
