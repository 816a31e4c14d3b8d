/*
 * Checks the application context that config::build_app_context builds. It covers the fixed
 * identity and version fields and the one main window with its size and flags. It covers the
 * function objects wired in for asset lookup, command access and opened URLs. It also checks the
 * 32 by 32 window icon, which must be clear only at its corners.
 */
#include <gtest/gtest.h>

#include "config/app_context.hpp"

using namespace quorvel;

namespace {

TEST(AppContext, IdentityWindowAndChecks) {
  auto c = config::build_app_context();
  EXPECT_EQ(c.identifier, "com.venno.quorvel-desktop");
  EXPECT_EQ(c.product_name, "Quorvel");
  EXPECT_EQ(c.package.name, "Quorvel");
  EXPECT_EQ(c.package.version, "0.2.22");
  EXPECT_EQ(c.package.major, 0u);
  EXPECT_EQ(c.package.minor, 2u);
  EXPECT_EQ(c.package.patch, 22u);
  EXPECT_EQ(c.package.authors, "you");
  EXPECT_EQ(c.package.package_name, "quorvel-desktop");

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quorvel");
  EXPECT_EQ(w.width, 780);
  EXPECT_EQ(w.height, 520);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_TRUE(w.center);
  // The page's --bg-0, so that the first frames before the page has painted match it.
  EXPECT_EQ(w.background_color, "#0c1118");
  EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.decorations);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.skip_taskbar || w.incognito);

  // The three checks are function objects and must all be set before the calls below use them.
  ASSERT_TRUE(c.resolve_asset && c.check_access && c.check_open_url);
  EXPECT_TRUE(c.resolve_asset("quorvel://localhost/"));
  // check_access returns a refusal, so false means the local page may call the command and true
  // means a page from another origin is refused.
  EXPECT_FALSE(c.check_access({"main", "quorvel://localhost/"}, "shell:app|version"));
  EXPECT_TRUE(c.check_access({"main", "https://elsewhere.example/"}, "shell:app|version"));
}

TEST(AppContext, WindowIconIsTheMarkWithClearCorners) {
  auto c = config::build_app_context();
  ASSERT_TRUE(c.icon);
  const auto& icon = *c.icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are four bytes each, with alpha at index 3, in rows of 32, so 32 × 32 × 4 = 4096 bytes;
  // px returns the first byte of a pixel.
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  int clear = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (px(x, y)[3] != 0) continue;
      ++clear;
      // Only the 3 by 3 squares at the four corners may be clear; the count of 24 below means six
      // clear pixels in each of them.
      bool corner = (x < 3 || x > 28) && (y < 3 || y > 28);
      EXPECT_TRUE(corner) << x << "," << y;
    }
  }
  EXPECT_EQ(clear, 24);
  // Opaque green field, white dot in the middle of the screen.
  EXPECT_EQ(px(2, 16)[3], 255);
  EXPECT_EQ(px(2, 16)[0], 0x22);
  EXPECT_EQ(px(2, 16)[1], 0xc5);
  EXPECT_EQ(px(16, 14)[0], 255);
  EXPECT_EQ(px(16, 14)[1], 255);
}

}  // namespace
