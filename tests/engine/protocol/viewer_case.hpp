#pragma once

// One row of a decoder table: a message text and either the message it decodes to or the failure it gives.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/viewer_msg.hpp"

namespace pontra::session::test {

struct Case {
  std::string_view text;
  std::optional<ViewerMsg> want;  // set: decodes to this
  std::string_view error;         // otherwise: the failure text ("" = any failure)
};

inline void check(const Case& c) {
  SCOPED_TRACE(std::string(c.text));
  auto got = decode_viewer_msg(c.text);
  if (c.want) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->index(), c.want->index());
    EXPECT_TRUE(*got == *c.want);
  } else {
    ASSERT_FALSE(got) << "decoded as kind " << got->index();
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  EXPECT_EQ(parse_viewer_msg(c.text).has_value(), c.want.has_value());
}

}  // namespace pontra::session::test
