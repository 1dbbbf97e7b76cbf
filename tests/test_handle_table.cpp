#include <gtest/gtest.h>

// Placeholder until the tests of this unit land.
TEST(Placeholder, Builds) { SUCCEED(); }
