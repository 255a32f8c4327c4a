#include "windows/mirror/ContentView.h"

#include <QHideEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"
#include "hub_server/HubServer.h"
#include "windows/mirror/MirrorAddress.h"
#include "windows/mirror/WebView.h"

namespace ulmo {
namespace {

void Info(const std::string& line) { WriteUlmoHubLog(LogLevel::info, "(ContentView) " + line, ""); }

// An address the headset announced, as the web view gets it: built part by part, never spliced.
std::optional<QUrl> MirrorUrl(const nlohmann::json& info) {
  auto ip = info.find("IP");
  auto port = info.find("Port");
  if (ip == info.end() || !ip->is_string() || port == info.end() || !port->is_number_integer()) return std::nullopt;
  auto address = ParseMirrorAddress(ip->get_ref<const std::string&>(), port->get<std::int64_t>());
  if (!address) return std::nullopt;
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QString::fromStdString(address->host), QUrl::StrictMode);
  url.setPort(address->port);
  url.setPath(QStringLiteral("/cast"));
  if (!url.isValid()) return std::nullopt;
  return url;
}

}  // namespace

ContentView::ContentView(HubServer& hub, QWidget* parent)
    : QWidget(parent), m_hub(hub), m_url(QStringLiteral("http://127.0.0.1")) {
  Info("init.");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_webView = new WebView(std::make_shared<WebViewData>(m_url), this);
  layout->addWidget(m_webView);
}

ContentView::~ContentView() {
  if (m_shown) OnDisappear();
}

void ContentView::OnAppear() {
  QPointer<ContentView> self(this);
  m_hub.SetWebRtcCallback([self](const nlohmann::json& info) { OnMirrorInfo(self, info); });
  m_hub.SendWebRtcCommand("Start");
}

void ContentView::OnDisappear() { m_hub.SendWebRtcCommand("Stop"); }

void ContentView::OnMirrorInfo(QPointer<ContentView> view, const nlohmann::json& info) {
  auto url = MirrorUrl(info);
  if (!url) {
    // The answer stays out of the web view; what it held is shown, bounded, in the log.
    std::string shown = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (shown.size() > 256) shown = shown.substr(0, 256) + "...";
    WriteUlmoHubLog(LogLevel::warning, "(ContentView) Mirror address refused: " + shown, "");
    return;
  }
  MainQueue::Shared().async([view, address = *url] {
    if (view) view->SetUrl(address);
  });
  Info("Mirror url: " + url->toString().toStdString());
}

void ContentView::SetUrl(const QUrl& url) {
  m_url = url;
  // Content is built anew from the current address; the web view loads it unless it already has.
  m_webView->Update(std::make_shared<WebViewData>(m_url));
}

void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (m_shown) return;
  m_shown = true;
  OnAppear();
}

void ContentView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Minimising is not leaving: only a hide by the program (closing) counts.
  if (!m_shown || event->spontaneous()) return;
  m_shown = false;
  OnDisappear();
}

}  // namespace ulmo
