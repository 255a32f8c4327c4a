#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/process/Process.h"

namespace ulmo {

class SettingsStore;

// The name the loop-back audio device publishes.
inline constexpr const char* kUlmoHubMicName = "ULMO Hub Mic";
// Identifier fragment of the event-block windows.
inline constexpr const char* kEventBlockWindowIdentifier = "EventBlockWindow";
// Settings key of the audio-server restart: an array of texts, the program and its arguments.
inline constexpr const char* kAudioServerRestartCommandKey = "AudioServerRestartCommand";

// Runs the text with /bin/sh -c and returns what it wrote to standard output (empty when the shell
// cannot start). The text is read by the shell: every piece from outside goes through ShellQuote.
std::string RunShellCommand(std::string_view command);

// The audio-server restart command: the settings' array when it holds one, else the default that
// restarts the user's PipeWire / PulseAudio services.
std::vector<std::string> AudioServerRestartCommand(const SettingsStore* settings);
// Restarts the audio server with that command, standard output and error together, no input.
// Not launched: the result carries the start error.
ProcessResult RunZshCommand();
ProcessResult RunZshCommand(const SettingsStore* settings);

// The MD5 digest as 32 lower-case hexadecimal digits.
std::string Md5HexString(std::span<const std::uint8_t> bytes);
std::string Md5HexString(std::string_view bytes);

// Whether one of the device names, playback or recording, is exactly "ULMO Hub Mic". None (a
// server that cannot be asked) gives false.
bool IsUlmoHubMicPresent(const std::optional<std::vector<std::string>>& deviceNames);
// The same on the installed device names (false while none are installed).
bool IsUlmoHubMicPresent();

// Show and hide every window whose identifier contains "EventBlockWindow", through the installed
// calls, run on the main queue; the call returns once they ran there (and runs in place on the
// main thread). Nothing happens while none are installed.
void ShowEventBlockWindow();
void HideEventBlockWindow();

// What the argument-less calls use: the application installs its audio devices' names and its
// window system's show and hide at start (empty calls uninstall them).
using DeviceNamesCall = std::function<std::optional<std::vector<std::string>>()>;
void InstallDeviceNames(DeviceNamesCall deviceNames);
void InstallEventBlockWindow(std::function<void()> show, std::function<void()> hide);

}  // namespace ulmo
