/*
 * Wraps the coordinator's engine view edge to edge and, on each Update, queues a load to the
 * coordinator only when the model's address differs from the last one recorded.
 */
#include "windows/mirror/WebView.h"

#include <QVBoxLayout>
#include <QWebEngineView>

#include "windows/mirror/WebViewCoordinator.h"

namespace ulmo {

WebView::WebView(std::shared_ptr<WebViewData> data, QWidget* parent)
    : QWidget(parent), m_data(data), m_coordinator(new WebViewCoordinator(*this, std::move(data))) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_coordinator->webView);
  Update(m_data);
}

WebView::~WebView() { delete m_coordinator; }

void WebView::Update(std::shared_ptr<WebViewData> data) {
  m_data = std::move(data);
  const std::optional<QUrl>& url = m_data ? m_data->url : std::optional<QUrl>();
  // Two empty addresses are equal, so repeated null models do nothing; going to no address only
  // records it, keeping the shown page.
  if (m_coordinator->loadedUrl == url) return;
  m_coordinator->loadedUrl = url;
  if (!url) return;
  // Loaded from the main queue, after the view's update has finished.
  QMetaObject::invokeMethod(
      m_coordinator, [coordinator = m_coordinator, address = *url] { coordinator->Load(address); },
      Qt::QueuedConnection);
}

}  // namespace ulmo
