/*
 * Pins the starting values of the global settings and the message stream, which the rest of the
 * program and the other tests build on.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/globals.h"

namespace {

// Messages start on standard error, before the options decide where the data goes.
TEST(Globals, MessageStreamStartsOnStandardError) { EXPECT_EQ(vek::message_stream, stderr); }

TEST(Globals, SettingsStartAtTheirInitialValues) {
    // Three fields of different kinds are changed first, so the checks on them pass only if
    // reset_settings really restores them, not because they were never touched.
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

}  // namespace
