#pragma once

#include <functional>

#include <QObject>
#include <QString>

namespace ulmo {

// What the page sees of the program as "hubHandler": one method and nothing else, so a page
// script that talks to the channel directly reaches no other object or method.
class HubHandlerEndpoint : public QObject {
  Q_OBJECT
 public:
  using Sink = std::function<void(const QString&)>;
  explicit HubHandlerEndpoint(Sink sink, QObject* parent = nullptr) : QObject(parent), m_sink(std::move(sink)) {}

  // The JSON encoding of one posted value.
  Q_INVOKABLE void postMessage(const QString& body) {
    if (m_sink) m_sink(body);
  }

 private:
  Sink m_sink;
};

}  // namespace ulmo
