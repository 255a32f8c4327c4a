/*
 * Tests the pairing window at the "myQRCode" route. Before each case the fixture's fake credential
 * store holds kKey under PairingKeyItem(); the settings keys PairingIndex and AllowPairingIndex
 * carry the index in and out. The first case grabs the window, looks for dark modules, and decodes
 * the saved picture with zbarimg when it is installed, to check that the code encodes the key. It
 * also checks that no log line contains the key. The other cases cover index changes from other
 * threads, markup in the index, a missing key, and pairing before any index exists.
 */
#include <cstdio>
#include <thread>

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>

#include "tests/windows/qt/WindowsFixture.h"
#include "windows/QRCodeView.h"

namespace ulmo::test {
namespace {

// The pairing key the code must encode; it is also searched for in every log line to show it is
// never logged.
constexpr const char* kKey = "Qk7#pL2x9Zr!mW4e";

class QRCodeViewTest : public WindowsFixture {
 protected:
  void SetUp() override {
    WindowsFixture::SetUp();
    // Stored after the base SetUp has created credentials.
    credentials->Put(PairingKeyItem(), kKey);
  }
  // zbarimg's answer for a picture, or empty when the tool is missing.
  static std::string Decode(const QString& path) {
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    // A tool that cannot start or run within 20 s gives an empty answer, which never equals kKey.
    if (!zbar.waitForFinished(20000)) return {};
    // Trimmed because zbarimg ends its output with a line break.
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed().toStdString();
  }
};

TEST_F(QRCodeViewTest, ShowsTheKeyAsQrCodeAndPairWritesTheIndex) {
  store->Set("PairingIndex", "1357");
  auto* view = Open<QRCodeView>("myQRCode");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->text(), "1357");
  // The window is expected to log the read exactly twice while opening.
  EXPECT_EQ(Count("(QRCodeView) Read pair index, 1357, from shared user defaults."), 2u);
  QImage image = view->window()->grab().toImage();
  EXPECT_EQ(image.width(), 590);
  const QString path = ArtefactPath(QStringLiteral("pairing-window.png"));
  ASSERT_TRUE(image.save(path));
  // (3, 3) must be white within 2 per channel.
  ExpectGrey(image, QPoint(3, 3), 255, "white page");
  auto* code = view->findChild<QLabel*>("QRCode");
  QPoint corner = code->mapTo(view->window(), QPoint(0, 0));
  // The first dark module sits inside the quiet zone of the centred code.
  QRect drawn = QRect(corner, code->size());
  bool anyDark = false;
  // Scans the label's middle row from its left edge and stops at the first pixel whose red is
  // below 50.
  for (int x = drawn.left(); x < drawn.right() && !anyDark; ++x) anyDark = image.pixelColor(x, drawn.center().y()).red() < 50;
  EXPECT_TRUE(anyDark);
  // The skip comes after the picture checks, so those still run without zbarimg; the pairing
  // checks below are skipped with it.
  if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) GTEST_SKIP() << "zbarimg missing";
  EXPECT_EQ(Decode(path), kKey);

  view->findChild<QPushButton*>("Pair")->click();
  EXPECT_EQ(store->String("AllowPairingIndex"), "1357");
  EXPECT_EQ(Count("(QRCodeView) Wrote AllowPairingIndex, 1357 to shared user defaults."), 1u);
  // The window must stay open after Pair has written the index.
  EXPECT_TRUE(app->IsOpen("myQRCode")) << "the window stays after the press";
  for (const std::string& line : Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(QRCodeViewTest, AnEmptyIndexFromAnotherThreadClosesOnlyThePairingWindow) {
  store->Set("PairingIndex", "2468");
  auto* view = Open<QRCodeView>("myQRCode");
  ASSERT_TRUE(view);
  // Each change comes from its own joined thread. Another index and a removal leave the window
  // open, and the shown text stays the value read when it appeared.
  std::thread([&] { store->Set("PairingIndex", "9999"); }).join();
  std::thread([&] { store->Remove("PairingIndex"); }).join();
  Spin(50);
  EXPECT_TRUE(app->IsOpen("myQRCode")) << "another index or a removal leaves it open";
  EXPECT_EQ(view->text(), "2468") << "read only when the window appears";
  // Only an empty index closes the pairing window; the user agreement window stays, one of it.
  std::thread([&] { store->Set("PairingIndex", ""); }).join();
  ASSERT_TRUE(Spin(500, [&] { return !app->IsOpen("myQRCode"); }));
  EXPECT_EQ(WindowsOf("myUserAgreement").size(), 1u);
}

TEST_F(QRCodeViewTest, MarkupInTheIndexShowsLiterallyAndNoKeyShowsTheSymbol) {
  credentials->Delete(PairingKeyItem());
  store->Set("PairingIndex", "<b>12</b><img src=x>");
  auto* view = Open<QRCodeView>("myQRCode");
  ASSERT_TRUE(view);
  auto* index = view->findChild<QLabel*>("PairingIndex");
  EXPECT_EQ(index->text(), "<b>12</b><img src=x>");
  // PlainText shows the markup as characters rather than rendering it.
  EXPECT_EQ(index->textFormat(), Qt::PlainText);
  QImage symbol = view->findChild<QLabel*>("QRCode")->pixmap().toImage();
  // With no key in the credential store, a 64 x 64 fallback symbol stands in for the code.
  EXPECT_EQ(symbol.size(), QSize(64, 64)) << "the fallback symbol";
}

TEST_F(QRCodeViewTest, PairBeforeAnyIndexWritesEmpty) {
  auto* view = Open<QRCodeView>("myQRCode");
  ASSERT_TRUE(view);
  // Called directly, with no index ever set; the literal "empty" is stored.
  view->OnPairButton();
  EXPECT_EQ(store->String("AllowPairingIndex"), "empty");
}

}  // namespace
}  // namespace ulmo::test
