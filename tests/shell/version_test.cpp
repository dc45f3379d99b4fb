#include <gtest/gtest.h>

#include "shell/core/version.hpp"

TEST(Version, IsTheProjectVersion) { EXPECT_EQ(pontra::app::version(), "0.1.111"); }
