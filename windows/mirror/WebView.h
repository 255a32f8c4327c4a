#pragma once

#include <memory>

#include <QWidget>

#include "windows/mirror/WebViewData.h"

namespace ulmo {

class WebViewCoordinator;

// The embedded web view and its coordinator, which lives as long as this view. Each Update with a
// model loads the model's address unless it is the one loaded last.
class WebView : public QWidget {
 public:
  explicit WebView(std::shared_ptr<WebViewData> data, QWidget* parent = nullptr);
  ~WebView() override;

  void Update(std::shared_ptr<WebViewData> data);
  const std::shared_ptr<WebViewData>& data() const { return m_data; }
  WebViewCoordinator& Coordinator() const { return *m_coordinator; }

 private:
  std::shared_ptr<WebViewData> m_data;
  WebViewCoordinator* m_coordinator;
};

}  // namespace ulmo
