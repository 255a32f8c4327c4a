/*
 * Tests the licence window, ReflowHardWrapped, and the quit confirmation. Licence files are
 * written to dir/resources/license, where services.resourceFolder points by default; one case
 * points it at the shipped resources instead. The reflow rules are checked against a table of
 * input and shown text. The quit case probes the window's colours and checks that Not Now closes
 * only that window.
 */
#include <filesystem>
#include <fstream>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QPushButton>

#include "foundation/paths/Paths.h"
#include "tests/windows/qt/WindowsFixture.h"
#include "windows/LicenseView.h"
#include "windows/QuitAppView.h"

namespace ulmo::test {
namespace {

class SmallWindowsTest : public WindowsFixture {
 protected:
  // Writes in binary mode so the bytes land as given, with no line-ending translation, replacing
  // any earlier file of that name.
  void WriteLicence(const char* name, const std::string& bytes) {
    std::filesystem::create_directories(dir.Path() / "resources" / "license");
    std::ofstream(dir.Path() / "resources" / "license" / name, std::ios::binary) << bytes;
  }
};

TEST_F(SmallWindowsTest, LicenceTextsVerbatimAndTheirFailures) {
  // The first notice is valid UTF-8 with markup; the second holds a lone high byte, which is not
  // valid UTF-8.
  WriteLicence("LICENSE.txt", "<b>Our</b> licence \xc2\xa9\n");
  WriteLicence("ThirdPartyLicenses.txt", "Latin-1 \xa9\n");
  auto* view = Open<LicenseView>("myLicense");
  ASSERT_TRUE(view);
  Spin(30);
  // The markup shows verbatim rather than being rendered.
  EXPECT_EQ(view->licenseContent(), QString::fromUtf8("<b>Our</b> licence \xc2\xa9\n"));
  EXPECT_EQ(view->thirdPartyLicenseContent(), "") << "not UTF-8: the pane stays empty";
  EXPECT_EQ(Count("LICENSE:<b>Our</b>"), 1u);

  // Without the first notice neither is loaded.
  std::filesystem::remove(dir.Path() / "resources" / "license" / "LICENSE.txt");
  WriteLicence("ThirdPartyLicenses.txt", "fine\n");
  // Contents are read when a window opens, so it is closed and, after the close has landed, opened
  // fresh.
  view->window()->close();
  ASSERT_TRUE(Spin(500, [&] { return !app->IsOpen("myLicense"); }));
  view = Open<LicenseView>("myLicense");
  Spin(30);
  EXPECT_EQ(view->licenseContent(), "");
  EXPECT_EQ(view->thirdPartyLicenseContent(), "");
}

TEST_F(SmallWindowsTest, TheShippedNoticesLoadAndScroll) {
  // Points at the shipped notices, whose third-party text names libqrencode.
  services.resourceFolder = std::filesystem::path(PROJECT_RESOURCES);
  auto* view = Open<LicenseView>("myLicense");
  ASSERT_TRUE(view);
  Spin(30);
  EXPECT_FALSE(view->licenseContent().isEmpty());
  EXPECT_TRUE(view->thirdPartyLicenseContent().contains("libqrencode"));
  auto* pane = view->findChild<QPlainTextEdit*>("ThirdPartyPane");
  // A maximum above 0 means the third-party notice is longer than its pane.
  EXPECT_GT(pane->verticalScrollBar()->maximum(), 0) << "a long notice scrolls";
  QImage image = Shot(view->window(), "licence-window.png", QSize(600, 516));
  ExpectGrey(image, QPoint(2, 2), 245, "page background");
  // A point 30 px in from the pane's right and 4 px up from its bottom, in window coordinates,
  // must be white.
  QPoint inPane = pane->mapTo(view->window(), QPoint(pane->width() - 30, pane->height() - 4));
  ExpectGrey(image, inPane, 255, "white pane");
}

TEST(LicenceReflow, ParagraphsJoinTitlesAndIndentedEntriesKeepTheirBreaks) {
  const std::string wrapped(75, 'w');  // a line that ran up to the wrap width
  struct Case {
    std::string text, shown;
  };
  // A 75-character line joins the next with one space. CR LF becomes LF and trailing blanks go.
  // Short lines, a following blank line and indented lines keep their breaks. Empty input stays
  // empty.
  const Case cases[] = {
      {wrapped + "\nnext\n", wrapped + " next\n"},
      {wrapped + "  \r\nnext\r\n", wrapped + " next\n"},                      // CR LF, trailing blanks
      {wrapped + "\n" + wrapped + "\nend", wrapped + " " + wrapped + " end"},  // a whole paragraph
      {"Title\nCopyright\n", "Title\nCopyright\n"},                         // short lines stay
      {wrapped + "\n\nnext", wrapped + "\n\nnext"},                            // a blank line ends it
      {wrapped + "\n  entry", wrapped + "\n  entry"},                          // so does an indented one
      {"  " + wrapped + "\n  more", "  " + wrapped + "\n  more"},              // indented lines keep theirs
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReflowHardWrapped(c.text), c.shown) << c.text;
}

TEST_F(SmallWindowsTest, QuitConfirmationNotNowClosesOnlyItself) {
  auto* view = Open<QuitAppView>("myQuit");
  ASSERT_TRUE(view);
  // The grab measures 260 x 194 with page grey 247.
  QImage image = Shot(view->window(), "quit-window.png", QSize(260, 194));
  ExpectGrey(image, QPoint(3, 3), 247, "page background");
  auto* quit = view->findChild<QPushButton*>("Quit");
  // The point 4 px in from Quit's left edge, at its vertical middle, must be strongly blue, with
  // blue above 180 and red below 100.
  QPoint blue = quit->mapTo(view->window(), QPoint(4, quit->height() / 2));
  EXPECT_GT(image.pixelColor(blue).blue(), 180) << "the blue Quit button";
  EXPECT_LT(image.pixelColor(blue).red(), 100);
  view->findChild<QPushButton*>("NotNow")->click();
  ASSERT_TRUE(Spin(500, [&] { return !app->IsOpen("myQuit"); }));
  EXPECT_EQ(WindowsOf("myUserAgreement").size(), 1u) << "the other window stays";
  // A second Open must give a window again after Not Now.
  EXPECT_NE(Open<QuitAppView>("myQuit"), nullptr) << "the menu can open it again";
}

}  // namespace
}  // namespace ulmo::test
