#include "support/globals.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/wipe.h"

namespace vek {

settings_record settings;
passphrase_node* env_pass_phrases = nullptr;
passphrase_node* given_pass_phrases = nullptr;
char** file_args = nullptr;
int file_arg_count = 0;
std::FILE* message_stream = stderr;
int charset_retry = RETRY_OFF;

namespace {

passphrase_node* new_node(const unsigned char key[PASSPHRASE_KEY_SIZE]) {
    auto* node = new (std::nothrow) passphrase_node;
    if (node == nullptr) return nullptr;
    std::memcpy(node->key, key, PASSPHRASE_KEY_SIZE);
    node->next = nullptr;
    return node;
}

}  // namespace

void reset_settings() { settings = settings_record{}; }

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

}  // namespace vek
