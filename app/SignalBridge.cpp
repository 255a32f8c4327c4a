#include "app/SignalBridge.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

namespace ulmo {

namespace {
int g_pipe[2] = {-1, -1};
}

void SignalBridge::OnSignal(int number) {
  // Only async-signal-safe work here: one byte into the socket the event loop watches.
  char byte = static_cast<char>(number);
  [[maybe_unused]] auto written = ::write(g_pipe[0], &byte, 1);
}

SignalBridge::SignalBridge() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0) return;
  m_notifier = std::make_unique<QSocketNotifier>(g_pipe[1], QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, [] {
    char byte = 0;
    [[maybe_unused]] auto got = ::read(g_pipe[1], &byte, 1);
    // exit(), not quit(): a quit asks every window to close first, and a window may refuse.
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = &SignalBridge::OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
}

SignalBridge::~SignalBridge() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
  m_notifier.reset();
  for (int& fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace ulmo
