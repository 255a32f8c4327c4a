#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "windows/core/UpdateInfo.h"
#include "foundation/runtime/Executor.h"

namespace ulmo {

// "(BETA)", "(ALPHA)" or nothing, from the build's environment name.
std::string VersionSuffix(std::string_view environment);

// The update prompt's own model: it sends its copy of the update-information request and keeps the
// answer for the view. Its values change on the main queue only; `onChange` then tells the view.
// Answers arriving after the window closed are still applied (the completion holds the model).
class checkUpdate : public std::enable_shared_from_this<checkUpdate> {
 public:
  using HttpGet = std::function<void(std::string url, std::function<void(const HttpAnswer&)> completion)>;

  struct Dependencies {
    HttpGet httpGet;
    Executor* mainQueue = nullptr;
    // The update service's address and key; the key travels only inside the request. Without an
    // address no request is sent.
    std::string serviceAddress;
    std::string apiKey;
    // The application's short version; none when the bundle does not tell it.
    std::optional<std::string> bundleVersion;
  };

  // Sets the initial values and sends the request once.
  static std::shared_ptr<checkUpdate> Make(Dependencies deps);

  void RequestDownloadInfo();
  // Handles one answer as the completion does (on the caller's thread, values on the main queue).
  void OnAnswer(const HttpAnswer& answer);

  // Whether an answer told: while a request is out, and for good once the check could not be made
  // (no service configured, no answer, an error or an answer that says nothing), nothing is known.
  enum class Check { checking, failed, answered };
  Check check = Check::checking;
  bool hasUpdate = false;
  std::string newVersion;
  std::string currentVersion;
  std::string fileUrl;
  std::function<void()> onChange;

 private:
  explicit checkUpdate(Dependencies deps) : m_deps(std::move(deps)) {}
  void OnMain(std::function<void(checkUpdate&)> change);
  void Failed();

  Dependencies m_deps;
};

}  // namespace ulmo
