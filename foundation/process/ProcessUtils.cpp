#include "foundation/process/ProcessUtils.h"

#include <openssl/evp.h>

#include <mutex>

#include "foundation/runtime/MainQueue.h"
#include "foundation/settings/SettingsStore.h"
#include "platform/audio/AudioDevices.h"
#include "platform/windowsystem/WindowSystem.h"

namespace ulmo {

namespace {

std::mutex g_facilitiesMutex;
std::shared_ptr<AudioDevices> g_audioDevices;
std::shared_ptr<WindowSystem> g_windowSystem;

std::shared_ptr<AudioDevices> InstalledAudioDevices() {
  std::lock_guard lock(g_facilitiesMutex);
  return g_audioDevices;
}

std::shared_ptr<WindowSystem> InstalledWindowSystem() {
  std::lock_guard lock(g_facilitiesMutex);
  return g_windowSystem;
}

bool IsEventBlockWindow(WindowSystem& windows, WindowId window) {
  auto identifier = windows.Identifier(window);
  return identifier && identifier->find(kEventBlockWindowIdentifier) != std::string::npos;
}

}  // namespace

std::string RunShellCommand(std::string_view command) {
  return RunProcess({"/bin/sh", "-c", std::string(command)}).output;
}

std::vector<std::string> AudioServerRestartCommand(const SettingsStore* settings) {
  if (settings != nullptr) {
    auto configured = settings->Object(kAudioServerRestartCommandKey);
    if (configured && configured->is_array() && !configured->empty()) {
      std::vector<std::string> argv;
      for (const auto& part : *configured) {
        if (!part.is_string()) {
          argv.clear();
          break;
        }
        argv.push_back(part.get<std::string>());
      }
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
  return RunProcess(AudioServerRestartCommand(settings), options);
}

ProcessResult RunZshCommand() { return RunZshCommand(SystemSettings::shared().m_userDefault.get()); }

std::string Md5HexString(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

std::string Md5HexString(std::string_view bytes) {
  return Md5HexString(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool IsUlmoHubMicPresent(AudioDevices& devices) {
  auto names = devices.DeviceNames();
  if (!names) return false;
  for (const auto& name : *names) {
    if (name == kUlmoHubMicName) return true;
  }
  return false;
}

bool IsUlmoHubMicPresent() {
  auto devices = InstalledAudioDevices();
  return devices && IsUlmoHubMicPresent(*devices);
}

void ShowEventBlockWindow(WindowSystem& windows) {
  for (WindowId window : windows.Windows()) {
    if (!IsEventBlockWindow(windows, window)) continue;
    PixelSize display = windows.MainDisplayPixels();
    windows.MoveTopLeft(window, display.width / 2 - 100, display.height / 2 + 100);
    windows.SetCollectionBehavior(window, WindowSystem::kJoinsAllSpaces | WindowSystem::kStationary |
                                              WindowSystem::kFullScreenAuxiliary);
    windows.OrderFrontRegardless(window);
    windows.SetBackgroundColor(window, WindowColor{0.6, 0.6, 0.6, 0.0});
    windows.HideStandardButtons(window);
    windows.SetLevel(window, WindowSystem::kScreenSaverLevel);
  }
}

void HideEventBlockWindow(WindowSystem& windows) {
  for (WindowId window : windows.Windows()) {
    if (!IsEventBlockWindow(windows, window)) continue;
    windows.OrderOut(window);
    windows.SetBackgroundColor(window, WindowColor{1.0, 0.0, 0.0, 0.0});
  }
}

void ShowEventBlockWindow() {
  auto windows = InstalledWindowSystem();
  if (!windows) return;
  MainQueue::Shared().sync([&] { ShowEventBlockWindow(*windows); });
}

void HideEventBlockWindow() {
  auto windows = InstalledWindowSystem();
  if (!windows) return;
  MainQueue::Shared().sync([&] { HideEventBlockWindow(*windows); });
}

void InstallAudioDevices(std::shared_ptr<AudioDevices> devices) {
  std::lock_guard lock(g_facilitiesMutex);
  g_audioDevices = std::move(devices);
}

void InstallWindowSystem(std::shared_ptr<WindowSystem> windows) {
  std::lock_guard lock(g_facilitiesMutex);
  g_windowSystem = std::move(windows);
}

}  // namespace ulmo
