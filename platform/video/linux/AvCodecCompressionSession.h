#pragma once

#include "platform/video/VideoCompressionSession.h"

namespace ulmo {

// H.264 Baseline through libavcodec's libx264 encoder: zero-latency tuning (no look-ahead, no
// B-frames, sliced threads, one packet per frame), average bit rate under a one-window VBV cap,
// BGRA->I420 with libyuv (libswscale only when a picture must be scaled to the session's size).
// Odd sizes are padded to even ones.
VideoSessionResult CreateAvCodecCompressionSession(const VideoSessionSettings& settings, VideoOutputCallback output);

// Slice threads (one slice each) for a width x height session on that many usable cores.
int SliceThreadsFor(int width, int height, unsigned cores);

// Frames a session holds at once (waiting and being encoded); a frame beyond is refused (Busy).
inline constexpr std::size_t kMaxVideoFramesInFlight = 2;

}  // namespace ulmo
