// The window kit: programs started with argument lists, labels that show text as text.
#include <QLabel>

#include "tests/app/qt/QtAppFixture.h"
#include "windows/kit/PlainText.h"
#include "windows/kit/ProgressBar.h"

namespace ulmo::test {
namespace {

using WindowKitTest = QtAppFixture;

// The launcher is replaced to record program and arguments as separate list items, so a path with
// spaces, quotes, a semicolon and $( ) must arrive unchanged as one argument.
TEST_F(WindowKitTest, PathsAndAddressesTravelAsOneArgumentEach) {
  std::vector<QStringList> calls;
  AppControl::SetLauncher([&](const QString& program, const QStringList& arguments) {
    calls.push_back(QStringList{program} + arguments);
    return true;
  });
  const QString odd = QStringLiteral("/tmp/a b/it's; $(touch x) \"q\".dmg");
  EXPECT_TRUE(AppControl::OpenFile(odd));
  EXPECT_TRUE(AppControl::RevealFile(odd));
  EXPECT_TRUE(AppControl::OpenUrl(QStringLiteral("https://127.0.0.1/a b")));
  // An empty address returns false and launches nothing, which is why only three calls are
  // recorded.
  EXPECT_FALSE(AppControl::OpenUrl(QString()));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (QStringList{"xdg-open", odd}));
  // Revealing a file opens its containing folder, /tmp/a b, not the file itself.
  EXPECT_EQ(calls[1], (QStringList{"xdg-open", "/tmp/a b"}));
  EXPECT_EQ(calls[2], (QStringList{"xdg-open", "https://127.0.0.1/a b"}));
}

TEST_F(WindowKitTest, PlainLabelsShowMarkupAsText) {
  QLabel* label = PlainLabel(QStringLiteral("<b>Headset</b>"));
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  QLabel guessing(QStringLiteral("<i>x</i>"));
  // An existing label constructed with markup switches from Qt's automatic format detection to
  // plain text.
  MakePlainText(&guessing);
  EXPECT_EQ(guessing.textFormat(), Qt::PlainText);
  delete label;
}

TEST_F(WindowKitTest, TheProgressBarIsThinAndClamped) {
  ProgressBar bar;
  EXPECT_EQ(bar.size(), QSize(450, 5));
  EXPECT_FALSE(bar.isTextVisible());
  bar.SetFraction(0.5);
  EXPECT_DOUBLE_EQ(bar.Fraction(), 0.5);
  // Values above 1 clamp to 1.0, and NaN becomes 0.0 rather than passing through.
  bar.SetFraction(7);
  EXPECT_DOUBLE_EQ(bar.Fraction(), 1.0);
  bar.SetFraction(std::nan(""));
  EXPECT_DOUBLE_EQ(bar.Fraction(), 0.0);
}

}  // namespace
}  // namespace ulmo::test
