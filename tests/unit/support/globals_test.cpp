#include <gtest/gtest.h>

#include "support/globals.h"

// Messages start on standard error, before the options decide where the data goes.
TEST(Globals, MessageStreamStartsOnStandardError) { EXPECT_EQ(vek::message_stream, stderr); }
