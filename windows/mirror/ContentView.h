#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <nlohmann/json.hpp>

namespace ulmo {

class HubServer;
class WebView;

// The web mirror window's content: asks the headset to start its cast page while shown and to
// stop it once gone, and shows the page at the address the headset answers with.
class ContentView : public QWidget {
 public:
  explicit ContentView(HubServer& hub, QWidget* parent = nullptr);
  ~ContentView() override;

  const QUrl& url() const { return m_url; }
  WebView* webView() const { return m_webView; }

  void OnAppear();
  void OnDisappear();
  // The headset's answer ("IP", "Port"), on the hub channel's queue. The address reaches the view
  // on the main thread, and only while it exists.
  static void OnMirrorInfo(QPointer<ContentView> view, const nlohmann::json& info);

  QSize sizeHint() const override { return {960, 600}; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void SetUrl(const QUrl& url);

  HubServer& m_hub;
  QUrl m_url;
  WebView* m_webView;
  bool m_shown = false;
};

}  // namespace ulmo
