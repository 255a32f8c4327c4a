#pragma once

#include <optional>
#include <string>

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "windows/mirror/WebEngineStart.h"

class QLabel;

namespace ulmo {

class HubServer;
class WebView;

// The web mirror window's content: asks the headset to start its cast page while shown and to
// stop it once gone, and shows the page at the address the headset answers with. Until then it
// loads nothing; when there is nothing to show, the window says why in one line of its own.
class ContentView : public QWidget {
 public:
  // `environment`: what decides whether the web engine can start; this process's when none.
  explicit ContentView(HubServer& hub, QWidget* parent = nullptr,
                       std::optional<WebEngineEnvironment> environment = std::nullopt);
  ~ContentView() override;

  // The cast page's address; none until the headset has answered with one the window accepts.
  const std::optional<QUrl>& url() const { return m_url; }
  // None where the web engine cannot start; the window then shows why.
  WebView* webView() const { return m_webView; }
  QLabel* problemMessage() const { return m_message; }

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
  // What keeps the web view from running at all; stays for the window's life.
  void ShowProblem(const std::string& text);
  // What kept the page from showing; the next address the headset answers with replaces it.
  void ShowPageProblem(const std::string& text);
  void ShowMessage(const std::string& text);

  HubServer& m_hub;
  std::optional<QUrl> m_url;
  std::optional<WebEngineEnvironment> m_environment;
  WebView* m_webView = nullptr;
  QLabel* m_message = nullptr;
  bool m_pageProblemShown = false;
  bool m_shown = false;
};

}  // namespace ulmo
