#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk_protocol/Surface.h"
#include "platform/display/DisplayList.h"

namespace ulmo {

// Frame status of a screen sample; only complete frames carry a new picture.
enum class CaptureFrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

enum class StreamOutputType : std::int32_t { screen = 0, audio = 1 };

inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'

struct StreamConfiguration {
  bool capturesAudio = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Minimum frame interval: value / timescale seconds.
  std::int64_t minimumFrameIntervalValue = 1;
  std::int32_t minimumFrameIntervalTimescale = 60;
  std::int32_t queueDepth = 3;
  std::uint32_t pixelFormat = kPixelFormatBGRA;
  bool showsCursor = false;
  bool excludesCurrentProcessAudio = true;
  bool operator==(const StreamConfiguration&) const = default;
};

// A display as the capture source offers it.
struct CaptureDisplay {
  DisplayID displayID = 0;
  DisplayRect frame;
};

// What a stream captures: one display, or nothing at all (an empty filter).
struct ContentFilter {
  std::optional<CaptureDisplay> display;
};

// One screen sample as the source delivers it. Status missing = the sample carried none.
struct ScreenSample {
  bool valid = true;
  std::optional<std::int64_t> status;
  SurfaceRef surface;
};

// One audio sample: 32-bit float, one plane per channel, lent for the duration of the call.
struct AudioSample {
  bool valid = true;
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::uint32_t frameLength = 0;
  const float* const* planes = nullptr;  // none: the sample has no readable buffer
};

// Receives a stream's samples, each on the thread named for its output type, and the stream's
// own end.
class CaptureStreamDelegate {
 public:
  virtual ~CaptureStreamDelegate() = default;
  virtual void DidOutputSample(StreamOutputType type, ScreenSample* screen, const AudioSample* audio) = 0;
  virtual void DidStopWithError(const std::string& error) = 0;
};

// One capture stream. Once destroyed it calls its delegate no more.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Samples of the type are delivered on a thread named by the label. An error text on failure.
  virtual std::optional<std::string> AddStreamOutput(StreamOutputType type, const std::string& queueLabel) = 0;
  // Starts without waiting; a later failure comes only through DidStopWithError.
  virtual void StartCapture() = 0;
  // Returns once the stream has stopped; an error text on failure.
  virtual std::optional<std::string> StopCapture() = 0;
  virtual std::optional<std::string> UpdateConfiguration(const StreamConfiguration& configuration) = 0;
};

// The screen-capture facility.
class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;
  // The displays that can be captured; none with an error text.
  virtual std::optional<std::vector<CaptureDisplay>> ShareableDisplays(std::string* error) = 0;
  virtual std::unique_ptr<CaptureStream> MakeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                                    CaptureStreamDelegate* delegate) = 0;
  // Every running stream delivers one complete frame soon, whether or not its picture changed.
  virtual void ForceFrame() = 0;
  // The audio source the computer's sound is recorded from; empty for the default output's monitor.
  // Streams started afterwards use it.
  virtual void SetAudioSourceName(const std::string& sourceName) = 0;
};

}  // namespace ulmo
