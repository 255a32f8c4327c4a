// The user-agreement window: its two buttons, its links, and pictures of it and of the menu.
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSet>
#include <QTimer>

#include "app/TrayItem.h"
#include "tests/app/qt/QtAppFixture.h"
#include "windows/UserAgreementView.h"

namespace ulmo::test {
namespace {

class UserAgreementViewTest : public QtAppFixture {
 protected:
  UserAgreementView* View() {
    SceneWindow* window = app->LaunchWindowForTesting();
    return window ? window->findChild<UserAgreementView*>() : nullptr;
  }
  QPushButton* Button(const char* name) { return View()->findChild<QPushButton*>(name); }

  // Saves the picture under the build tree and checks that it shows something.
  static void SaveAndCheck(const QImage& image, const QString& name, QSize size) {
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), size);
    QDir().mkpath(ULMO_TEST_ARTEFACTS);
    EXPECT_TRUE(image.save(QStringLiteral(ULMO_TEST_ARTEFACTS) + "/" + name));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
      for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    }
    // Text, buttons and an icon give many shades; a blank picture has one or two.
    EXPECT_GT(colours.size(), 20) << name.toStdString();
  }
};

TEST_F(UserAgreementViewTest, AgreeStoresYesOpensThePermissionWindowAndClosesItself) {
  store->Set("UserAgreement", "NO");
  Launch();
  ASSERT_NE(View(), nullptr);
  app->LaunchWindowForTesting()->activateWindow();
  QApplication::setActiveWindow(app->LaunchWindowForTesting());
  Button("Agree")->click();
  EXPECT_EQ(store->String("UserAgreement"), "YES");
  ASSERT_TRUE(Spin(500, [&] { return app->IsOpen("myPermission") && !app->LaunchWindowForTesting(); }));
  // Closing the agreement window with "YES" stored inserts the tray item.
  EXPECT_TRUE(app->isShowMenuBar());
  EXPECT_EQ(Count("(UserAgreementView) \"Agree\" button pressed."), 1u);
  EXPECT_TRUE(launches.empty());
}

TEST_F(UserAgreementViewTest, DeclineStoresNoAndEndsTheApplication) {
  Launch();
  ASSERT_NE(View(), nullptr);
  // The quit request ends the application's event loop; the time-out would end it with 1.
  QTimer::singleShot(0, [&] { Button("Decline")->click(); });
  QTimer::singleShot(3000, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QApplication::exec(), 0) << "the quit request did not end the event loop";
  EXPECT_EQ(store->String("UserAgreement"), "NO");
  EXPECT_EQ(Count("(UserAgreementView) \"Decline\" button pressed. Terminate app."), 1u);
}

TEST_F(UserAgreementViewTest, LinksOpenTheSettingsAddressesAndWriteNothing) {
  store->Set("EulaAddress", "https://127.0.0.1/eula.pdf?a=1&b=\"2\"");
  Launch();
  auto* text = View()->findChild<QLabel*>("AgreementText");
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->text().indexOf("href=\"https://127.0.0.1/eula.pdf?a=1&amp;b=&quot;2&quot;\""), -1);
  emit text->linkActivated(QStringLiteral("https://127.0.0.1/eula.pdf"));
  EXPECT_EQ(launches, std::vector<std::string>{"xdg-open https://127.0.0.1/eula.pdf"});
  EXPECT_FALSE(store->String("UserAgreement"));
}

// The build has no addresses: the sentence still names both documents, with no link that would
// open an empty address.
TEST_F(UserAgreementViewTest, WithoutAddressesTheDocumentsAreNamedWithoutLinks) {
  store->Set("PrivacyPolicyAddress", "https://127.0.0.1/privacy");
  Launch();
  auto* text = View()->findChild<QLabel*>("AgreementText");
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->text().indexOf("I agree to the ZYL End User License and Terms of Use Agreement or"), -1);
  EXPECT_NE(text->text().indexOf("<a href=\"https://127.0.0.1/privacy\">ZYL Privacy Policy</a>"), -1);
  EXPECT_EQ(text->text().count("href="), 1);
}

TEST_F(UserAgreementViewTest, PicturesOfTheAgreementWindowAndTheMenu) {
  store->Set("ServerName", "Desk PC");
  Launch();
  SaveAndCheck(app->LaunchWindowForTesting()->grab().toImage(), "user-agreement-window.png", QSize(260, 250));
  QMenu* menu = app->Tray()->Menu().Menu();
  menu->ensurePolished();
  menu->adjustSize();
  QImage picture = menu->grab().toImage();
  SaveAndCheck(picture, "tray-menu.png", menu->size());
  EXPECT_GT(picture.height(), 100);
}

}  // namespace
}  // namespace ulmo::test
