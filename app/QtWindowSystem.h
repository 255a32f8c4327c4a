#pragma once

#include "platform/windowsystem/WindowSystem.h"

namespace ulmo {

class ULMOHubMacApp;

// The window system over the application's own windows, found by their serial numbers. Main
// thread only.
class QtWindowSystem : public WindowSystem {
 public:
  explicit QtWindowSystem(ULMOHubMacApp& app) : m_app(app) {}

  std::vector<WindowId> Windows() override;
  std::optional<std::string> Identifier(WindowId window) override;
  PixelSize MainDisplayPixels() override;
  void MoveTopLeft(WindowId window, int x, int y) override;
  void SetCollectionBehavior(WindowId window, std::uint32_t behavior) override;
  void OrderFrontRegardless(WindowId window) override;
  void OrderOut(WindowId window) override;
  void SetBackgroundColor(WindowId window, WindowColor color) override;
  void HideStandardButtons(WindowId window) override;
  void SetLevel(WindowId window, int level) override;

 private:
  class SceneWindow* Find(WindowId window);
  ULMOHubMacApp& m_app;
};

}  // namespace ulmo
