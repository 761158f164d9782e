#include "display/tray_icon/sni_text.h"

#include <gtest/gtest.h>

namespace display {
namespace {

// Given labels and tooltips with the characters hosts treat specially, they come out literal.
TEST(SniTextTest, EscapesMarkupAndDoublesUnderscores) {
  struct Case {
    const char* in;
    const char* markup;
    const char* label;
  } cases[] = {
      {"Keldo_Node", "Keldo_Node", "Keldo__Node"},
      {"a & b <c> d", "a &amp; b &lt;c&gt; d", "a & b <c> d"},
      {"__x_", "__x_", "____x__"},
      {"&amp;", "&amp;amp;", "&amp;"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeMarkup(c.in), c.markup);
    EXPECT_EQ(DoubleUnderscores(c.in), c.label);
  }
}

}  // namespace
}  // namespace display
