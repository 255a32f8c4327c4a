#pragma once

#include <memory>

#include <QObject>
#include <QSocketNotifier>

namespace ulmo {

// Turns SIGTERM, SIGINT and SIGHUP into an ordinary quit of the event loop, so the terminate
// handler runs (and the default input device is restored) however the program is stopped.
class SignalBridge : public QObject {
 public:
  SignalBridge();
  ~SignalBridge() override;

 private:
  static void OnSignal(int);
  std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace ulmo
