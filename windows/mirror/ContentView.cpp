#include "windows/mirror/ContentView.h"

#include <atomic>

#include <QHideEvent>
#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"
#include "hub_server/HubServer.h"
#include "windows/mirror/MirrorAddress.h"
#include "windows/mirror/WebView.h"
#include "windows/mirror/WebViewCoordinator.h"

namespace ulmo {
namespace {

void Info(const std::string& line) { WriteUlmoHubLog(LogLevel::info, "(ContentView) " + line, ""); }

constexpr const char* kUnreachableText = "The headset's mirror page could not be reached.";
constexpr const char* kRefusedText = "The headset answered with an address the mirror cannot open.";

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

ContentView::ContentView(HubServer& hub, QWidget* parent, std::optional<WebEngineEnvironment> environment)
    : QWidget(parent), m_hub(hub), m_environment(std::move(environment)) {
  Info("init.");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (auto problem = WebEngineStartProblem(m_environment ? *m_environment : WebEngineEnvironment::OfThisProcess())) {
    ShowProblem(*problem);
    return;
  }
  m_webView = new WebView(std::make_shared<WebViewData>(m_url), this);
  layout->addWidget(m_webView);
  // A page process that dies leaves a blank view: say so instead.
  QPointer<ContentView> self(this);
  m_webView->Coordinator().onEngineFailed = [self] {
    if (self) self->ShowProblem(WebEngineFailedText());
  };
  m_webView->Coordinator().onPageUnreachable = [self] {
    // The engine may report one failed load more than once.
    if (!self || self->m_pageProblemShown) return;
    WriteUlmoHubLog(LogLevel::warning,
                    "(ContentView) " + std::string(kUnreachableText) + " " +
                        self->m_url.value_or(QUrl()).toString().toStdString(),
                    "");
    self->ShowPageProblem(kUnreachableText);
  };
}

void ContentView::ShowProblem(const std::string& text) {
  // Logged once per process: the window may be opened again and again.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) WriteUlmoHubLog(LogLevel::error, "(ContentView) " + text, "");
  m_pageProblemShown = false;
  ShowMessage(text);
}

void ContentView::ShowPageProblem(const std::string& text) {
  // What keeps the engine from running says more than what a page did.
  if (m_message && !m_message->isHidden() && !m_pageProblemShown) return;
  m_pageProblemShown = true;
  ShowMessage(text);
}

void ContentView::ShowMessage(const std::string& text) {
  if (!m_message) {
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("MirrorProblem"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setContentsMargins(40, 40, 40, 40);
    layout()->addWidget(m_message);
    // The wrapped text would otherwise size the window to its own few lines.
    setMinimumSize(sizeHint());
  }
  m_message->setText(QString::fromStdString(text));
  m_message->show();
  if (m_webView) m_webView->hide();
}

ContentView::~ContentView() {
  if (m_shown) OnDisappear();
}

void ContentView::OnAppear() {
  // Without a web view nothing could show the headset's page: it is not asked to start one.
  if (!m_webView) return;
  QPointer<ContentView> self(this);
  m_hub.SetWebRtcCallback([self](const nlohmann::json& info) { OnMirrorInfo(self, info); });
  m_hub.SendWebRtcCommand("Start");
}

void ContentView::OnDisappear() {
  if (!m_webView) return;
  m_hub.SendWebRtcCommand("Stop");
}

void ContentView::OnMirrorInfo(QPointer<ContentView> view, const nlohmann::json& info) {
  auto url = MirrorUrl(info);
  if (!url) {
    // The answer stays out of the web view; what it held is shown, bounded, in the log.
    std::string shown = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (shown.size() > 256) shown = shown.substr(0, 256) + "...";
    WriteUlmoHubLog(LogLevel::warning, "(ContentView) Mirror address refused: " + shown, "");
    // A page already on show stays; an empty window says why it stays empty.
    MainQueue::Shared().async([view] {
      if (view && view->m_webView && !view->m_url) view->ShowPageProblem(kRefusedText);
    });
    return;
  }
  MainQueue::Shared().async([view, address = *url] {
    if (view) view->SetUrl(address);
  });
  Info("Mirror url: " + url->toString().toStdString());
}

void ContentView::SetUrl(const QUrl& url) {
  const bool changed = m_url != url;
  m_url = url;
  if (!m_webView) return;
  if (changed && m_pageProblemShown) {
    // A new address gets its chance on the empty window again.
    m_pageProblemShown = false;
    m_message->hide();
    m_webView->show();
  }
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
