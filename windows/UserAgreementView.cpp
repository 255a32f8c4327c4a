/*
 * Builds the fixed-size consent panel: icon, title, a rich-text sentence carrying the two
 * agreement links, and a Decline/Agree row. Link clicks are routed to AppControl::OpenUrl instead
 * of being opened by the label itself. Decline stores "NO" and then terminates the application.
 * Agree stores "YES" and posts opening the permission window and closing this one to the main
 * queue.
 */
#include "windows/UserAgreementView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"
#include "foundation/shell/AppRoutes.h"
#include "windows/UserAgreementAnswer.h"
#include "windows/kit/AppControl.h"
#include "windows/kit/BundleInfo.h"
#include "windows/kit/PillButton.h"
#include "windows/kit/PlainText.h"

namespace ulmo {

namespace {

// Sizes are set in pixels, not points, matching the other windows' fonts.
QFont Font(int pixels, bool bold) {
  QFont font;
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// Prefixes every log line with the view's name in parentheses.
void Info(const std::string& text) { WriteUlmoHubLog(LogLevel::info, "(UserAgreementView) " + text, ""); }

}  // namespace

// %1 takes the licence link and %2 the privacy link, in that order.
QString UserAgreementView::AgreementHtml(const QString& eulaAddress, const QString& privacyAddress) {
  // The addresses come from the settings: escaped so they stay one attribute each.
  return QStringLiteral("I agree to the %1 or acknowledge the Enterprise Agreement (if applicable), and I "
                        "acknowledge the %2.")
      .arg(HtmlLink(QStringLiteral("ZYL End User License and Terms of Use Agreement"), eulaAddress),
           HtmlLink(QStringLiteral("ZYL Privacy Policy"), privacyAddress));
}

UserAgreementView::UserAgreementView(std::string groupID, QString eulaAddress, QString privacyAddress,
                                     QWidget* parent)
    : QWidget(parent), appGroupID(std::move(groupID)) {
  setObjectName(QStringLiteral("UserAgreementView"));
  setFixedSize(260, 250);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor::fromRgbF(0.97f, 0.97f, 0.97f));
  setPalette(palette);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addStretch(1);
  column->addSpacing(8);

  auto* icon = new QLabel(this);
  // Object names on the icon, sentence and buttons let them be found by name among the view's
  // children.
  icon->setObjectName(QStringLiteral("HintIcon"));
  icon->setPixmap(BundleInfo::Image(QStringLiteral("HintIcon")));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);

  auto* title = PlainLabel(QStringLiteral("User agreement"), this);
  title->setFont(Font(13, true));
  title->setStyleSheet(QStringLiteral("color: black;"));
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  column->addSpacing(5);

  auto* sentence = new QLabel(this);
  sentence->setObjectName(QStringLiteral("AgreementText"));
  // Rich text is needed for the anchors. The label does not open them itself (openExternalLinks is
  // off); the linkActivated handler below does.
  sentence->setTextFormat(Qt::RichText);
  sentence->setText(AgreementHtml(eulaAddress, privacyAddress));
  sentence->setWordWrap(true);
  sentence->setFont(Font(11, false));
  sentence->setStyleSheet(QStringLiteral("color: black;"));
  sentence->setAlignment(Qt::AlignCenter);
  sentence->setOpenExternalLinks(false);
  // Links can be followed by mouse or keyboard, but the text is not selectable, since no selection
  // flag is set.
  sentence->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(sentence, &QLabel::linkActivated, this, [](const QString& link) { AppControl::OpenUrl(link); });
  auto* sentenceRow = new QHBoxLayout();
  sentenceRow->setContentsMargins(20, 0, 20, 0);
  sentenceRow->addWidget(sentence);
  column->addLayout(sentenceRow);
  column->addSpacing(5);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(30, 0, 30, 0);
  auto* decline = new PillButton(QStringLiteral("Decline"), Qt::black, ButtonGrey(), this);
  decline->setObjectName(QStringLiteral("Decline"));
  auto* agree = new PillButton(QStringLiteral("Agree"), Qt::white, StandardBlue(), this);
  agree->setObjectName(QStringLiteral("Agree"));
  buttons->addWidget(decline, 0, Qt::AlignVCenter);
  buttons->addStretch(1);
  buttons->addWidget(agree, 0, Qt::AlignVCenter);
  column->addLayout(buttons);
  column->addStretch(1);

  connect(decline, &QPushButton::clicked, this, [this] { Decline(); });
  connect(agree, &QPushButton::clicked, this, [this] { Agree(); });
}

void UserAgreementView::Decline() {
  Info("\"Decline\" button pressed. Terminate app.");
  // The answer is stored before the application ends; the store's result is not used, so
  // termination follows either way.
  StoreUserAgreement(appGroupID, "NO");
  AppControl::Terminate();
}

void UserAgreementView::Agree() {
  Info("\"Agree\" button pressed.");
  StoreUserAgreement(appGroupID, "YES");
  // The window switch is posted to the main queue, so it runs after this click handler has
  // returned.
  MainQueue::Shared().async([] {
    OpenPermissionWindow();
    AppControl::CloseKeyWindowNow();
  });
}

}  // namespace ulmo
