#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ulmo {

// A plain file name: not empty, no "/", no "..", no NUL. Anything else could place a file outside
// the folder this computer chose.
bool IsPlainFileName(std::string_view name);

// A file received from the headset, streamed to a temporary file beside its target and put in place
// only once its length and digest are checked. Bounded: nothing beyond the announced length or
// the cap is written. Destroying an uncommitted one removes its temporary file.
class UploadFile {
 public:
  // Creates the empty temporary file in `folder`; none, with the reason, when the name is not a
  // plain file name or the folder cannot take the file.
  static std::unique_ptr<UploadFile> Open(const std::filesystem::path& folder, const std::string& name,
                                          std::int64_t cap, std::string& error);
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // The length the headset announced; false when above the cap or below what has already arrived.
  bool Expect(std::int64_t length, std::string& error);
  // Writes the bytes; false, with nothing written, when they would run beyond the announced length
  // or the write fails.
  bool Append(const std::uint8_t* bytes, std::size_t length, std::string& error);
  std::int64_t Received() const { return m_received; }
  // What arrived so far, as 32 lower-case hexadecimal digits.
  std::string Md5() const;
  // Whether the digest (hexadecimal, either case) is the one of what arrived.
  bool DigestMatches(const std::string& md5) const;

  // Puts the file in place as <folder>/<name> (replacing a file of that name) when exactly
  // `length` bytes arrived; otherwise, or when the file cannot be finished, nothing is put in
  // place. The caller checks a digest first (DigestMatches) when it has one.
  bool Commit(std::int64_t length, std::string& error);
  const std::filesystem::path& Target() const { return m_target; }

 private:
  UploadFile(int fd, std::filesystem::path temporary, std::filesystem::path target, std::int64_t cap);

  struct Digest;
  int m_fd;
  std::filesystem::path m_temporary;
  std::filesystem::path m_target;
  std::int64_t m_cap;
  std::optional<std::int64_t> m_expected;
  std::int64_t m_received = 0;
  std::unique_ptr<Digest> m_digest;
  bool m_committed = false;
};

}  // namespace ulmo
