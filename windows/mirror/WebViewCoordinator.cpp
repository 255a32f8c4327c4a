#include "windows/mirror/WebViewCoordinator.h"

#include <mutex>

#include <QFile>
#include <QMessageBox>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "foundation/log/Log.h"
#include "windows/mirror/HubHandlerEndpoint.h"
#include "windows/mirror/ScriptMessage.h"
#include "windows/mirror/WebView.h"

namespace ulmo {
namespace {

constexpr int kLoadTimeoutMs = 60 * 1000;

// Gives the page window.webkit.messageHandlers.hubHandler.postMessage at document creation. The
// channel connects only after the page's first scripts may have run, so posts made before wait in
// a short queue and are sent in order once it is there.
constexpr const char* kHubHandlerShim = R"JS(
(function () {
  var queue = [];
  var endpoint = null;
  function post(value) {
    var text;
    try { text = JSON.stringify(value === undefined ? null : value); } catch (e) { text = JSON.stringify(String(value)); }
    if (text === undefined) text = 'null';
    if (endpoint) { endpoint.postMessage(text); return; }
    if (queue.length < 256) queue.push(text);
  }
  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = window.webkit.messageHandlers || {};
  window.webkit.messageHandlers.hubHandler = { postMessage: post };
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    endpoint = channel.objects.hubHandler;
    var waiting = queue;
    queue = [];
    waiting.forEach(function (text) { endpoint.postMessage(text); });
  });
})();
)JS";

QString ChannelScript() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!file.open(QIODevice::ReadOnly)) {
    WriteUlmoHubLog(LogLevel::error, "(ContentView) The web channel's script is missing; hubHandler is not offered.",
                    "");
    return {};
  }
  return QString::fromUtf8(file.readAll());
}

std::mutex g_alertMutex;
WebViewCoordinator::AlertPresenter g_alertPresenter;

void ShowAlert(const QString& message, const QString& informative) {
  WebViewCoordinator::AlertPresenter presenter;
  {
    std::lock_guard lock(g_alertMutex);
    presenter = g_alertPresenter;
  }
  if (presenter) {
    presenter(message, informative);
    return;
  }
  QMessageBox box(QMessageBox::Warning, QString(), message, QMessageBox::Ok);
  box.setInformativeText(informative);
  box.exec();
}

// Chromium's code for a load that a newer one replaced or that was stopped.
constexpr int kAborted = -3;

}  // namespace

WebViewCoordinator::WebViewCoordinator(WebView& parentView, std::shared_ptr<WebViewData> model)
    : QObject(&parentView), parent(parentView), data(std::move(model)) {
  // A private profile: the mirror page keeps no cookies or cache on disk, and the user agent
  // stays this view's own.
  m_profile = new QWebEngineProfile(this);
  m_profile->setHttpUserAgent(QString::fromLatin1(kMirrorUserAgent));
  m_profile->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  // The engine's own error page comes with its buttons and its words; the window says what
  // happened in its own words instead (onPageUnreachable).
  m_profile->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);

  auto* view = new QWebEngineView();
  auto* page = new QWebEnginePage(m_profile, view);
  view->setPage(page);
  webView = view;

  m_endpoint = new HubHandlerEndpoint([this](const QString& posted) { DidReceiveScriptMessage(posted); }, this);
  m_channel = new QWebChannel(this);
  m_channel->registerObject(QStringLiteral("hubHandler"), m_endpoint);
  page->setWebChannel(m_channel, QWebEngineScript::MainWorld);
  if (QString channelScript = ChannelScript(); !channelScript.isEmpty()) {
    QWebEngineScript script;
    script.setName(QStringLiteral("hubHandler"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(channelScript + QString::fromUtf8(kHubHandlerShim));
    page->scripts().insert(script);
  }

  // Where the page draws no background it shows the window's colour. Not a transparent page: on
  // an X11 window without an alpha channel the view then stays a blank grey until the window is
  // first resized.
  page->setBackgroundColor(parentView.palette().color(QPalette::Window));

  m_loadTimeout.setSingleShot(true);
  m_loadTimeout.setInterval(kLoadTimeoutMs);
  connect(&m_loadTimeout, &QTimer::timeout, this, [this] {
    // The stop reports an aborted load, which is no failure of its own: the time-out is.
    if (webView) webView->stop();
    if (onPageUnreachable) onPageUnreachable();
  });
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
            if (status != QWebEnginePage::NormalTerminationStatus && onEngineFailed) onEngineFailed();
          });
  connect(page, &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& info) { OnLoadingChanged(info); });
}

WebViewCoordinator::~WebViewCoordinator() {
  // The page must go before the profile it was made with.
  delete webView.data();
}

void WebViewCoordinator::Load(const QUrl& url) {
  if (!webView) return;
  m_loadTimeout.start();
  webView->load(url);
}

void WebViewCoordinator::OnLoadingChanged(const QWebEngineLoadingInfo& info) {
  if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
  m_loadTimeout.stop();
  if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
  // A load replaced by a newer one is no failure.
  if (info.errorCode() == kAborted) return;
  // A page that was never reached was never committed: the view still holds what it had before
  // (nothing, at first). Only a failure of a page that had begun to show raises the alert.
  if (!webView || webView->url() != info.url()) {
    if (onPageUnreachable) onPageUnreachable();
    return;
  }
  ShowAlert(QStringLiteral("Navigation Error"), info.errorString());
}

void WebViewCoordinator::DidReceiveScriptMessage(const QString& posted) {
  auto text = ScriptMessageText(posted.toStdString());
  if (!text) {
    WriteUlmoHubLog(LogLevel::warning,
                    "(ULMOHubManager) A message to hubHandler was dropped: not a posted value or longer than " +
                        std::to_string(kMaxScriptMessageBytes) + " bytes.",
                    "");
    return;
  }
  WriteUlmoHubLog(LogLevel::info, "(ULMOHubManager) message: " + *text, "");
}

void WebViewCoordinator::SetAlertPresenter(AlertPresenter presenter) {
  std::lock_guard lock(g_alertMutex);
  g_alertPresenter = std::move(presenter);
}

}  // namespace ulmo
