/*
 * Decodes H.264 access units with libavcodec into tightly packed Y, U and V planes, so encoding
 * tests can check picture sizes, key frames and quality. LumaOf turns a BGRA input into the Y
 * plane the encoder saw, by way of libyuv, and Psnr compares that plane with the decoder's Y
 * plane.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <libyuv/convert.h>

namespace ulmo::testing {

// libavcodec's own H.264 decoder, for checking what the encoders wrote.
class H264TestDecoder {
 public:
  struct Picture {
    int width = 0;
    int height = 0;
    bool keyFrame = false;
    std::vector<std::uint8_t> y;  // width x height, tightly packed
    std::vector<std::uint8_t> u, v;  // (width + 1) / 2 x (height + 1) / 2, tightly packed
  };

  H264TestDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    m_ctx = avcodec_alloc_context3(codec);
    // One thread and low delay make each packet give back its picture at once, instead of after
    // later packets.
    m_ctx->thread_count = 1;
    m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(m_ctx, codec, nullptr);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
  }
  ~H264TestDecoder() {
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);
  }
  H264TestDecoder(const H264TestDecoder&) = delete;
  H264TestDecoder& operator=(const H264TestDecoder&) = delete;

  // Decodes one access unit in start-code form; false when it gave no picture.
  bool Decode(const std::uint8_t* data, std::size_t size, Picture& out) {
    // libavcodec reads past the end of its input, so the data is copied into a buffer with
    // AV_INPUT_BUFFER_PADDING_SIZE zero bytes after it. The packet's size still counts only the
    // data.
    std::vector<std::uint8_t> padded(data, data + size);
    padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    m_packet->data = padded.data();
    m_packet->size = static_cast<int>(size);
    if (avcodec_send_packet(m_ctx, m_packet) < 0) return false;
    // Fails when the decoder needs more input before it can return a picture.
    if (avcodec_receive_frame(m_ctx, m_frame) < 0) return false;
    out.width = m_frame->width;
    out.height = m_frame->height;
    out.keyFrame = m_frame->key_frame != 0;
    out.y.resize(static_cast<std::size_t>(out.width) * out.height);
    // Rows are copied one at a time, because linesize may be wider than the picture.
    for (int row = 0; row < out.height; ++row)
      std::copy_n(m_frame->data[0] + row * m_frame->linesize[0], out.width, out.y.data() + row * out.width);
    // Chroma is half size rounded up; for example, a 1365-wide picture has 683-wide chroma rows.
    const int cw = (out.width + 1) / 2, ch = (out.height + 1) / 2;
    out.u.resize(static_cast<std::size_t>(cw) * ch);
    out.v.resize(out.u.size());
    for (int row = 0; row < ch; ++row) {
      std::copy_n(m_frame->data[1] + row * m_frame->linesize[1], cw, out.u.data() + row * cw);
      std::copy_n(m_frame->data[2] + row * m_frame->linesize[2], cw, out.v.data() + row * cw);
    }
    // Releases the frame's buffers so the next receive can fill it.
    av_frame_unref(m_frame);
    return true;
  }

 private:
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
};

// The Y plane the encoder saw for a BGRA picture.
inline std::vector<std::uint8_t> LumaOf(const std::uint8_t* bgra, int width, int height) {
  std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height), u((width + 1) / 2 * ((height + 1) / 2)),
      v(u.size());
  // libyuv's ARGB is B, G, R, A in memory, matching the BGRA surfaces. The chroma planes are
  // filled but thrown away.
  libyuv::ARGBToI420(bgra, width * 4, y.data(), width, u.data(), (width + 1) / 2, v.data(), (width + 1) / 2, width,
                     height);
  return y;
}

inline double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  // The error is averaged over a's length.
  const double mse = sum / double(a.size());
  // Identical planes would give an infinite ratio, so this returns 100 instead. A mean squared
  // error of 20 gives 10 x log10(65025 / 20), about 35.1 dB, just above the 35 dB bound the
  // encoding tests use.
  return mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace ulmo::testing
