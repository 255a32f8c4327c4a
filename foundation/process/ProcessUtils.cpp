/*
 * Runs shell texts and the configurable audio-server restart through RunProcess, turns bytes into
 * MD5 hex, and passes device and window queries on to calls the application installs. The
 * installed calls sit in globals guarded by one mutex. Each use copies the std::function under the
 * lock and calls the copy without it, so an Install running at the same time cannot swap it
 * halfway through. Showing and hiding the windows run on the main queue through sync.
 */
#include "foundation/process/ProcessUtils.h"

#include <openssl/evp.h>

#include <mutex>

#include "foundation/runtime/MainQueue.h"
#include "foundation/settings/SettingsStore.h"

namespace ulmo {

namespace {

// Installed by the application, which owns the facilities behind them; copied out under the lock
// and called without it.
std::mutex g_facilitiesMutex;
// All three stay empty until installed; while empty, the argument-less calls give false or do
// nothing.
DeviceNamesCall g_deviceNames;
std::function<void()> g_showEventBlockWindow;
std::function<void()> g_hideEventBlockWindow;

template <typename Call>
Call Installed(const Call& call) {
  // The copy is made while the lock is held and returned by value, so the caller holds it after
  // the lock is released.
  std::lock_guard lock(g_facilitiesMutex);
  return call;
}

}  // namespace

std::string RunShellCommand(std::string_view command) {
  // Default options: standard error and input stay the application's, and the exit status and any
  // launch error are dropped.
  return RunProcess({"/bin/sh", "-c", std::string(command)}).output;
}

std::vector<std::string> AudioServerRestartCommand(const SettingsStore* settings) {
  if (settings != nullptr) {
    auto configured = settings->Object(kAudioServerRestartCommandKey);
    // A missing, non-array or empty setting falls back to the default command.
    if (configured && configured->is_array() && !configured->empty()) {
      std::vector<std::string> argv;
      for (const auto& part : *configured) {
        // One element that is not a string rejects the whole array, so the default is used.
        if (!part.is_string()) {
          argv.clear();
          break;
        }
        argv.push_back(part.get<std::string>());
      }
      // An empty program name also falls back to the default.
      if (!argv.empty() && !argv[0].empty()) return argv;
    }
  }
  // Whichever of the sound services runs for the user is restarted; the others are left alone.
  return {"systemctl", "--user", "try-restart", "pipewire.service", "pipewire-pulse.service", "pulseaudio.service"};
}

ProcessResult RunZshCommand(const SettingsStore* settings) {
  ProcessOptions options;
  options.captureStandardError = true;
  options.nullStandardInput = true;
  // Merging standard error means the restart command's complaints come back in output.
  return RunProcess(AudioServerRestartCommand(settings), options);
}

// Uses the shared settings' m_userDefault; a null store gives the default command.
ProcessResult RunZshCommand() { return RunZshCommand(SystemSettings::shared().m_userDefault.get()); }

std::string Md5HexString(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // For MD5 the length comes back as 16, so the hex text has 32 digits.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: a byte 0xa7 gives "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

std::string Md5HexString(std::string_view bytes) {
  return Md5HexString(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool IsUlmoHubMicPresent(const std::optional<std::vector<std::string>>& deviceNames) {
  if (!deviceNames) return false;
  for (const auto& name : *deviceNames) {
    // Exact, case-sensitive match: "ulmo hub mic" does not count.
    if (name == kUlmoHubMicName) return true;
  }
  return false;
}

bool IsUlmoHubMicPresent() {
  auto deviceNames = Installed(g_deviceNames);
  // No installed call, or one answering nullopt, gives false.
  return deviceNames && IsUlmoHubMicPresent(deviceNames());
}

void ShowEventBlockWindow() {
  auto show = Installed(g_showEventBlockWindow);
  // sync returns only after show has run on the main queue.
  if (show) MainQueue::Shared().sync(show);
}

void HideEventBlockWindow() {
  auto hide = Installed(g_hideEventBlockWindow);
  if (hide) MainQueue::Shared().sync(hide);
}

void InstallDeviceNames(DeviceNamesCall deviceNames) {
  std::lock_guard lock(g_facilitiesMutex);
  // An empty function uninstalls, after which IsUlmoHubMicPresent() gives false.
  g_deviceNames = std::move(deviceNames);
}

void InstallEventBlockWindow(std::function<void()> show, std::function<void()> hide) {
  std::lock_guard lock(g_facilitiesMutex);
  g_showEventBlockWindow = std::move(show);
  g_hideEventBlockWindow = std::move(hide);
}

}  // namespace ulmo
