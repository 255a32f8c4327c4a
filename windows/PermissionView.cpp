/*
 * Builds the permission set-up page and keeps it in step with two sources: the status model's
 * properties and the audio-driver checker's answers. Both report changes through callbacks that
 * end in Refresh(), which feeds them to ComputePermissionPage and shows the result by flipping
 * each state cell between its granted icon and its button. The checker runs only between showEvent
 * and hideEvent, and the permission watch is held for the same span. Buttons either ask the
 * services to open a permission setting, post the loop-back device creation to the checker's
 * queue, or record the skip and close the window.
 */
#include "windows/PermissionView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"
#include "windows/WindowLook.h"

namespace ulmo {

namespace {

void Info(const std::string& text) { WriteUlmoHubLog(LogLevel::info, text, ""); }

// Between a row's badge and its title.
constexpr int kRowSpacing = 6;

}  // namespace

PermissionView::PermissionView(WindowServices services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)) {
  setObjectName(QStringLiteral("PermissionView"));
  // The scene table's 600 points wide; the window is the content's size.
  setFixedSize(600, 577);
  SetBackground(this, QColor::fromRgbF(0.97f, 0.97f, 0.97f));

  // The handler checks the QPointer, so a change reported after the view is deleted does nothing.
  obbserve = std::make_unique<observeStatus>(StatusModelDependencies(m_services));
  QPointer<PermissionView> self(this);
  obbserve->SetChangeHandler([self] {
    if (self) self->Refresh();
  });
  AudioDriverChecker::Dependencies checker;
  // Missing services are replaced by answers of false, so the checker can always call both.
  checker.isDriverInstalled = m_services.isDriverInstalled ? m_services.isDriverInstalled : [] { return false; };
  checker.isMicPresent = m_services.isMicPresent ? m_services.isMicPresent : [] { return false; };
  checker.loadDevice = m_services.ensureLoopbackDevice;
  checker.sleep = m_services.checkerSleep;
  // The checker's queue only posts; the view may be gone when the post runs.
  checker.onChange = [self] {
    MainQueue::Shared().async([self] {
      if (self) self->Refresh();
    });
  };
  // The checker is built before the layout, and Refresh() at the end of the constructor reads it.
  m_checker = std::make_unique<AudioDriverChecker>(std::move(checker));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addSpacing(23);
  column->addWidget(IconLabel(QStringLiteral("HintIcon"), 55, this), 0, Qt::AlignHCenter);
  column->addSpacing(20);
  column->addWidget(TextLabel(QStringLiteral("Grant permissions and install drivers to use ULMO Hub"), 13, true, this), 0,
                    Qt::AlignHCenter);
  column->addSpacing(44);
  auto* heading = TextLabel(QStringLiteral("Permission"), 13, true, this);
  heading->setContentsMargins(36, 0, 0, 0);
  column->addWidget(heading);
  column->addSpacing(16);
  column->addWidget(PermissionRow(QStringLiteral("recording"), QStringLiteral("Screen recording and system audio recording"),
                                  QStringLiteral("Allows your computer screen to be displayed in the headset"),
                                  QStringLiteral("Recording"), &m_recording));
  column->addSpacing(24);
  column->addWidget(PermissionRow(QStringLiteral("accessibility"), QStringLiteral("Accessibility"),
                                  QStringLiteral("Allows you to use an input device such as a mouse or keyboard connected "
                                                 "to your headset to interact with your computer"),
                                  QStringLiteral("Accessibility"), &m_accessibility));
  column->addSpacing(16);

  // The microphone group: its heading, the step indicator and the two steps.
  auto* mic = new QWidget(this);
  auto* micColumn = new QVBoxLayout(mic);
  micColumn->setContentsMargins(36, 0, 36, 0);
  micColumn->setSpacing(0);
  auto* micHeading = new QHBoxLayout();
  // Laid out as the permission rows' icon and title are, so the three badges line up with their
  // titles alike (a nested layout would otherwise take the column's spacing of 0).
  micHeading->setSpacing(kRowSpacing);
  micHeading->addWidget(IconLabel(QStringLiteral("mic"), 15, mic), 0, Qt::AlignTop);
  micHeading->addWidget(TextLabel(QStringLiteral("Microphone"), 13, true, mic));
  micHeading->addStretch(1);
  micColumn->addLayout(micHeading);
  auto* steps = new QHBoxLayout();
  auto* dots = new QVBoxLayout();
  dots->setSpacing(0);
  dots->setContentsMargins(25, 7, 0, 0);
  m_firstDot = IconLabel(QStringLiteral("DotEnable"), 10, mic);
  m_firstDot->setObjectName(QStringLiteral("FirstDot"));
  m_secondDot = IconLabel(QStringLiteral("DotDisable"), 10, mic);
  m_secondDot->setObjectName(QStringLiteral("SecondDot"));
  auto* line = new QLabel(mic);
  line->setPixmap(WindowIcon(QStringLiteral("vector"), 10).scaled(10, 58));
  dots->addWidget(m_firstDot);
  dots->addWidget(line);
  dots->addWidget(m_secondDot);
  dots->addStretch(1);
  steps->addLayout(dots);
  auto* stepBox = new QWidget(mic);
  stepBox->setFixedSize(495, 95);
  auto* stepColumn = new QVBoxLayout(stepBox);
  stepColumn->setContentsMargins(0, 0, 0, 0);
  // Each step is its text column, stretched, followed by its state cell on the right.
  auto step = [&](const QString& title, const QString& description, QStackedWidget* cell) {
    auto* row = new QHBoxLayout();
    auto* text = new QVBoxLayout();
    text->setSpacing(1);
    text->addWidget(TextLabel(title, 13, false, stepBox));
    text->addWidget(TextLabel(description, 11, false, stepBox));
    row->addLayout(text, 1);
    row->addWidget(cell);
    return row;
  };
  m_driver = StateCell(QStringLiteral("Install"), QStringLiteral("Driver"));
  m_mic = StateCell(QStringLiteral("Allow"), QStringLiteral("Microphone"));
  stepColumn->addLayout(step(QStringLiteral("Audio driver"), QStringLiteral("This is required to enable the microphone"), m_driver));
  stepColumn->addStretch(1);
  stepColumn->addLayout(step(QStringLiteral("Permission"), QStringLiteral("Record and hear computer audio in your headset"), m_mic));
  steps->addWidget(stepBox);
  steps->addStretch(1);
  micColumn->addLayout(steps);
  column->addWidget(mic);
  column->addSpacing(40);

  auto* bottom = new QHBoxLayout();
  bottom->setContentsMargins(36, 0, 36, 0);
  bottom->addStretch(1);
  m_bottom = WhiteButton(QStringLiteral("Not Now"), QStringLiteral("BottomButton"), this);
  bottom->addWidget(m_bottom);
  column->addLayout(bottom);
  column->addStretch(1);

  // Used only by the connections below, which take this view as their context, so Qt drops them
  // when the view is destroyed.
  auto request = [this](const char* what, const char* logLine) {
    Info(logLine);
    if (m_services.requestPermission) m_services.requestPermission(what);
  };
  // The cell pointers were filled in by PermissionRow and StateCell above, so these connections
  // must come after the rows are built. findChild finds the Allow button that StateCell placed in
  // each cell.
  connect(m_recording->findChild<QPushButton*>(), &QPushButton::clicked, this,
          [request] { request("Screen recording", "(PermissionView) Open permission setting - Screen recordings."); });
  connect(m_accessibility->findChild<QPushButton*>(), &QPushButton::clicked, this,
          [request] { request("Accessibility", "(PermissionView) Open permission setting - Accessibility."); });
  connect(m_mic->findChild<QPushButton*>(), &QPushButton::clicked, this,
          [request] { request("Microphone", "(PermissionView) Open permission setting - Microphone."); });
  connect(m_driver->findChild<QPushButton*>(), &QPushButton::clicked, this, [this] { InstallAudioDriver(); });
  connect(m_bottom, &QPushButton::clicked, this, [this] { OnBottomButton(); });
  Refresh();
}

PermissionView::~PermissionView() {
  // These run in the destructor body, so the checker and then the model are gone before the base
  // QWidget destructor deletes the child widgets that Refresh() writes to.
  m_checker.reset();
  obbserve.reset();
}

// Page 0 is the granted icon and page 1 holds the button. Refresh() picks 0 for granted, 1
// otherwise.
QStackedWidget* PermissionView::StateCell(const QString& button, const QString& name) {
  auto* cell = new QStackedWidget(this);
  cell->setObjectName(name + QStringLiteral("Cell"));
  auto* granted = IconLabel(QStringLiteral("granted"), 20, cell);
  auto* holder = new QWidget(cell);
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  // Faint (0.15) while the driver is missing.
  auto* allow = WhiteButton(button, name + button, holder, QStringLiteral("rgba(0,0,0,38)"));
  layout->addWidget(allow);
  cell->addWidget(granted);
  cell->addWidget(holder);
  // The width is at least 60: a button hint of 52 gives 60, one of 70 gives 78.
  cell->setFixedWidth(std::max(60, allow->sizeHint().width() + 8));
  cell->setFixedHeight(allow->sizeHint().height());
  return cell;
}

// Returns the row and writes its state cell through `cell`, which is how m_recording and
// m_accessibility get set.
QWidget* PermissionView::PermissionRow(const QString& icon, const QString& title, const QString& description,
                                       const QString& name, QStackedWidget** cell) {
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(36, 0, 36, 0);
  layout->setSpacing(kRowSpacing);
  layout->addWidget(IconLabel(icon, 15, row), 0, Qt::AlignTop);
  auto* text = new QVBoxLayout();
  text->setSpacing(5);
  text->addWidget(TextLabel(title, 13, true, row));
  auto* describe = TextLabel(description, 11, false, row);
  describe->setWordWrap(true);
  text->addWidget(describe);
  layout->addLayout(text, 1);
  *cell = StateCell(QStringLiteral("Allow"), name);
  layout->addWidget(*cell, 0, Qt::AlignTop);
  return row;
}

// Reads only cached values, the model's properties and the checker's last answers, so it can run
// on each change notification.
void PermissionView::Refresh() {
  const auto& p = obbserve->Properties();
  PermissionPageInputs in;
  in.hasRecordingPermission = p.hasRecordingPermission;
  in.hasAccessibilityPermission = p.hasAccessibilityPermission;
  in.hasKeyboardPermission = p.hasKeyboardPermission;
  in.hasMicPermission = p.hasMicPermission;
  in.isAudioDriverInstalled = m_checker->IsDriverInstalled();
  in.isAudioDriverLoaded = m_checker->IsDriverLoaded();
  // Asking the audio server may take a while: the main thread takes the checker's last answer.
  in.driverFolderExists = in.isAudioDriverInstalled;
  // The result is kept so that State() returns what is on screen.
  m_state = ComputePermissionPage(in);
  m_recording->setCurrentIndex(m_state.recordingGranted ? 0 : 1);
  m_accessibility->setCurrentIndex(m_state.accessibilityGranted ? 0 : 1);
  m_driver->setCurrentIndex(m_state.driverGranted ? 0 : 1);
  m_mic->setCurrentIndex(m_state.micGranted ? 0 : 1);
  // The Allow button stays on page 1 of the cell, but it is disabled when the state says the
  // microphone cannot be asked for yet.
  m_mic->findChild<QPushButton*>()->setEnabled(m_state.micAllowEnabled);
  m_firstDot->setPixmap(WindowIcon(QString::fromStdString(m_state.firstDot), 10));
  // A pixmap carries no name, so the image's name is also kept as the dynamic property "image" for
  // anyone who queries it.
  m_firstDot->setProperty("image", QString::fromStdString(m_state.firstDot));
  m_secondDot->setPixmap(WindowIcon(QString::fromStdString(m_state.secondDot), 10));
  m_secondDot->setProperty("image", QString::fromStdString(m_state.secondDot));
  m_bottom->setText(QString::fromStdString(m_state.bottomLabel));
}

void PermissionView::InstallAudioDriver() {
  if (!m_services.ensureLoopbackDevice) return;
  // Making the device talks to the audio server and may take a while: off the main thread, on the
  // checker's queue, which then sees the device at its next pass. The call logs its outcome.
  auto ensure = m_services.ensureLoopbackDevice;
  m_checker->Post([ensure] { ensure(); });
}

void PermissionView::OnBottomButton() {
  Info("(PermissionView) Not now.");
  if (m_services.settings) m_services.settings->Set("SkipPermission", true);
  // Captures this page's own window now and closes it from the queue, after the click handler has
  // returned. The QPointer skips the close if the window is already gone.
  QPointer<QWidget> window(this->window());
  MainQueue::Shared().async([window] {
    if (window) window->close();
  });
}

void PermissionView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  m_checker->Start();
  // A new watch is made at each show and kept until the next hide.
  if (m_services.watchPermissions) m_permissionWatch = m_services.watchPermissions();
}

void PermissionView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  m_checker->Stop();
  // Dropping the shared pointer ends the watch.
  m_permissionWatch.reset();
}

}  // namespace ulmo
