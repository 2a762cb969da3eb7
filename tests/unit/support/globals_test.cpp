#include <gtest/gtest.h>

#include <cstring>

#include "support/globals.h"

namespace {

// Messages start on standard error, before the options decide where the data goes.
TEST(Globals, MessageStreamStartsOnStandardError) { EXPECT_EQ(vek::message_stream, stderr); }

TEST(Globals, SettingsStartAtTheirInitialValues) {
    vek::settings.ARMOR = true;
    vek::settings.ARMORLINES = 3;
    std::strcpy(vek::settings.MYNAME, "x");
    vek::reset_settings();
    EXPECT_FALSE(vek::settings.ARMOR);
    EXPECT_TRUE(vek::settings.COMPRESS);
    EXPECT_TRUE(vek::settings.CLEARSIG);
    EXPECT_TRUE(vek::settings.AUTOSIGN);
    EXPECT_TRUE(vek::settings.LEGAL_KLUDGE);
    EXPECT_EQ(vek::settings.ARMORLINES, 720);
    EXPECT_EQ(vek::settings.VERBOSE, 1);
    EXPECT_EQ(vek::settings.COMPLETES_NEEDED, 1);
    EXPECT_EQ(vek::settings.MARGINALS_NEEDED, 2);
    EXPECT_EQ(vek::settings.CERT_DEPTH, 4);
    EXPECT_EQ(vek::settings.TEXTMODE, 'b');
    EXPECT_EQ(vek::settings.packet_version, 3);
    EXPECT_STREQ(vek::settings.LANGUAGE, "en");
    EXPECT_STREQ(vek::settings.MYNAME, "");
    EXPECT_EQ(vek::settings.output_name, nullptr);
}

void key_of(unsigned char tag, unsigned char key[vek::PASSPHRASE_KEY_SIZE]) {
    std::memset(key, tag, vek::PASSPHRASE_KEY_SIZE);
}

TEST(Globals, PassPhraseListsKeepOrderAndWipe) {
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
        ASSERT_LT(i, 3);
        EXPECT_EQ(n->key[0], expected_order[i]);
        EXPECT_EQ(n->key[vek::PASSPHRASE_KEY_SIZE - 1], expected_order[i]);
    }
    EXPECT_EQ(i, 3);

    unsigned char taken[vek::PASSPHRASE_KEY_SIZE] = {};
    ASSERT_EQ(vek::passphrase_take_first(&list, taken), 0);
    EXPECT_EQ(taken[0], 3);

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

}  // namespace
