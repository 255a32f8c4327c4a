/*
 * Builds the status page's widgets and keeps them in step with the status model. The constructor
 * lays out two columns, hooks the model's change handler to Refresh through a guarded pointer, and
 * sets up a two-second single-shot timer for the hint bubble. Each showing rereads the stored
 * server name and asks the model for the address, connection type and client version. It also
 * holds a permission watch until the widget hides. Hover events on the help icon and the bubble
 * pass through eventFilter to the HintBubble state, and ApplyHintEffect turns the effect it picks
 * into opacity, animation and mouse transparency.
 */
#include "windows/AboutView.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"
#include "foundation/shell/AppRoutes.h"
#include "windows/PermissionIcon.h"
#include "windows/WindowLook.h"
#include "windows/core/StatusPage.h"
#include "windows/kit/AppControl.h"
#include "windows/kit/PlainText.h"

namespace ulmo {

namespace {

// The box fill, the line colour and the grey value text; kLine serves the dividers as well as the
// box and bubble borders.
const QColor kBoxFill = QColor::fromRgbF(0.93f, 0.95f, 0.94f);
const QColor kLine = QColor::fromRgbF(0.88f, 0.90f, 0.898f);
const QColor kValue = QColor::fromRgbF(0.46f, 0.48f, 0.47f);

// Writes an info line to the hub log; every trace message of this page goes through it.
void Info(const std::string& text) { WriteUlmoHubLog(LogLevel::info, text, ""); }

QFrame* Divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  // 367 wide, 20 less than a box, so a divider centred in a box leaves 10 pixels on either side.
  line->setFixedSize(367, 1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(kLine.name()));
  return line;
}

QFrame* Box(int height, QWidget* parent) {
  auto* box = new QFrame(parent);
  box->setFixedSize(387, height);
  // The selector names only the frame called "box", so the labels and rows inside it don't take on
  // the fill, border and radius.
  box->setStyleSheet(QStringLiteral("QFrame#box { background: %1; border: 1px solid %2; border-radius: 6px; }")
                         .arg(kBoxFill.name(), kLine.name()));
  box->setObjectName(QStringLiteral("box"));
  return box;
}

QLabel* Heading(const QString& text, QWidget* parent) {
  auto* label = TextLabel(text, 13, true, parent);
  // The 8-pixel indent matches the rows' inner margin, and the 12 below separates the heading from
  // its box.
  label->setContentsMargins(8, 0, 0, 12);
  return label;
}

// A label on the left and a grey value on the right; the value comes from outside.
QWidget* ValueRow(const QString& label, QLabel** value, const QString& name, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 0, 8, 0);
  layout->addWidget(TextLabel(label, 13, false, row));
  *value = PlainLabel(QString(), row);
  (*value)->setObjectName(name);
  (*value)->setFont(WindowFont(13));
  (*value)->setStyleSheet(QStringLiteral("color: %1;").arg(kValue.name()));
  (*value)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Stretch factor 1 gives the value the rest of the row, so its right alignment puts it against
  // the row's right margin.
  layout->addWidget(*value, 1);
  return row;
}

}  // namespace

AboutView::AboutView(WindowServices services, QWidget* parent) : QWidget(parent), m_services(std::move(services)) {
  setObjectName(QStringLiteral("AboutView"));
  setFixedSize(610, 628);
  SetBackground(this, QColor::fromRgbF(0.97f, 0.97f, 0.97f));
  // The model is built from the window's services before the columns, so the Refresh at the end of
  // the constructor has properties to read.
  obbserve = std::make_unique<observeStatus>(StatusModelDependencies(m_services));
  QPointer<AboutView> self(this);
  // The handler holds a QPointer, so a change reported after the view is destroyed does nothing.
  obbserve->SetChangeHandler([self] {
    if (self) self->Refresh();
  });

  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  // The left column keeps its natural width (stretch 0) and the right column takes the remaining
  // space.
  columns->addWidget(LeftColumn(), 0, Qt::AlignTop);
  columns->addWidget(RightColumn(), 1, Qt::AlignTop);

  m_timer = new QTimer(this);
  // Single-shot: each fade-out restarts it, and its one timeout lets OnHintTimer move the hint
  // state on.
  m_timer->setSingleShot(true);
  m_timer->setInterval(2000);
  connect(m_timer, &QTimer::timeout, this, [this] { OnHintTimer(); });
  // Fills the labels once before the first show; later fills come from the model's change handler.
  Refresh();
}

// Destroys the model in the destructor body, before any other member and while the child widgets
// still exist.
AboutView::~AboutView() { obbserve.reset(); }

QWidget* AboutView::LeftColumn() {
  auto* left = new QWidget(this);
  auto* layout = new QVBoxLayout(left);
  // The 105-pixel top margin moves the icon, title, version and button down, and the trailing
  // stretch keeps them together at the top.
  layout->setContentsMargins(40, 105, 40, 0);
  layout->addWidget(IconLabel(QStringLiteral("HintIcon"), 76, left), 0, Qt::AlignHCenter);
  layout->addWidget(TextLabel(QStringLiteral("ULMO Hub"), 13, true, left), 0, Qt::AlignHCenter);
  // Starts empty; Refresh writes "Beta version" and the app version into it.
  m_version = TextLabel(QString(), 13, false, left);
  m_version->setObjectName(QStringLiteral("Version"));
  layout->addWidget(m_version, 0, Qt::AlignHCenter);
  m_update = WhiteButton(QStringLiteral("Check for updates"), QStringLiteral("UpdateButton"), left);
  connect(m_update, &QPushButton::clicked, this, [this] { OnUpdateButton(); });
  layout->addWidget(m_update, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  return left;
}

QWidget* AboutView::RightColumn() {
  auto* right = new QWidget(this);
  auto* layout = new QVBoxLayout(right);
  layout->setContentsMargins(0, 20, 0, 0);
  layout->setSpacing(0);

  layout->addWidget(Heading(QStringLiteral("Computer"), right));
  // 72 high: the name row and the IP row, split by a one-pixel divider.
  auto* computer = Box(72, right);
  auto* computerRows = new QVBoxLayout(computer);
  computerRows->setContentsMargins(0, 0, 0, 0);
  computerRows->setSpacing(0);
  // A plain layout rather than ValueRow, because the value here is an editable field.
  auto* nameRow = new QHBoxLayout();
  nameRow->setContentsMargins(8, 0, 8, 0);
  nameRow->addWidget(TextLabel(QStringLiteral("Name"), 13, false, computer));
  m_name = new QLineEdit(computer);
  m_name->setObjectName(QStringLiteral("NameField"));
  m_name->setPlaceholderText(QStringLiteral("Enter"));
  m_name->setAlignment(Qt::AlignRight);
  m_name->setFrame(false);
  m_name->setStyleSheet(QStringLiteral("background: transparent; color: black;"));
  // Filtered so that a focus-in can be logged in eventFilter.
  m_name->installEventFilter(this);
  // editingFinished comes on Return or on loss of focus; OnNameEditingEnded then decides whether
  // anything is stored.
  connect(m_name, &QLineEdit::editingFinished, this, [this] { OnNameEditingEnded(); });
  nameRow->addWidget(m_name, 1);
  computerRows->addLayout(nameRow);
  computerRows->addWidget(Divider(computer), 0, Qt::AlignHCenter);
  computerRows->addWidget(ValueRow(QStringLiteral("IP"), &m_ip, QStringLiteral("IP"), computer));
  layout->addWidget(computer);
  layout->addSpacing(12);
  layout->addWidget(Divider(right));
  layout->addSpacing(12);

  layout->addWidget(Heading(QStringLiteral("Connection"), right));
  // 108 high: three value rows with two dividers between them.
  auto* connection = Box(108, right);
  auto* connectionRows = new QVBoxLayout(connection);
  connectionRows->setContentsMargins(0, 0, 0, 0);
  connectionRows->setSpacing(0);
  connectionRows->addWidget(ValueRow(QStringLiteral("Headset name"), &m_headset, QStringLiteral("HeadsetName"), connection));
  connectionRows->addWidget(Divider(connection), 0, Qt::AlignHCenter);
  connectionRows->addWidget(ValueRow(QStringLiteral("Connecting"), &m_connecting, QStringLiteral("Connecting"), connection));
  connectionRows->addWidget(Divider(connection), 0, Qt::AlignHCenter);
  connectionRows->addWidget(ValueRow(QStringLiteral("Desk version"), &m_deskVersion, QStringLiteral("DeskVersion"), connection));
  layout->addWidget(connection);
  layout->addSpacing(12);
  auto* deskRow = new QHBoxLayout();
  // The 55-pixel right margin matches the export row's, so the two buttons line up.
  deskRow->setContentsMargins(0, 0, 55, 0);
  deskRow->addStretch(1);
  m_updateDesk = WhiteButton(QStringLiteral("Update ULMO Desk"), QStringLiteral("UpdateDesk"), right);
  connect(m_updateDesk, &QPushButton::clicked, this, [this] { OnUpdateDesk(); });
  deskRow->addWidget(m_updateDesk);
  layout->addLayout(deskRow);
  layout->addSpacing(12);
  layout->addWidget(Divider(right));
  layout->addSpacing(12);

  layout->addWidget(Heading(QStringLiteral("Report issue"), right));
  auto* exportRow = new QHBoxLayout();
  exportRow->setContentsMargins(8, 0, 55, 0);
  exportRow->addWidget(TextLabel(QStringLiteral("Export your log for troubleshooting"), 13, false, right));
  exportRow->addStretch(1);
  auto* exportLog = WhiteButton(QStringLiteral("Export log"), QStringLiteral("ExportLog"), right);
  connect(exportLog, &QPushButton::clicked, this, [this] { OnExportLog(); });
  exportRow->addWidget(exportLog);
  layout->addLayout(exportRow);
  layout->addSpacing(12);
  layout->addWidget(Divider(right));
  layout->addSpacing(12);

  auto* permissionsHeader = new QHBoxLayout();
  permissionsHeader->setContentsMargins(8, 0, 0, 0);
  permissionsHeader->addWidget(TextLabel(QStringLiteral("Permissions"), 13, true, right));
  m_help = IconLabel(QStringLiteral("help"), 14, right);
  // The hover attribute and the filter send Enter and Leave on the help icon to HoverHelp.
  m_help->setAttribute(Qt::WA_Hover);
  m_help->installEventFilter(this);
  permissionsHeader->addWidget(m_help);
  permissionsHeader->addStretch(1);
  layout->addLayout(permissionsHeader);
  layout->addSpacing(6);

  auto* permissions = Box(88, right);
  auto* icons = new QHBoxLayout(permissions);
  icons->setContentsMargins(0, 0, 0, 0);
  // Builds a settings address from a privacy anchor; all three icons share the prefix.
  auto page = [](const char* anchor) {
    return std::string("x-apple.systempreferences:com.apple.preference.security?") + anchor;
  };
  // The recording and accessibility icons open their page and also name a permission to request.
  // The microphone icon makes its request first and then opens its page without naming one.
  m_recording = new PermissionIcon(QStringLiteral("recording"), -20, [this, page] {
    OpenPermissionPage(page("Privacy_ScreenCapture"), "Screen recording");
  }, permissions);
  m_mic = new PermissionIcon(QStringLiteral("mic"), -15, [this, page] {
    // The request's answer decides whether the page opens; no prompt exists here, so ask and open.
    if (m_services.requestPermission) m_services.requestPermission("Microphone");
    OpenPermissionPage(page("Privacy_Microphone"), nullptr);
  }, permissions);
  m_accessibility = new PermissionIcon(QStringLiteral("accessibility"), -20, [this, page] {
    OpenPermissionPage(page("Privacy_Accessibility"), "Accessibility");
  }, permissions);
  // Stretches around and between the icons spread the three evenly across the box.
  icons->addStretch(1);
  icons->addWidget(m_recording);
  icons->addStretch(1);
  icons->addWidget(m_mic);
  icons->addStretch(1);
  icons->addWidget(m_accessibility);
  icons->addStretch(1);
  layout->addWidget(permissions);
  layout->addStretch(1);

  // The bubble floats in front of the box, next to the help icon.
  m_bubble = new QLabel(this);
  m_bubble->setObjectName(QStringLiteral("HintBubble"));
  // Rich text lets the word "permission" act as a link to the help address from the services.
  m_bubble->setTextFormat(Qt::RichText);
  m_bubble->setText(QStringLiteral("Refer to %1 page to know more details.")
                        .arg(HtmlLink(QStringLiteral("permission"),
                                      QString::fromStdString(m_services.permissionHelpAddress))));
  m_bubble->setFont(WindowFont(11));
  m_bubble->setStyleSheet(QStringLiteral("QLabel { background: white; color: black; border: 1px solid %1;"
                                         " border-radius: 6px; padding: 5px 8px; }").arg(kLine.name()));
  // The label opens no links itself; linkActivated sends them to AppControl::OpenUrl instead.
  m_bubble->setOpenExternalLinks(false);
  connect(m_bubble, &QLabel::linkActivated, this, [](const QString& link) { AppControl::OpenUrl(link); });
  // Sized to its text once here; showEvent only moves it.
  m_bubble->adjustSize();
  m_bubble->setAttribute(Qt::WA_Hover);
  m_bubble->installEventFilter(this);
  m_bubbleOpacity = new QGraphicsOpacityEffect(m_bubble);
  // The bubble starts fully transparent. Only the effect's opacity changes and the label stays
  // shown, so mouse transparency is set separately.
  m_bubbleOpacity->setOpacity(0);
  m_bubble->setGraphicsEffect(m_bubbleOpacity);
  // Animates the effect's opacity over two seconds, the same length as the timer's interval.
  m_fade = new QPropertyAnimation(m_bubbleOpacity, "opacity", this);
  m_fade->setDuration(2000);
  m_fade->setEasingCurve(QEasingCurve::InOutQuad);
  return right;
}

void AboutView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Info("(AboutView) About page onAppear.....");
  // The watch is held only while the view is visible; hideEvent drops it.
  if (m_services.watchPermissions) m_permissionWatch = m_services.watchPermissions();
  // Cleared first, so with no settings service the stored name is empty, and OnNameEditingEnded
  // compares against that.
  m_storedName.clear();
  if (m_services.settings) m_storedName = m_services.settings->String("ServerName").value_or("");
  m_name->setText(QString::fromStdString(m_storedName));
  obbserve->ReadIPAddress();
  obbserve->ReadConnectType();
  obbserve->ReadPackageClientVersion();
  // The window opens without the field in editing mode.
  QPointer<QLineEdit> field(m_name);
  // Queued so it runs after the show has been handled; the guard skips it if the field no longer
  // exists.
  MainQueue::Shared().async([field] {
    if (field) field->clearFocus();
  });
  // Beside the help icon, in front of the permissions box.
  QPoint help = m_help->mapTo(this, QPoint(m_help->width(), 0));
  // Eight pixels right of the icon's right edge and four above its top, in this view's
  // coordinates.
  m_bubble->move(help.x() + 8, help.y() - 4);
  // raise keeps the bubble above the right column, a sibling under the same parent.
  m_bubble->raise();
  // Clicks pass through only once the hint is finished and fully transparent, so a bubble that
  // can't be seen doesn't cover the widgets under it.
  m_bubble->setAttribute(Qt::WA_TransparentForMouseEvents, m_hint.isPermissionHintAnimationComplete() && m_hint.opacity() == 0);
}

void AboutView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Each show takes a new watch, so each hide releases the one it took.
  m_permissionWatch.reset();
}

bool AboutView::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (watched == m_name) {
    if (type == QEvent::FocusIn) Info("(AboutView) TextField focused");
  } else if (watched == m_help && (type == QEvent::Enter || type == QEvent::Leave)) {
    HoverHelp(type == QEvent::Enter);
  } else if (watched == m_bubble && (type == QEvent::Enter || type == QEvent::Leave)) {
    HoverBubble(type == QEvent::Enter);
  }
  // Every event goes on to QWidget::eventFilter, so nothing is consumed here.
  return QWidget::eventFilter(watched, event);
}

void AboutView::Refresh() {
  const auto& p = obbserve->Properties();
  // An update counts as available only when the services provide a hasUpdate callback and it
  // returns true.
  auto page = ComputeStatusPage(p, m_services.hasUpdate && m_services.hasUpdate());
  // The status page supplies the update button label, the desk version and whether desk update is
  // enabled; the other fields come straight from the properties.
  m_version->setText(QStringLiteral("Beta version ") + QString::fromStdString(p.appVersion));
  m_update->setText(QString::fromStdString(page.updateButtonLabel));
  m_ip->setText(QString::fromStdString(p.ip));
  m_headset->setText(QString::fromStdString(p.headsetName));
  m_connecting->setText(QString::fromStdString(p.connectMethod));
  m_deskVersion->setText(QString::fromStdString(page.deskVersion));
  m_updateDesk->setEnabled(page.updateDeskEnabled);
  m_recording->SetGranted(p.hasRecordingPermission);
  m_mic->SetGranted(p.hasMicPermission);
  m_accessibility->SetGranted(p.hasAccessibilityPermission);
}

void AboutView::OnNameEditingEnded() {
  Info("(AboutView) TextField focus removed");
  // Without a settings service nothing is stored, and the field keeps what was typed.
  if (!m_services.settings) return;
  std::string edited = m_name->text().toStdString();
  // Compares with the name read at show time or the name last stored.
  if (!ShouldStoreServerName(m_storedName, edited)) return;
  m_services.settings->Set("ServerName", edited);
  // Remembered, so the same value isn't written again at the next editing end.
  m_storedName = edited;
}

void AboutView::OnUpdateButton() { OpenUpdaterWindow(); }

void AboutView::OnUpdateDesk() {
  Info("(AboutView) Open installing client view. ");
  // The update window starts the installation itself, once it listens for the result: a start
  // from here could end ("Error" at once) before anyone hears it, and the one-installation guard
  // would then keep the window from starting its own.
  OpenInstallWindow();
}

void AboutView::OnExportLog() {
  Info("Start save log.");
  OpenSaveLogWindow();
}

void AboutView::OpenPermissionPage(const std::string& address, const char* request) {
  Info("(AboutView) Open permission setting: " + address);
  // The pages are the other platform's settings; here they have no meaning and go to the service.
  if (m_services.requestPermission) {
    // The address is always requested first, then the named permission if there is one.
    m_services.requestPermission(address);
    if (request) m_services.requestPermission(request);
  }
}

double AboutView::BubbleOpacity() const { return m_bubbleOpacity->opacity(); }

void AboutView::ApplyHintEffect(HintBubble::Effect effect) {
  // showAtOnce stops both the timer and the fade, so a fade-out already running can't dim the
  // bubble again.
  if (effect == HintBubble::Effect::showAtOnce) {
    m_timer->stop();
    m_fade->stop();
    m_bubbleOpacity->setOpacity(1);
  } else if (effect == HintBubble::Effect::fadeOut) {
    m_fade->stop();
    // The fade starts from the current opacity, not from 1, so leaving the bubble mid-fade doesn't
    // make it jump; the target is the hint's opacity.
    m_fade->setStartValue(m_bubbleOpacity->opacity());
    m_fade->setEndValue(m_hint.opacity());
    m_fade->start();
    // Restarted with each fade; two seconds later OnHintTimer ticks the hint.
    m_timer->start();
  }
  // Recomputed after every effect, including none.
  m_bubble->setAttribute(Qt::WA_TransparentForMouseEvents,
                         m_hint.isPermissionHintAnimationComplete() && m_hint.opacity() == 0);
}

// Both hover handlers turn the hint state's answer into an effect.
void AboutView::HoverHelp(bool inside) { ApplyHintEffect(inside ? m_hint.EnterHelp() : m_hint.LeaveHelp()); }

void AboutView::HoverBubble(bool inside) { ApplyHintEffect(inside ? m_hint.EnterBubble() : m_hint.LeaveBubble()); }

void AboutView::OnHintTimer() {
  m_hint.Tick();
  // Effect none leaves the opacity as it is and only updates mouse transparency for the new state.
  ApplyHintEffect(HintBubble::Effect::none);
}

}  // namespace ulmo
