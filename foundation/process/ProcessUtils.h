#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/process/Process.h"

namespace ulmo {

class AudioDevices;
class SettingsStore;
class WindowSystem;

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

// Whether a device, playback or recording, is named exactly "ULMO Hub Mic". A server that cannot be
// asked gives false.
bool IsUlmoHubMicPresent(AudioDevices& devices);
// The same on the installed audio devices (false while none is installed).
bool IsUlmoHubMicPresent();

// Show and hide every window whose identifier contains "EventBlockWindow". Main thread only.
void ShowEventBlockWindow(WindowSystem& windows);
void HideEventBlockWindow(WindowSystem& windows);
// The same on the installed window system, run on the main queue; the call returns once it ran
// there (and runs in place on the main thread). Nothing happens while no window system is installed.
void ShowEventBlockWindow();
void HideEventBlockWindow();

// The facilities the argument-less calls use; the application installs its backends at start.
void InstallAudioDevices(std::shared_ptr<AudioDevices> devices);
void InstallWindowSystem(std::shared_ptr<WindowSystem> windows);

}  // namespace ulmo
