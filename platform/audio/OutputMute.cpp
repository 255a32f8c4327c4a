#include "platform/audio/OutputMute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "foundation/io/Fd.h"

namespace ulmo {

OutputMute::OutputMute(std::shared_ptr<AudioDevices> devices, std::filesystem::path record)
    : m_devices(std::move(devices)), m_record(std::move(record)) {}

bool OutputMute::Mute(const std::string& sinkName) {
  std::lock_guard lock(m_mutex);
  // Another sink held (the default output changed between two sessions): give that one back first.
  if (m_hold && m_hold->sink != sinkName) {
    if (m_devices->SinkMute(m_hold->sink) == true) m_devices->SetSinkMute(m_hold->sink, m_hold->before);
    m_hold.reset();
    RemoveRecord();
  }
  if (!m_hold) {
    const auto before = m_devices->SinkMute(sinkName);
    if (!before) return false;
    m_hold = Hold{sinkName, *before};
    WriteRecord(*m_hold);
  }
  return m_devices->SetSinkMute(sinkName, true);
}

OutputMute::GiveBackResult OutputMute::GiveBack(AudioDevices& devices, const Hold& hold) {
  const auto now = devices.SinkMute(hold.sink);
  // A sink that is gone has nothing to give back to; a server that does not answer may later.
  if (!now) return devices.Sinks() ? GiveBackResult::leftAlone : GiveBackResult::unreachable;
  // We left it muted; anything else is someone's choice since.
  if (!*now) return GiveBackResult::leftAlone;
  if (!hold.before) devices.SetSinkMute(hold.sink, false);
  return GiveBackResult::givenBack;
}

OutputMute::GiveBackResult OutputMute::GiveBack() {
  std::lock_guard lock(m_mutex);
  if (!m_hold) return GiveBackResult::nothingHeld;
  const auto result = GiveBack(*m_devices, *m_hold);
  if (result == GiveBackResult::unreachable) return result;
  m_hold.reset();
  RemoveRecord();
  return result;
}

std::optional<std::string> OutputMute::Held() const {
  std::lock_guard lock(m_mutex);
  if (!m_hold) return std::nullopt;
  return m_hold->sink;
}

void OutputMute::WriteRecord(const Hold& hold) const {
  if (m_record.empty()) return;
  // Written whole beside the record and renamed over it; the new file is made, never followed.
  const auto fresh = m_record.string() + ".new";
  ::unlink(fresh.c_str());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = WriteFully(fd, hold.sink + "\n" + (hold.before ? "1" : "0") + "\n");
  ::close(fd);
  if (!written || ::rename(fresh.c_str(), m_record.c_str()) != 0) ::unlink(fresh.c_str());
}

void OutputMute::RemoveRecord() const {
  if (!m_record.empty()) ::unlink(m_record.c_str());
}

OutputMute::Leftover OutputMute::GiveBackLeftover(AudioDevices& devices, const std::filesystem::path& record) {
  Leftover leftover;
  // Only a record of our own is believed: in a shared temporary folder the name may be someone else's.
  const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return leftover;
  struct stat info {};
  char text[512];
  ssize_t length = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    length = ::read(fd, text, sizeof text);
  }
  ::close(fd);
  if (length < 0) return leftover;
  std::istringstream in(std::string(text, static_cast<std::size_t>(length)));
  Hold hold;
  std::string before;
  const bool whole = std::getline(in, hold.sink) && std::getline(in, before) && !hold.sink.empty() &&
                     (before == "0" || before == "1");
  if (whole) {
    hold.before = before == "1";
    leftover.sink = hold.sink;
    leftover.result = GiveBack(devices, hold);
    if (leftover.result == GiveBackResult::unreachable) return leftover;
  }
  ::unlink(record.c_str());
  return leftover;
}

}  // namespace ulmo
