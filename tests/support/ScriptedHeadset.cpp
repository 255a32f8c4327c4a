/*
 * Plays the headset end of the packet link for tests: a one-shot UDP discovery exchange, one TCP
 * connection whose incoming bytes a reader thread frames into packets, and senders for well-formed
 * or raw bytes. Connect stores the socket under the mutex and starts ReadLoop. ReadLoop appends
 * each framed packet to the queue and notifies the condition variable that Expect, Next and
 * WaitClosed wait on, and it clears the connected flag when the stream ends or a header is bad.
 * Close takes the descriptor out of the shared state, shuts it down so the reader's recv returns,
 * joins the reader and only then closes it.
 */
#include "tests/support/ScriptedHeadset.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace ulmo::testing {

namespace {

// Header layout used by EncodePacket and ReadLoop: check bytes 0xBC 0xCE at 0–1, total length at
// 8, priority at 12, data type at 16, channel at 20 and payload length at 24; bytes 2–7 stay zero
// when encoding.
constexpr std::size_t kHeaderSize = 28;
// Larger than anything the hub sends in tests; a bigger claim means the stream is broken.
constexpr std::int64_t kMaxPayload = 256LL * 1024 * 1024;

// Little-endian whatever the host order: 0x01020304 becomes the bytes 04 03 02 01.
void PutInt32(std::uint8_t* out, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::int32_t GetInt32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return static_cast<std::int32_t>(v);
}

// A stream recv may return fewer bytes than asked, so this loops until all arrive. It retries on
// EINTR and gives false on end of stream (0) or any other error.
bool ReadExactly(int fd, std::uint8_t* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::recv(fd, out + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

sockaddr_in Address(const std::string& text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, text.c_str(), &address.sin_addr);
  return address;
}

}  // namespace

ScriptedHeadset::~ScriptedHeadset() { Close(); }

// Binds to fromPort (0 lets the system pick), sends one datagram and takes the first reply within
// the time-out. SO_REUSEADDR lets a fixed fromPort be bound again. The 64 KiB buffer holds any UDP
// datagram, and an empty datagram yields an empty string rather than none.
std::optional<std::string> ScriptedHeadset::Discover(std::uint16_t udpPort, const DiscoverOptions& options) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local = Address("0.0.0.0", options.fromPort);
  sockaddr_in server = Address(options.address, udpPort);
  std::optional<std::string> reply;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::sendto(fd, options.message.data(), options.message.size(), 0, reinterpret_cast<sockaddr*>(&server),
               sizeof server) >= 0) {
    pollfd in{fd, POLLIN, 0};
    // poll returns 1 only when a reply is readable; a time-out (0) or an error (-1) leaves the
    // result empty.
    if (::poll(&in, 1, static_cast<int>(options.timeout.count())) == 1) {
      char buffer[65536];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n >= 0) reply = std::string(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

std::optional<DiscoveryAnswer> ScriptedHeadset::DiscoverServer(std::uint16_t udpPort, const DiscoverOptions& options) {
  auto text = Discover(udpPort, options);
  if (!text) return std::nullopt;
  // Parsing without exceptions turns bad text into a discarded value, which fails the is_object
  // check below.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object() || !json.contains("ServerName") || !json["ServerName"].is_string() ||
      !json.contains("TCP") || !json["TCP"].is_number_unsigned()) {
    return std::nullopt;
  }
  return DiscoveryAnswer{json["ServerName"].get<std::string>(), json["TCP"].get<std::uint16_t>(), *text};
}

void ScriptedHeadset::SetSocketBuffers(int sendBytes, int receiveBytes) {
  m_sendBuffer = sendBytes;
  m_receiveBuffer = receiveBytes;
}

// Close runs first so the old reader is joined before the new descriptor is stored. Buffer sizes
// must be set before connect to affect the connection. TCP_NODELAY sends small packets at once
// instead of holding them back.
bool ScriptedHeadset::Connect(std::uint16_t tcpPort, const std::string& address) {
  Close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (m_sendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &m_sendBuffer, sizeof m_sendBuffer);
  if (m_receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in server = Address(address, tcpPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return false;
  }
  {
    // State is reset under the mutex before the reader starts, so flags and packets from an
    // earlier connection never show up in this one.
    std::lock_guard lock(m_mutex);
    m_fd = fd;
    m_connected = true;
    m_malformed = false;
    m_packets.clear();
  }
  // The reader gets the descriptor by value, so it keeps reading its own socket after Close sets
  // m_fd to -1.
  m_reader = std::thread([this, fd] { ReadLoop(fd); });
  return true;
}

bool ScriptedHeadset::ConnectSendAndReset(std::uint16_t tcpPort, const std::vector<std::uint8_t>& bytes,
                                          const std::string& address) {
  // A non-blocking connect whose completion is checked by waiting 5 ms for writability and reading
  // SO_ERROR. A linger of {1, 0} makes close send a reset instead of a FIN. A partial send on this
  // socket counts as failure.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in server = Address(address, tcpPort);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    ok = ::poll(&writable, 1, 5) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ok = ok && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return ok;
}

void ScriptedHeadset::Close() {
  int fd;
  {
    std::lock_guard lock(m_mutex);
    fd = m_fd;
    m_fd = -1;
  }
  // shutdown, not close, wakes the reader's recv with end of stream, so the descriptor number is
  // not released while the reader still uses it. The reader then clears m_connected. A second call
  // finds -1 and no joinable thread and does nothing.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (m_reader.joinable()) m_reader.join();
  if (fd >= 0) ::close(fd);
}

bool ScriptedHeadset::IsConnected() const {
  std::lock_guard lock(m_mutex);
  return m_connected;
}

bool ScriptedHeadset::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // Returns true at once when no connection was ever made, since m_connected starts false.
  return m_cv.wait_for(lock, timeout, [this] { return !m_connected; });
}

void ScriptedHeadset::ReadLoop(int fd) {
  for (;;) {
    std::uint8_t header[kHeaderSize];
    if (!ReadExactly(fd, header, kHeaderSize)) break;
    std::int32_t length = GetInt32(header + 24);
    // A negative length or one above 256 MiB stops reading and marks the stream malformed, which
    // also ends the connection state.
    if (header[0] != 0xBC || header[1] != 0xCE || length < 0 || length > kMaxPayload) {
      std::lock_guard lock(m_mutex);
      m_malformed = true;
      break;
    }
    HeadsetPacket packet;
    packet.priority = GetInt32(header + 12);
    packet.dataType = GetInt32(header + 16);
    packet.dataChannel = GetInt32(header + 20);
    packet.payload.resize(static_cast<std::size_t>(length));
    if (!ReadExactly(fd, packet.payload.data(), packet.payload.size())) break;
    {
      std::lock_guard lock(m_mutex);
      m_packets.push_back(std::move(packet));
    }
    // Notifies after the lock is released, so woken waiters do not block on it at once.
    m_cv.notify_all();
  }
  {
    std::lock_guard lock(m_mutex);
    m_connected = false;
  }
  m_cv.notify_all();
}

std::vector<std::uint8_t> ScriptedHeadset::EncodePacket(std::int32_t dataType, std::int32_t dataChannel,
                                                        const void* payload, std::size_t length,
                                                        std::int32_t priority) {
  std::vector<std::uint8_t> bytes(kHeaderSize + length, 0);
  bytes[0] = 0xBC;
  bytes[1] = 0xCE;
  // Total length includes the header: a 2-byte payload "{}" writes 30 here and 2 at offset 24.
  PutInt32(&bytes[8], static_cast<std::int32_t>(kHeaderSize + length));
  PutInt32(&bytes[12], priority);
  PutInt32(&bytes[16], dataType);
  PutInt32(&bytes[20], dataChannel);
  PutInt32(&bytes[24], static_cast<std::int32_t>(length));
  // With a zero length the payload pointer is never read, so it may be null.
  if (length > 0) std::memcpy(bytes.data() + kHeaderSize, payload, length);
  return bytes;
}

bool ScriptedHeadset::Send(std::int32_t dataType, std::int32_t dataChannel, const void* payload,
                           std::size_t length, std::int32_t priority) {
  return SendRaw(EncodePacket(dataType, dataChannel, payload, length, priority));
}

bool ScriptedHeadset::Send(std::int32_t dataType, std::int32_t dataChannel, std::string_view text,
                           std::int32_t priority) {
  return Send(dataType, dataChannel, text.data(), text.size(), priority);
}

// The descriptor is read under the lock but used without it. MSG_NOSIGNAL keeps a write to a
// closed link from raising SIGPIPE and ending the test process.
bool ScriptedHeadset::SendRaw(const void* bytes, std::size_t length) {
  int fd;
  {
    std::lock_guard lock(m_mutex);
    fd = m_fd;
  }
  if (fd < 0) return false;
  auto* p = static_cast<const std::uint8_t*>(bytes);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::send(fd, p + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<HeadsetPacket> ScriptedHeadset::Expect(std::int32_t dataType, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  std::optional<HeadsetPacket> found;
  // The predicate scans the whole queue on every wake, so a matching packet that arrived before
  // the call is found at once. Packets of other types keep their order.
  m_cv.wait_for(lock, timeout, [&] {
    for (auto it = m_packets.begin(); it != m_packets.end(); ++it) {
      if (it->dataType == dataType) {
        found = std::move(*it);
        m_packets.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<HeadsetPacket> ScriptedHeadset::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // Strictly first-in first-out; none on time-out.
  if (!m_cv.wait_for(lock, timeout, [this] { return !m_packets.empty(); })) return std::nullopt;
  HeadsetPacket packet = std::move(m_packets.front());
  m_packets.pop_front();
  return packet;
}

std::size_t ScriptedHeadset::PendingPackets() const {
  std::lock_guard lock(m_mutex);
  return m_packets.size();
}

bool ScriptedHeadset::SawMalformedStream() const {
  std::lock_guard lock(m_mutex);
  return m_malformed;
}

}  // namespace ulmo::testing
