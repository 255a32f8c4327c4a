#pragma once

#include <optional>

#include <QUrl>

namespace ulmo {

// The address a web view shows; the content view makes a new one each time it builds its content.
struct WebViewData {
  explicit WebViewData(std::optional<QUrl> url) : url(std::move(url)) {}
  std::optional<QUrl> url;
};

}  // namespace ulmo
