#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "windows/mirror/WebViewData.h"

class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace ulmo {

class WebView;
class HubHandlerEndpoint;

// The one user agent of the mirror's web view.
inline constexpr const char* kMirrorUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/15.6 "
    "Safari/605.1.15/ULMOHUB";

// The web view of one WebView and what it reports: failed navigations and the page's posts to
// "hubHandler". Main thread only.
class WebViewCoordinator : public QObject {
 public:
  // Shows the failure alert; tests replace the modal box.
  using AlertPresenter = std::function<void(const QString& message, const QString& informative)>;

  WebViewCoordinator(WebView& parent, std::shared_ptr<WebViewData> data);
  ~WebViewCoordinator() override;

  WebView& parent;
  std::shared_ptr<WebViewData> data;
  QPointer<QWebEngineView> webView;
  std::optional<QUrl> loadedUrl;
  // Called when the engine's page process ended abnormally (the view then stays blank).
  std::function<void()> onEngineFailed;
  // Called when a page could not be reached at all, or did not answer within the load's limit:
  // nothing of it was shown, and the engine shows no page of its own instead.
  std::function<void()> onPageUnreachable;

  // Loads an address with the 60-second limit.
  void Load(const QUrl& url);
  // The message handler: logs one posted body.
  void DidReceiveScriptMessage(const QString& posted);

  static void SetAlertPresenter(AlertPresenter presenter);

 private:
  void OnLoadingChanged(const QWebEngineLoadingInfo& info);

  QWebEngineProfile* m_profile = nullptr;
  QWebChannel* m_channel = nullptr;
  HubHandlerEndpoint* m_endpoint = nullptr;
  QTimer m_loadTimeout;
};

}  // namespace ulmo
