// The numeric version order and the route words of "myApp" texts.
#include <gtest/gtest.h>

#include "app/core/WindowKinds.h"
#include "windows/kit/VersionCompare.h"

namespace ulmo::test {
namespace {

// Each case fixes only the sign of comparing left with right: digit runs compare by value, so 9
// comes before 10 and 02 equals 2, while an extra zero part, a suffix such as -beta, and 0 against
// the empty text all order later.
TEST(VersionCompareTest, OrdersDigitRunsByValue) {
  struct Case {
    const char* left;
    const char* right;
    int order;
  };
  // The twenty-digit runs are longer than a 64-bit integer holds, yet the case expects the last
  // part to decide, giving -1.
  for (const Case& c : {Case{"1.2.9", "1.2.10", -1}, Case{"1.2.10", "1.2.9", 1}, Case{"1.2.10", "1.2.10", 0},
                        Case{"1.2", "1.2.0", -1}, Case{"1.02", "1.2", 0}, Case{"10.0", "9.9", 1},
                        Case{"1.0-beta", "1.0", 1}, Case{"", "0", -1}, Case{"", "", 0},
                        Case{"99999999999999999999.1", "99999999999999999999.2", -1},
                        Case{"1.a", "1.b", -1}}) {
    SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
    int r = CompareVersionsNumerically(c.left, c.right);
    // Reduces any magnitude to -1, 0 or 1, so a result of 7 checks as 1; the cases fix only the
    // sign.
    EXPECT_EQ((r > 0) - (r < 0), c.order);
  }
  EXPECT_TRUE(IsOlderVersion("1.2.9", "1.2.10"));
  EXPECT_FALSE(IsOlderVersion("1.2.10", "1.2.10"));
}

// The scheme matches in any letter case and one trailing slash is dropped; an empty word, a
// further path segment, a query, another scheme or a missing // each yield no word.
TEST(RouteWordTest, OnlyMyAppTextsCarryAWord) {
  struct Case {
    const char* text;
    std::optional<std::string> word;
  };
  for (const Case& c : {Case{"myApp://myAbout", "myAbout"}, Case{"myapp://myQRCode", "myQRCode"},
                        Case{"MYAPP://myTemp/", "myTemp"}, Case{"myApp://", std::nullopt},
                        Case{"myApp://myAbout/more", std::nullopt}, Case{"myApp://myAbout?x=1", std::nullopt},
                        Case{"https://myAbout", std::nullopt}, Case{"myApp:myAbout", std::nullopt},
                        Case{"no url at all", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RouteWordOf(c.text), c.word);
  }
}

TEST(WindowKindsTest, EveryRouteWordHasOneKindAndTheLaunchKindComesFirst) {
  auto kinds = WindowKinds();
  ASSERT_EQ(kinds.size(), 14u);
  EXPECT_EQ(kinds[0].routeWord, "myUserAgreement");
  int single = 0;
  for (const auto& kind : kinds) {
    // Comparing addresses requires the lookup to hand back the table's own entry for each word, so
    // each word leads to exactly one kind.
    EXPECT_EQ(FindWindowKind(kind.routeWord), &kind);
    single += kind.keepsSingle ? 1 : 0;
  }
  // Twelve kinds keep an open flag; the agreement and temporary groups accept every route.
  EXPECT_EQ(single, 12);
  EXPECT_FALSE(FindWindowKind("myUserAgreement")->keepsSingle);
  EXPECT_FALSE(FindWindowKind("myTemp")->keepsSingle);
  EXPECT_EQ(FindWindowKind("nothing"), nullptr);
}

}  // namespace
}  // namespace ulmo::test
