/*
 * Shows the pairing screen: the pairing key drawn as a QR code, the index read from shared
 * settings, and a Pair button that writes that index back as "AllowPairingIndex". The image and
 * the index are read on each show from the credential store and the settings. CloseView is given
 * the settings and a closure that closes this view's own window.
 */
#include "windows/QRCodeView.h"

#include <cstdio>

#include <QImage>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "foundation/log/Log.h"
#include "windows/WindowLook.h"
#include "windows/core/QrMatrix.h"
#include "windows/kit/PillButton.h"

namespace ulmo {

namespace {

constexpr int kImageSide = 216;
constexpr int kQuietZone = 4;  // modules of white around the code, so a camera finds its edges

void Info(const std::string& text) { WriteUlmoHubLog(LogLevel::info, text, ""); }

}  // namespace

QRCodeView::QRCodeView(WindowServices services, QWidget* parent) : QWidget(parent), m_services(std::move(services)) {
  setObjectName(QStringLiteral("QRCodeView"));
  Info("(QRCodeView) init.");
  std::printf("helo qrcode\n");
  std::fflush(stdout);
  QPointer<QWidget> self(this);
  // The closure holds a QPointer, so it does nothing once the view is deleted.
  cls = std::make_unique<CloseView>(m_services.settings, [self] {
    // The pairing window itself: another window that happens to have the focus stays open.
    if (self) self->window()->close();
  });

  // Only the width is fixed. adjustSize() at the end sets the height from the laid-out contents.
  setFixedWidth(590);
  SetBackground(this, Qt::white);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* title = TextLabel(QStringLiteral("Pair your headset"), 20, false, this);
  auto* titleRow = new QHBoxLayout();
  titleRow->setContentsMargins(40, 36, 40, 0);
  titleRow->addWidget(title);
  column->addLayout(titleRow);
  auto* explain = TextLabel(QStringLiteral("To pair the headset with the computer, scan the QR code by using the "
                                           "headset passthrough feature."),
                            14, false, this);
  explain->setWordWrap(true);
  explain->setContentsMargins(40, 10, 40, 10);
  column->addWidget(explain);
  m_image = new QLabel(this);
  m_image->setObjectName(QStringLiteral("QRCode"));
  m_image->setFixedSize(kImageSide, kImageSide);
  m_image->setAlignment(Qt::AlignCenter);
  // A placeholder until a key is read and drawn.
  m_image->setPixmap(WindowIcon(QStringLiteral("xmark.circle"), 64));
  column->addWidget(m_image, 0, Qt::AlignHCenter);
  // The index comes from the headset: shown as it is, never as markup.
  m_text = TextLabel(QStringLiteral("empty"), 32, false, this);
  m_text->setObjectName(QStringLiteral("PairingIndex"));
  m_text->setAlignment(Qt::AlignCenter);
  column->addWidget(m_text, 0, Qt::AlignHCenter);
  auto* pair = new PillButton(QStringLiteral("Pair"), Qt::white, StandardBlue(), this);
  pair->setObjectName(QStringLiteral("Pair"));
  // The padding is appended after PillButton's own style, so it widens this button to 102 pixels
  // on each side.
  pair->setStyleSheet(pair->styleSheet() + QStringLiteral("QPushButton { padding: 6px 102px; }"));
  auto* pairRow = new QVBoxLayout();
  pairRow->setContentsMargins(0, 0, 0, 36);
  pairRow->addWidget(pair, 0, Qt::AlignHCenter);
  column->addLayout(pairRow);
  connect(pair, &QPushButton::clicked, this, [this] { OnPairButton(); });
  adjustSize();
}

QRCodeView::~QRCodeView() { cls.reset(); }

QString QRCodeView::text() const { return m_text->text(); }

void QRCodeView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The image and the index each read when they appear.
  ReadPairingData();
  ReadPairingData();
}

void QRCodeView::ReadPairingData() {
  if (!m_services.settings) return;
  // With no credential store supplied, the system store is filled in on first use and kept for
  // later reads.
  if (!m_services.credentials) m_services.credentials = SystemCredentialStore();
  // A key that is absent leaves the current image, the placeholder or an earlier code, in place.
  // The same goes for a missing index and the text below.
  if (auto key = m_services.credentials->Read(PairingKeyItem())) m_image->setPixmap(GenerateQRCode(*key));
  if (auto index = m_services.settings->String("PairingIndex")) {
    Info("(QRCodeView) Read pair index, " + *index + ", from shared user defaults.");
    m_text->setText(QString::fromStdString(*index));
  }
}

void QRCodeView::OnPairButton() {
  Info("Pair button pressed.");
  if (!m_services.settings) return;
  // Writes whatever the label shows: the index last read, or the initial text if none was read.
  std::string value = m_text->text().toStdString();
  m_services.settings->Set("AllowPairingIndex", value);
  Info("(QRCodeView) Wrote AllowPairingIndex, " + value + " to shared user defaults.");
}

QPixmap QRCodeView::GenerateQRCode(const std::string& key) {
  auto matrix = EncodeQrCode(key);
  if (!matrix) return WindowIcon(QStringLiteral("xmark.circle"), 64);
  // The quiet zone adds 4 modules on each side. A 21-module matrix becomes 29 modules, so the
  // scale is 216/29=7 and the image is 203 pixels square, within the 216-pixel label.
  const int modules = matrix->width + 2 * kQuietZone;
  // A matrix with more modules than 216 gets a scale of 1, not 0.
  const int scale = std::max(1, kImageSide / modules);
  // Grayscale8 stores one byte per pixel, so byte offsets in a scan line equal pixel x. 255 is
  // white and 0 is black.
  QImage image(modules * scale, modules * scale, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < matrix->width; ++y) {
    for (int x = 0; x < matrix->width; ++x) {
      if (!matrix->Dark(x, y)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        // Each dark module fills a scale×scale square: `scale` rows of `scale` bytes, shifted by
        // the quiet zone.
        auto* line = image.scanLine((y + kQuietZone) * scale + dy);
        std::fill_n(line + (x + kQuietZone) * scale, scale, 0);
      }
    }
  }
  return QPixmap::fromImage(image);
}

}  // namespace ulmo
