#include "engine/privacy/geometry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pontra::privacy {
namespace geometry_test {

TEST(MaskGeometry, ScreenRectanglesBecomeEvenFrameMasksWithAMargin) {
  struct Case {
    Rect window;
    Rect display;
    std::uint64_t w, h;
    std::vector<FrameRect> want;
  };
  const Rect full{0, 0, 1920, 1080};
  const Case cases[] = {
      {{2000, 100, 300, 200}, {1920, 0, 1920, 1080}, 1280, 720, {{50, 64, 206, 138}}},
      {{100, 100, 1, 1}, full, 1920, 1080, {{98, 98, 6, 6}}},
      {{1919, 1079, 50, 50}, full, 1920, 1080, {{1916, 1076, 4, 4}}},
      {{-10, -10, 2000, 1200}, full, 1920, 1080, {{0, 0, 1920, 1080}}},
      {{1920, 0, 100, 100}, full, 1920, 1080, {}},
      {{100, 100, 50, 50}, {0, 0, 0, 1080}, 1920, 1080, {}},
      {{100, 100, 50, 50}, full, 1, 1080, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rects_to_frame_units(std::vector{c.window}, c.display, c.w, c.h), c.want)
        << c.window.x << "," << c.window.y;
  }
  // The same mask twice is kept once.
  const std::vector<Rect> twice{{100, 100, 1, 1}, {100, 100, 1, 1}};
  EXPECT_EQ(rects_to_frame_units(twice, full, 1920, 1080).size(), 1u);
}

TEST(MaskGeometry, DifferenceGivesBandsThenSides) {
  const Rect a{0, 0, 100, 100};
  EXPECT_EQ(rect_difference(a, {25, 25, 50, 50}),
            (std::vector<Rect>{{0, 0, 100, 25}, {0, 75, 100, 25}, {0, 25, 25, 50}, {75, 25, 25, 50}}));
  EXPECT_EQ(rect_difference(a, {200, 200, 10, 10}), std::vector<Rect>{a});
  EXPECT_EQ(rect_difference(a, {-5, -5, 200, 200}), std::vector<Rect>{});
  EXPECT_EQ(rect_difference(a, {50, 0, 100, 100}), (std::vector<Rect>{{0, 0, 50, 100}}));
}

TEST(MaskGeometry, VisiblePiecesGiveUpAboveSixtyFourPieces) {
  const Rect window{0, 0, 1000, 100};
  EXPECT_EQ(visible_pieces(window, std::vector<Rect>{{0, 0, 500, 100}}), (std::vector<Rect>{{500, 0, 500, 100}}));
  EXPECT_EQ(visible_pieces(window, std::vector<Rect>{{0, 0, 1000, 100}, {5, 5, 5, 5}}), std::vector<Rect>{});

  // 70 small windows in a row across the middle: every one splits the strip beside it once more.
  std::vector<Rect> small;
  for (int i = 0; i < 70; ++i) small.push_back({5.0 + 14.0 * i, 40, 4, 4});
  EXPECT_EQ(visible_pieces(window, small), std::vector<Rect>{window});
  small.resize(10);
  EXPECT_GT(visible_pieces(window, small).size(), 10u);
}

}  // namespace geometry_test
}  // namespace pontra::privacy
