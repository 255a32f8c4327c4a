/*
 * Drives the about window through the fixture. Each case writes a Version.txt and settings into
 * the fixture's folder and store, opens the view by the myAbout route, and spins the event loop
 * after store changes so the labels and buttons catch up. The cases cover status labels and update
 * buttons as the connection and client version change, permission icon scaling on hover, the
 * window's painted colours, when the name field stores a name, and the hint bubble's hover fade.
 */
#include <fstream>

#include <QEnterEvent>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "foundation/shell/AppRoutes.h"
#include "tests/windows/qt/WindowsFixture.h"
#include "windows/AboutView.h"
#include "windows/PermissionIcon.h"

namespace ulmo::test {
namespace {

class AboutViewTest : public WindowsFixture {
 protected:
  // Finds a label by its object name and returns its text.
  static QString Text(AboutView* view, const char* name) { return view->findChild<QLabel*>(name)->text(); }
};

TEST_F(AboutViewTest, ButtonAndLabelTableWithAPicture) {
  // The package version 1.0.5 is what the headset's client version is compared with.
  std::ofstream(dir.Path() / "Version.txt") << "Name=UlmoDeskClient\nType=apk\nVersion=1.0.5\n";
  // The markup in the name has to reach the field exactly as typed.
  store->Set("ServerName", "Desk <i>1</i>");
  auto* view = Open<AboutView>("myAbout");
  ASSERT_TRUE(view);
  Spin(30);
  EXPECT_EQ(Text(view, "Connecting"), "No connection");
  EXPECT_EQ(Text(view, "DeskVersion"), "-");
  EXPECT_EQ(Text(view, "IP"), "192.168.50.7");
  auto* updateDesk = view->findChild<QPushButton*>("UpdateDesk");
  EXPECT_FALSE(updateDesk->isEnabled()) << "no headset, although the package is newer";
  EXPECT_EQ(view->findChild<QPushButton*>("UpdateButton")->text(), "Check for updates");
  EXPECT_EQ(view->findChild<QLineEdit*>("NameField")->text(), "Desk <i>1</i>");

  // A headset on USB with an older client: the update button comes on.
  store->Set("ClientStatus", SettingValue{{"DeviceName", "<b>Headset</b>"}});
  // Client 1.0.4 is older than the package's 1.0.5, so with a headset connected the update button
  // comes on.
  store->Set("UlmoDeskClient", SettingValue{{"VersionName", "1.0.4"}});
  store->Set("ClientConnectType", 4);
  Spin(30);
  EXPECT_EQ(Text(view, "Connecting"), "USB");
  EXPECT_EQ(Text(view, "DeskVersion"), "1.0.4");
  EXPECT_EQ(Text(view, "HeadsetName"), "<b>Headset</b>");
  // Plain text format keeps the tags in the device name from being rendered.
  EXPECT_EQ(view->findChild<QLabel*>("HeadsetName")->textFormat(), Qt::PlainText);
  ASSERT_TRUE(updateDesk->isEnabled());
  store->Set("UlmoDeskClient", SettingValue{{"VersionName", "1.0.5"}});
  store->Set("ClientConnectType", 2);
  Spin(30);
  EXPECT_FALSE(updateDesk->isEnabled()) << "a current client";
  // Goes back to the older client on USB, so the update button is enabled for the click at the
  // end.
  store->Set("UlmoDeskClient", SettingValue{{"VersionName", "1.0.4"}});
  store->Set("ClientConnectType", 4);
  Spin(30);

  // Permissions: granted icons are small and ignore taps; a missing one grows and asks.
  store->Set("Screen Recording Permission", true);
  Spin(20);
  auto* recording = view->findChild<PermissionIcon*>("recordingIcon");
  auto* accessibility = view->findChild<PermissionIcon*>("accessibilityIcon");
  EXPECT_TRUE(recording->Granted());
  EXPECT_FALSE(accessibility->Granted());
  QEvent leave(QEvent::Leave);
  // The local, scene and global positions are all (5, 5), inside the icon.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(accessibility, &enter);
  // A missing permission grows from 0.5 to 0.6 on enter and returns to 0.5 on leave; a granted one
  // stays at 0.5.
  EXPECT_DOUBLE_EQ(accessibility->Scale(), 0.6);
  QCoreApplication::sendEvent(recording, &enter);
  EXPECT_DOUBLE_EQ(recording->Scale(), 0.5);
  QCoreApplication::sendEvent(accessibility, &leave);
  EXPECT_DOUBLE_EQ(accessibility->Scale(), 0.5);

  QImage image = Shot(view->window(), "status-window.png", QSize(610, 628));
  // A pixel near the bottom-left corner of the 610 × 628 shot has to be the grey page background,
  // about 247.
  ExpectGrey(image, QPoint(3, 620), 247, "page background");
  // The IP label's grandparent is the computer box; its fill is sampled 3 pixels below its top,
  // halfway across.
  QWidget* box = view->findChild<QLabel*>("IP")->parentWidget()->parentWidget();
  QPoint inBox = box->mapTo(view->window(), QPoint(box->width() / 2, 3));
  QColor fill = image.pixelColor(inBox);
  EXPECT_NEAR(fill.green(), 242, 3) << "the computer box's fill";

  updateDesk->click();
  EXPECT_EQ(Count("(AboutView) Open installing client view. "), 1u);
  view->findChild<QPushButton*>("ExportLog")->click();
  EXPECT_EQ(Count("Start save log."), 1u);
  // The loop is spun before both windows are checked for being open.
  Spin(50);
  EXPECT_TRUE(app->IsOpen("myInstall"));
  EXPECT_TRUE(app->IsOpen("mySaveLog"));
}

TEST_F(AboutViewTest, AnEmptyOrUnchangedNameIsNotStored) {
  store->Set("ServerName", "Desk");
  auto* view = Open<AboutView>("myAbout");
  ASSERT_TRUE(view);
  int writes = 0;
  auto id = store->AddObserver("ServerName", [&](auto&, auto&) { ++writes; });
  auto* field = view->findChild<QLineEdit*>("NameField");
  for (const char* text : {"", "Desk"}) {
    field->setText(text);
    // Called directly, as when editing ends, once for an empty and once for an unchanged name; the
    // observer sees neither.
    view->OnNameEditingEnded();
  }
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(store->String("ServerName"), "Desk");
  field->setText("Studio");
  view->OnNameEditingEnded();
  EXPECT_EQ(store->String("ServerName"), "Studio");
  EXPECT_EQ(writes, 1);
  store->RemoveObserver(id);
}

TEST_F(AboutViewTest, HintBubbleHoverSequence) {
  auto* view = Open<AboutView>("myAbout");
  ASSERT_TRUE(view);
  EXPECT_DOUBLE_EQ(view->BubbleOpacity(), 0);
  view->HoverHelp(true);
  EXPECT_DOUBLE_EQ(view->BubbleOpacity(), 1);
  view->HoverHelp(false);
  // After 100 ms the view's opacity is already below 1, so its fade runs over time instead of
  // jumping to 0.
  Spin(100);
  EXPECT_LT(view->BubbleOpacity(), 1) << "fading";
  view->HoverBubble(true);
  EXPECT_DOUBLE_EQ(view->BubbleOpacity(), 1) << "held while on the bubble";
  view->HoverBubble(false);
  view->OnHintTimer();  // the 2-second tick
  EXPECT_TRUE(view->Hint().isPermissionHintAnimationComplete());
  // After the tick the faded bubble ignores hover: the timer does not restart and the opacity
  // stays at 0.
  view->HoverBubble(true);
  EXPECT_FALSE(view->Hint().timerRunning());
  EXPECT_DOUBLE_EQ(view->Hint().opacity(), 0) << "the faded bubble takes no hover";
}

}  // namespace
}  // namespace ulmo::test
