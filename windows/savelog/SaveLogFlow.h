#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/runtime/Executor.h"
#include "windows/hub/HubTransfers.h"

namespace ulmo {

// What the log-export window does, without its widgets: the computer's archive, the one-second
// state machine around the headset's collection, the reveal. Main thread only, but for the two
// progress callbacks, which hand their values to the main queue.
class SaveLogFlow {
 public:
  struct Dependencies {
    HubTransfers* hub = nullptr;
    Executor* mainQueue = nullptr;
    std::function<std::filesystem::path()> downloadsFolder;
    // The computer's log folder (its name becomes the archive's root).
    std::function<std::filesystem::path()> logFolder;
    // The application's display name; none: the computer's archive is not written.
    std::function<std::optional<std::string>()> displayName;
    // "ClientConnectType" of the shared settings; none when they cannot be read.
    std::function<std::optional<std::int64_t>()> connectType;
    std::function<void(const std::filesystem::path&)> reveal;
    std::function<void()> closeKeyWindow;
    std::function<void(const std::string&)> openUrl;
    std::function<void(const std::string&)> print;
    std::string supportAddress;
    // Ticks to wait for the headset's archive to be written once everything was received.
    int archiveWaitTicks = 10;
    // Ticks a collection may go without a word from the headset before it counts as not collected.
    int collectQuietTicks = 60;
  };

  struct State {
    std::string txtTitle = "Collect log...";
    std::string txtDescription = "Collecting server log";
    double progress = 0;
    bool isCurrentConnectStatus = true;
    bool isPreviousDisconnectStatus = true;
    int waitDeviceCountDown = 120;
    std::optional<std::filesystem::path> saveLogPath;
    bool timerRunning = true;
    int archiveWaits = 0;
    // How the hub server said the collection ended (none while it goes on).
    std::optional<CollectLogEnd> collectEnd;
    int quietTicks = 0;
    std::function<void()> onChange;
  };

  static constexpr const char* kArchiveName = "ULMODeskLog.zip";
  static constexpr const char* kHeadsetArchiveName = "ULMODeskHmdLog.zip";

  explicit SaveLogFlow(Dependencies deps);

  void StartExport();
  void CollectPcLog(const std::filesystem::path& folder);
  // False once the timer has stopped for good.
  bool OnTimerTick();
  void ResetAndReveal();
  // Opens a link of the description; always handled.
  bool OpenLink(const std::string& url);

  State& state() { return *m_state; }

 private:
  void Print(const std::string& line) const;
  void LogAndPrint(const std::string& line) const;
  void StartHeadsetCollection();
  void FinishWithHeadset();
  // The end without the headset's log: says so, logs why, shows the computer's archive.
  void FinishWithoutHeadset(const std::string& why);
  std::filesystem::path SaveFolder() const;

  Dependencies m_deps;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace ulmo
