/*
 * Registers the content factories for the update prompt, the installer download, the stop-download
 * confirmation and, with a hub, the client install and log export. Each factory builds its
 * dependencies anew each time a window opens, from the shared HTTP client, main queue, file
 * downloader and AppControl calls and from the owner's settings, so changed settings apply to the
 * next window. The install and save-log kinds are registered only when a hub is given, because
 * both flows are handed it. Print is the shared line writer for the flows' output.
 */
#include "app/UpdateWindows.h"

#include <cstdio>

#include "app/ULMOHubMacApp.h"
#include "app/core/AppConfig.h"
#include "app/core/HttpClient.h"
#include "foundation/paths/Paths.h"
#include "foundation/runtime/MainQueue.h"
#include "foundation/settings/SettingsStore.h"
#include "windows/DownloadingView.h"
#include "windows/InstallingClientView.h"
#include "windows/SaveLogView.h"
#include "windows/StopDownloadView.h"
#include "windows/UpdaterView.h"
#include "windows/core/StatusModel.h"
#include "windows/kit/AppControl.h"
#include "windows/kit/BundleInfo.h"

namespace ulmo {

namespace {

// Standard output goes to a file or a pipe as often as to a terminal: each line is out as it happens.
void Print(const std::string& line) {
  // The line is passed as an argument to "%s", so any percent signs in it are printed literally.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A missing or unreadable version file gives an empty string.
std::string CarriedPackageVersion() {
  return ReadPackageVersionFile(BundleInfo::ResourceFolder() / "UlmoDeskClient" / "Version.txt").value_or("");
}

}  // namespace

// The hub pointer is captured by two factories, so it must stay valid for as long as those windows
// can be opened.
void RegisterUpdateWindows(ULMOHubMacApp& app, HubTransfers* hub, std::function<std::string()> packageVersion) {
  app.SetContentFactory("myUpdater", [](ULMOHubMacApp& owner) -> QWidget* {
    AppAddresses addresses = ReadAppAddresses(owner.Settings());
    checkUpdate::Dependencies deps;
    // The update check reaches HTTP through this function, so it never names HttpClient itself;
    // the completion runs on the client's worker thread.
    deps.httpGet = [](std::string url, std::function<void(const HttpAnswer&)> completion) {
      HttpClient::Shared().Get(std::move(url), std::move(completion));
    };
    deps.mainQueue = &MainQueue::Shared();
    deps.serviceAddress = addresses.updateService;
    deps.apiKey = addresses.updateApiKey;
    std::string version = BundleInfo::ShortVersion();
    // An empty short version leaves the dependency's own bundle version in place.
    if (!version.empty()) deps.bundleVersion = version;
    return new UpdaterView(checkUpdate::Make(std::move(deps)));
  });
  app.SetContentFactory("myDownload", [](ULMOHubMacApp&) -> QWidget* {
    DownloadFlow::Actions actions;
    actions.openRoute = [](const std::string& url) { AppControl::OpenRoute(url); };
    actions.closeKeyWindow = [] { AppControl::CloseKeyWindow(); };
    actions.openFile = [](const std::string& path) { AppControl::OpenFile(QString::fromStdString(path)); };
    actions.terminate = [] { AppControl::Terminate(); };
    actions.print = Print;
    // The flag is read at each call rather than captured, so the view sees whether the
    // confirmation is open at that moment.
    actions.isStopWindowOpen = [] { return g_isStopDownloadWinOpen.load(); };
    // The download version and URL are read from the globals each time the window opens.
    return new DownloadingView(FileDownloader::Shared(), g_downloadVersion, g_downloadUrl, std::move(actions));
  });
  app.SetContentFactory("myStopDownload", [](ULMOHubMacApp&) -> QWidget* {
    StopDownloadActions actions;
    // Work handed to later runs on the main queue after the current work.
    actions.later = [](std::function<void()> work) { MainQueue::Shared().async(std::move(work)); };
    actions.openRoute = [](const std::string& url) { AppControl::OpenRoute(url); };
    actions.closeKeyWindow = [] { AppControl::CloseKeyWindow(); };
    return new StopDownloadView(FileDownloader::Shared(), std::move(actions));
  });
  if (!hub) return;
  // Without a version function, the version file carried in the resources is read.
  if (!packageVersion) packageVersion = CarriedPackageVersion;
  app.SetContentFactory("myInstall", [hub, packageVersion](ULMOHubMacApp&) -> QWidget* {
    InstallClientFlow::Dependencies deps;
    deps.hub = hub;
    deps.mainQueue = &MainQueue::Shared();
    deps.packageVersion = packageVersion;
    // Each call opens the app group suite anew.
    deps.openSuite = [] { return SettingsStore::Open(kAppGroupSuite); };
    deps.print = Print;
    return new InstallingClientView(std::move(deps));
  });
  app.SetContentFactory("mySaveLog", [hub](ULMOHubMacApp& owner) -> QWidget* {
    SaveLogFlow::Dependencies deps;
    deps.hub = hub;
    deps.mainQueue = &MainQueue::Shared();
    deps.downloadsFolder = [] { return DownloadsFolder(); };
    deps.logFolder = [] { return LogsFolder(); };
    deps.displayName = []() -> std::optional<std::string> {
      std::string name = BundleInfo::DisplayName().toStdString();
      if (name.empty()) return std::nullopt;
      return name;
    };
    // The store is owned by the app, so the raw pointer lives as long as the app.
    SettingsStore* settings = owner.Settings();
    deps.connectType = [settings]() -> std::optional<std::int64_t> {
      if (!settings) return std::nullopt;
      // Only a missing store gives no value; otherwise the store's integer reading is returned.
      return settings->Integer("ClientConnectType");
    };
    deps.reveal = [](const std::filesystem::path& file) { AppControl::RevealFile(QString::fromStdString(file.string())); };
    deps.openUrl = [](const std::string& url) { AppControl::OpenUrl(QString::fromStdString(url)); };
    deps.print = Print;
    // Read when the window opens; an unset support address is passed on empty.
    deps.supportAddress = ReadAppAddresses(owner.Settings()).support;
    return new SaveLogView(std::move(deps));
  });
}

}  // namespace ulmo
