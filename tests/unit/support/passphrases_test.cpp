/*
 * Tests the pass phrase keys at two levels: the linked list primitives on a local list, then the
 * two global lists of known and given keys. Keys are filled with a small tag, so the order of a
 * list can be written as a string of digits. The fixture loads five tagged keys from three
 * sources, and its tests then walk, take, remember and wipe them. The lists are global, so they
 * are cleared before and after a test.
 */
#include "support/passphrases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The tag fills the whole key, so a check of the first and last bytes also notices a copy that was
// cut short.
void key_of(unsigned char tag, unsigned char key[vek::PASSPHRASE_KEY_SIZE]) {
    std::memset(key, tag, vek::PASSPHRASE_KEY_SIZE);
}

TEST(PassPhrases, ListsKeepOrderAndWipe) {
    vek::passphrase_node* list = nullptr;
    unsigned char key[vek::PASSPHRASE_KEY_SIZE];
    key_of(1, key);
    ASSERT_EQ(vek::passphrase_append(&list, key), 0);
    key_of(2, key);
    ASSERT_EQ(vek::passphrase_append(&list, key), 0);
    key_of(3, key);
    ASSERT_EQ(vek::passphrase_push_front(&list, key), 0);

    // Order: 3 (pushed to the front), 1, 2 (appended in turn).
    const unsigned char expected_order[] = {3, 1, 2};
    int i = 0;
    for (vek::passphrase_node* n = list; n != nullptr; n = n->next, ++i) {
        // Stops the test before expected_order is read past its end, should the list be longer
        // than three nodes or linked in a circle.
        ASSERT_LT(i, 3);
        EXPECT_EQ(n->key[0], expected_order[i]);
        EXPECT_EQ(n->key[vek::PASSPHRASE_KEY_SIZE - 1], expected_order[i]);
    }
    EXPECT_EQ(i, 3);

    unsigned char taken[vek::PASSPHRASE_KEY_SIZE] = {};
    ASSERT_EQ(vek::passphrase_take_first(&list, taken), 0);
    EXPECT_EQ(taken[0], 3);

    // Wiping zeroes the keys but keeps the nodes linked, which is why the loop below can still
    // visit them. Freeing takes the list's address, since it must also set the head to null.
    vek::passphrase_wipe_all(list);
    const unsigned char zero[vek::PASSPHRASE_KEY_SIZE] = {};
    for (vek::passphrase_node* n = list; n != nullptr; n = n->next) {
        EXPECT_EQ(std::memcmp(n->key, zero, sizeof zero), 0);
    }
    vek::passphrase_free_all(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(vek::passphrase_take_first(&list, taken), -1);
    EXPECT_EQ(taken[0], 3);  // untouched when the list is empty
}

// The first byte of each key on `list`, in order.
std::string tags_of(const vek::passphrase_node* list) {
    std::string tags;
    // One digit stands for one key, which works for tags 0 to 9. A wiped key reads as '0'.
    for (; list != nullptr; list = list->next) tags += static_cast<char>('0' + list->key[0]);
    return tags;
}

struct PassPhraseLists : ::testing::Test {
    void SetUp() override {
        // The table test calls SetUp again for its rows, so keys left by the previous row must go
        // first or they would mix with the new ones.
        vek::passphrases_clear();
        unsigned char key[vek::PASSPHRASE_KEY_SIZE];
        for (unsigned char tag : {1, 2}) {
            key_of(tag, key);
            ASSERT_EQ(vek::passphrase_add(vek::passphrase_source::environment, key), 0);
        }
        key_of(3, key);
        ASSERT_EQ(vek::passphrase_add(vek::passphrase_source::option, key), 0);
        key_of(4, key);
        ASSERT_EQ(vek::passphrase_add(vek::passphrase_source::descriptor, key), 0);
        key_of(5, key);
        ASSERT_EQ(vek::passphrase_add(vek::passphrase_source::option, key), 0);
    }
    void TearDown() override { vek::passphrases_clear(); }

    // Walks for `use` until the key tagged `good` comes (0: none does) and
    // returns the tags handed out.
    static std::string walk(vek::passphrase_use use, unsigned char good) {
        vek::passphrase_candidates w = vek::passphrase_candidates_for(use);
        unsigned char key[vek::PASSPHRASE_KEY_SIZE];
        std::string seen;
        while (vek::passphrase_next(w, key)) {
            seen += static_cast<char>('0' + key[0]);
            // A `good` of 0 matches nothing, as the fixture's tags run from 1 to 5, so the walk
            // then goes on until the candidates run out.
            if (key[0] == good) {
                vek::passphrase_succeeded(w);
                EXPECT_FALSE(vek::passphrase_next(w, key));  // the walk ends with a success
                break;
            }
        }
        return seen;
    }
};

TEST_F(PassPhraseLists, IntakeOrder) {
    EXPECT_EQ(tags_of(vek::env_pass_phrases), "21");     // VEKPASS and later known keys at the front
    EXPECT_EQ(tags_of(vek::given_pass_phrases), "345");  // -z and VEKPASSFD in command-line order
}

TEST_F(PassPhraseLists, EachUseTriesItsKeysAndSucceedsItsWay) {
    struct {
        vek::passphrase_use use;
        unsigned char good;
        const char* tried;
        const char* known_after;
        const char* given_after;
        const char* what;
    } cases[] = {
        {vek::passphrase_use::message, 4, "34", "21", "35", "a given key that opens a message is used up"},
        {vek::passphrase_use::message, 0, "345", "21", "345", "keys that fail stay"},
        {vek::passphrase_use::message, 1, "345", "21", "345", "known keys never open messages"},
        {vek::passphrase_use::secret_key, 1, "21", "21", "345", "a known key stays where it is"},
        {vek::passphrase_use::secret_key, 4, "2134", "421", "35", "a given key that opens a secret key becomes known"},
        {vek::passphrase_use::secret_key, 0, "21345", "21", "345", "none opens it: nothing moves"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The walk must come before the two list checks, because a success may move or remove a
        // key. With secret_key and 4, it tries 2 and 1 from the known list, then 3 and 4 from the
        // given one; key 4 then leads the known list, giving "421" and "35".
        EXPECT_EQ(walk(c.use, c.good), c.tried);
        EXPECT_EQ(tags_of(vek::env_pass_phrases), c.known_after);
        EXPECT_EQ(tags_of(vek::given_pass_phrases), c.given_after);
    }
}

TEST_F(PassPhraseLists, TakeGivenAndRemember) {
    unsigned char key[vek::PASSPHRASE_KEY_SIZE] = {};
    ASSERT_EQ(vek::passphrase_take_given(key), 0);
    EXPECT_EQ(key[0], 3);
    EXPECT_EQ(tags_of(vek::given_pass_phrases), "45");
    // Key 5 is still on the given list, "45", so remembering it leaves the known list at "21". Key
    // 6 is on neither list and goes to the front, giving "621".
    key_of(5, key);
    ASSERT_EQ(vek::passphrase_remember(key), 0);  // on a list already: not added again
    key_of(6, key);
    ASSERT_EQ(vek::passphrase_remember(key), 0);
    EXPECT_EQ(tags_of(vek::env_pass_phrases), "621");
    vek::passphrases_wipe();
    // Three known and two given keys remain as nodes after the wipe, hence five zeros; only the
    // clear that follows empties the lists.
    EXPECT_EQ(tags_of(vek::env_pass_phrases) + tags_of(vek::given_pass_phrases), "00000");
    vek::passphrases_clear();
    EXPECT_EQ(vek::passphrase_take_given(key), vek::PASSPHRASE_LIST_FAILED);
}

}  // namespace
