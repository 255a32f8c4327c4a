#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace ulmo::test {

// Runs the Qt event loop for a while, or until the condition holds; the condition's last answer.
inline bool SpinEventLoop(int milliseconds, const std::function<bool()>& until = {}) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (until && until()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return until ? until() : true;
}

}  // namespace ulmo::test
