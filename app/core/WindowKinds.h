#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ulmo {

// One window group of the application: the route word that opens it and how its windows look.
struct WindowKind {
  std::string_view routeWord;
  // Part of every such window's identifier; empty for groups without one.
  std::string_view identifier;
  // Empty: no title.
  std::string_view title;
  // The content's fixed frame; 0 × 0: the content sizes itself.
  int width = 0;
  int height = 0;
  bool hiddenTitleBar = false;
  // Opens at most one window at a time (the kinds with an open flag).
  bool keepsSingle = true;
  // Only an initial size: the window may be resized (web mirror, event block, temporary).
  bool resizable = false;
};

// The fourteen groups in the order the application builds them; the first is the launch window.
std::span<const WindowKind> WindowKinds();
const WindowKind* FindWindowKind(std::string_view routeWord);

// The route word of a "myApp://<word>" text (the scheme compared without regard to case, as URL
// schemes are); none for any other text.
std::optional<std::string> RouteWordOf(std::string_view url);

}  // namespace ulmo
