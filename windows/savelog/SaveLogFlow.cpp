/*
 * Runs the log export without widgets. StartExport zips the computer's log folder into the save
 * folder and hooks the hub's progress and end callbacks; each timer tick then calls OnTimerTick
 * until it returns false. A tick starts a headset collection when a headset connects after a
 * disconnect. The run ends in FinishWithHeadset, which adds the headset's archive to the
 * computer's, or in FinishWithoutHeadset. Callbacks and ticks share one State through a
 * shared_ptr, and onChange is called after changes.
 */
#include "windows/savelog/SaveLogFlow.h"

#include <algorithm>
#include <iostream>

#include "foundation/log/Log.h"
#include "windows/savelog/LogArchive.h"

namespace ulmo {

namespace {

void Info(const std::string& text) { WriteUlmoHubLog(LogLevel::info, text, ""); }
void Warn(const std::string& text) { WriteUlmoHubLog(LogLevel::warning, text, ""); }

std::string FileUrl(const std::filesystem::path& path) { return "file://" + path.string(); }

}  // namespace

SaveLogFlow::SaveLogFlow(Dependencies deps) : m_deps(std::move(deps)) {}

void SaveLogFlow::Print(const std::string& line) const {
  if (m_deps.print) {
    m_deps.print(line);
  } else {
    std::cout << line << std::endl;
  }
}

void SaveLogFlow::LogAndPrint(const std::string& line) const {
  Info(line);
  Print(line);
}

// Before StartExport sets a path, this falls back to the current downloads folder.
std::filesystem::path SaveLogFlow::SaveFolder() const { return m_state->saveLogPath.value_or(m_deps.downloadsFolder()); }

void SaveLogFlow::StartExport() {
  m_state->saveLogPath = m_deps.downloadsFolder();
  std::error_code error;
  // A folder that cannot be made is only printed; the export goes on.
  if (!std::filesystem::exists(*m_state->saveLogPath, error)) {
    std::filesystem::create_directories(*m_state->saveLogPath, error);
    if (error) Print(error.message());
  }
  CollectPcLog(*m_state->saveLogPath);
  std::shared_ptr<State> state = m_state;
  Executor* mainQueue = m_deps.mainQueue;
  // Each value is handed to the main queue; the copied State pointer keeps the State alive, and
  // any progress clears quietTicks as a sign of life.
  auto apply = [state, mainQueue](double value) {
    mainQueue->async([state, value] {
      state->progress = value;
      state->quietTicks = 0;
      if (state->onChange) state->onChange();
    });
  };
  // Collection fills the first half of the bar and upload the second: 50 percent collected gives
  // 0.25, and an upload share of 0.4 gives 0.7.
  m_deps.hub->SetCollectLogProgressCallback([apply](double percent) { apply(percent / 200.0); });
  m_deps.hub->SetUploadLogProgressCallback([apply](double share) { apply(share * 0.5 + 0.5); });
  m_deps.hub->SetCollectLogEndCallback([state, mainQueue](CollectLogEnd end) {
    mainQueue->async([state, end] {
      // Ends that arrive after the timer stopped change nothing.
      if (!state->timerRunning) return;
      if (end == CollectLogEnd::LinkEnded) {
        // The upload went with the link; the next tick with a headset asks again, from an empty bar.
        Info("The headset's link ended during the log collection; collect again when it is back");
        state->isPreviousDisconnectStatus = true;
        state->progress = 0;
        state->archiveWaits = 0;
      } else {
        state->collectEnd = end;
        // Written fills the bar even if the last upload value fell short, so the next connected
        // tick finishes.
        if (end == CollectLogEnd::Written) state->progress = std::max(state->progress, 1.0);
      }
      state->quietTicks = 0;
      if (state->onChange) state->onChange();
    });
  });
}

void SaveLogFlow::CollectPcLog(const std::filesystem::path& folder) {
  Info("Start collect PC side log.");
  auto name = m_deps.displayName ? m_deps.displayName() : std::nullopt;
  Print("Lof folder name: " + (name ? "Optional(\"" + *name + "\")" : std::string("nil")));
  // No name means no archive, and the bar stays where it was.
  if (!name) return;
  std::filesystem::path logFolder = m_deps.logFolder();
  std::error_code error;
  if (std::filesystem::is_directory(logFolder, error)) {
    Print("The directory exists.");
  } else if (std::filesystem::exists(logFolder, error)) {
    Print("A file exists at the specified path.");
  } else {
    Print("An error occurred: " + (error ? error.message() : std::string("No such file or directory")));
  }
  Info("Collect log from " + FileUrl(logFolder) + ".");
  std::filesystem::path archive = folder / kArchiveName;
  // A missing old archive sets no error, hence the fallback text.
  if (std::filesystem::remove(archive, error)) {
    LogAndPrint("File deleted successfully");
  } else {
    LogAndPrint("Error deleting file: " + (error ? error.message() : std::string("No such file or directory")));
  }
  LogAndPrint("Collect log to " + FileUrl(archive) + ".");
  std::string zipError;
  if (!LogArchive::ZipFolder(logFolder, archive, zipError)) {
    LogAndPrint("Creation of ZIP archive failed with error:" + zipError);
    return;
  }
  LogAndPrint("Collect PC side log success.");
  // 0.95 stays below 1, so ticks still wait for the headset instead of finishing.
  m_state->progress = 0.95;
  if (m_state->onChange) m_state->onChange();
}

bool SaveLogFlow::OnTimerTick() {
  State& state = *m_state;
  if (!state.timerRunning) return false;
  std::optional<std::int64_t> type = m_deps.connectType ? m_deps.connectType() : std::nullopt;
  if (type) {
    std::string line = "(AboutView) Read connect type, " + std::to_string(*type) + ", from shared user defaults.";
    LogAndPrint(line);
  }
  // Only types 2 and 4 count as connected; an unreadable type counts as not connected.
  bool connected = type && (*type == 2 || *type == 4);
  state.isCurrentConnectStatus = connected;
  // The starting State counts as disconnected, so the first connected tick starts a collection, as
  // does each one after a LinkEnded report.
  if (connected && state.isPreviousDisconnectStatus) StartHeadsetCollection();
  if (state.collectEnd == CollectLogEnd::NotCollected) {
    FinishWithoutHeadset("the hub server refused or lost the headset's upload");
  } else if (connected) {
    if (state.progress < 1) {
      // Progress and end reports clear quietTicks, so with collectQuietTicks at 60 the 61st silent
      // connected tick in a row ends the collection.
      if (++state.quietTicks > m_deps.collectQuietTicks) {
        FinishWithoutHeadset("the headset sent nothing for " + std::to_string(m_deps.collectQuietTicks) + " s");
      } else {
        state.txtTitle = "Collect log...";
        state.txtDescription = "Collecting headset log";
      }
    } else {
      FinishWithHeadset();
    }
  } else if (state.progress < 1 && state.waitDeviceCountDown > 0) {
    state.waitDeviceCountDown -= 1;
    state.txtTitle = "Wait device...";
    state.txtDescription = "To save your headset log, please connect the headset to your computer..." +
                           std::to_string(state.waitDeviceCountDown);
    if (state.waitDeviceCountDown == 0) {
      // The count ends here: the archive is shown once and the ticks stop counting.
      m_deps.reveal(SaveFolder() / kArchiveName);
      m_deps.closeKeyWindow();
    }
  }
  if (state.onChange) state.onChange();
  return state.timerRunning;
}

void SaveLogFlow::StartHeadsetCollection() {
  State& state = *m_state;
  state.progress = 0;
  state.waitDeviceCountDown = 120;
  state.archiveWaits = 0;
  state.quietTicks = 0;
  state.collectEnd.reset();
  // The hub gets the headset archive's name and the save folder, where FinishWithHeadset looks for
  // that file.
  m_deps.hub->CollectLog(kHeadsetArchiveName, SaveFolder().string());
  state.isPreviousDisconnectStatus = false;
}

void SaveLogFlow::FinishWithHeadset() {
  State& state = *m_state;
  std::filesystem::path headsetArchive = SaveFolder() / kHeadsetArchiveName;
  std::error_code error;
  bool written = std::filesystem::exists(headsetArchive, error);
  // The last piece arrives before the server writes the file; wait for it a few ticks.
  if (!written && state.collectEnd != CollectLogEnd::Written && state.archiveWaits < m_deps.archiveWaitTicks) {
    ++state.archiveWaits;
    state.txtTitle = "Collect log...";
    state.txtDescription = "Collecting headset log";
    return;
  }
  // With the end reported as Written, a missing file ends the run at once; otherwise it ends after
  // archiveWaitTicks waiting ticks.
  if (!written) {
    FinishWithoutHeadset("the headset's archive was never written");
    return;
  }
  std::filesystem::path archive = SaveFolder() / kArchiveName;
  bool opened = false;
  std::string addError;
  // An archive that cannot be opened, as when no computer archive was written, is no add failure:
  // success is shown, but the headset file stays and nothing is revealed.
  if (!LogArchive::AddFile(archive, headsetArchive, kHeadsetArchiveName, opened, addError) && opened) {
    Print("Adding entry to ZIP archive failed with error:" + addError);
    FinishWithoutHeadset("the headset's archive could not be added: " + addError);
    return;
  }
  state.timerRunning = false;
  state.txtTitle = "Collect log successful";
  state.txtDescription = "Please upload the log to [Discord](" + m_deps.supportAddress +
                         ") channel and report the issue you have encountered. We will reply to you soon!";
  if (!opened) return;
  if (std::filesystem::remove(headsetArchive, error)) {
    Print("File deleted successfully");
  } else {
    Print("Error deleting file: " + error.message());
  }
  m_deps.reveal(archive);
}

void SaveLogFlow::FinishWithoutHeadset(const std::string& why) {
  State& state = *m_state;
  state.timerRunning = false;
  // Nothing is under way any more: the bar goes.
  state.progress = 1;
  state.txtTitle = "Headset log not collected";
  state.txtDescription = std::string("The computer's log was saved in ") + kArchiveName +
                         ", but the headset's log could not be collected.";
  Warn("Collect log finished without the headset's log: " + why);
  // Drops a request still waiting on the hub, as ResetAndReveal does.
  m_deps.hub->DropWaitingCollectLog();
  m_deps.reveal(SaveFolder() / kArchiveName);
}

void SaveLogFlow::ResetAndReveal() {
  State& state = *m_state;
  // Restores every State value to its start, except saveLogPath and onChange, with the timer
  // stopped.
  state.timerRunning = false;
  state.progress = 0;
  state.isPreviousDisconnectStatus = true;
  state.isCurrentConnectStatus = true;
  state.waitDeviceCountDown = 120;
  state.archiveWaits = 0;
  state.quietTicks = 0;
  state.collectEnd.reset();
  state.txtTitle = "Collect log...";
  state.txtDescription = "Collecting server log";
  // A request still waiting for a login was this showing's; a later login must not be asked.
  m_deps.hub->DropWaitingCollectLog();
  m_deps.reveal(SaveFolder() / kArchiveName);
}

bool SaveLogFlow::OpenLink(const std::string& url) {
  // true is returned whether or not openUrl is set.
  Print("Handle " + url + " somehow");
  if (m_deps.openUrl) m_deps.openUrl(url);
  return true;
}

}  // namespace ulmo
