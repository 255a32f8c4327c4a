// Drives both channels' USB read parsers with arbitrary reads and a link state that flips as the
// input says, and checks that every packet handed on lies whole inside the read.
//
// Input: 1 byte of flags (bit 0: hub channel, bits 1-7: which control records make the link
// ready), then the read (at most 4096 bytes, as one bulk read gives).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/usb/UsbReadParser.h"

namespace {

class CheckingSink : public ulmo::UsbReadSink {
 public:
  CheckingSink(const std::uint8_t* begin, std::size_t size, std::uint8_t readyMask)
      : m_begin(begin), m_end(begin + size), m_readyMask(readyMask) {}

  bool Ready() const override { return m_ready; }
  void Control(const ulmo::UsbControlRecord& record) override {
    if (record.magic != ulmo::kUsbControlMagic) std::abort();
    m_ready = ((m_readyMask >> (m_controls++ % 7)) & 1) != 0;
  }
  void Packet(const ulmo::TRANSFER_HEADER_Cpps& header, const std::uint8_t* payload) override {
    if (!m_ready || header.nDataLen < 0 || header.nDataType < 0) std::abort();
    if (payload < m_begin || payload + header.nDataLen > m_end) std::abort();
    // Touch every byte, so the sanitizer sees a read past the buffer.
    std::uint8_t sum = 0;
    for (std::int32_t i = 0; i < header.nDataLen; ++i) sum = static_cast<std::uint8_t>(sum + payload[i]);
    m_sum += sum;
  }
  void Disconnect() override {
    if (!m_ready) std::abort();
    m_ready = false;
  }
  void Note(ulmo::LogLevel, const std::string&) override {}

 private:
  const std::uint8_t* m_begin;
  const std::uint8_t* m_end;
  std::uint8_t m_readyMask;
  bool m_ready = false;
  unsigned m_controls = 0;
  unsigned m_sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t flags = data[0];
  std::size_t length = std::min<std::size_t>(size - 1, ulmo::kUsbReadSize);
  // An exact-size copy: any read past the end is caught.
  std::vector<std::uint8_t> read(data + 1, data + 1 + length);
  CheckingSink sink(read.data(), read.size(), static_cast<std::uint8_t>(flags >> 1));
  if (flags & 1) {
    ulmo::ParseHubUsbRead(read.data(), read.size(), sink);
  } else {
    ulmo::ParseDeskUsbRead(read.data(), read.size(), sink);
  }
  return 0;
}
