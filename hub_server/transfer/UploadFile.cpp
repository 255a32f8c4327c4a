/*
 * Receives an upload into a uniquely named hidden temporary file beside its target, counting bytes
 * and running an MD5 over what is written. Open creates the file and Expect sets the bound that
 * Append writes within. Md5 or DigestMatches check the content, and Commit syncs, closes and
 * renames the file into place. The destructor removes the temporary file unless Commit succeeded.
 */
#include "hub_server/transfer/UploadFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/io/Fd.h"

namespace ulmo {

bool IsPlainFileName(std::string_view name) {
  // ".." is refused as a substring, so "a..b" is refused too; "." alone is refused separately.
  return !name.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != ".";
}

struct UploadFile::Digest {
  // The context is set up for MD5 at construction, so each Append can feed it directly.
  Digest() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_md5(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context); }
  EVP_MD_CTX* context;
};

namespace {

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::unique_ptr<UploadFile> UploadFile::Open(const std::filesystem::path& folder, const std::string& name,
                                             std::int64_t cap, std::string& error) {
  if (!IsPlainFileName(name)) {
    error = "not a plain file name";
    return nullptr;
  }
  // Beside the target, so putting it in place is a rename within one file system.
  std::string pattern = (folder / ("." + name + ".part-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText("cannot create the temporary file");
    return nullptr;
  }
  return std::unique_ptr<UploadFile>(new UploadFile(fd, pattern, folder / name, cap));
}

UploadFile::UploadFile(int fd, std::filesystem::path temporary, std::filesystem::path target, std::int64_t cap)
    : m_fd(fd), m_temporary(std::move(temporary)), m_target(std::move(target)), m_cap(cap),
      m_digest(std::make_unique<Digest>()) {}

UploadFile::~UploadFile() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_committed) ::unlink(m_temporary.c_str());
}

bool UploadFile::Expect(std::int64_t length, std::string& error) {
  if (length < 0 || length > m_cap) {
    error = "announced length " + std::to_string(length) + " outside 0 to " + std::to_string(m_cap);
    return false;
  }
  // Expect may be called again with a new length, but never one below what is already written.
  if (length < m_received) {
    error = "announced length " + std::to_string(length) + " below the " + std::to_string(m_received) +
            " bytes received";
    return false;
  }
  m_expected = length;
  return true;
}

bool UploadFile::Append(const std::uint8_t* bytes, std::size_t length, std::string& error) {
  // Before any Expect the bound is 0, so every non-empty chunk is refused. E.g. expected 100 and
  // received 90 leave 10, so a 16-byte chunk is refused with nothing written.
  std::int64_t allowed = m_expected.value_or(0) - m_received;
  if (static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(allowed)) {
    error = "bytes beyond the announced length " + std::to_string(m_expected.value_or(0));
    return false;
  }
  if (m_fd < 0) {
    error = "file already closed";
    return false;
  }
  if (!WriteFully(m_fd, std::string_view(reinterpret_cast<const char*>(bytes), length))) {
    error = ErrnoText("write failed");
    return false;
  }
  // The digest is fed only after a full write, so it covers exactly the bytes in the file.
  EVP_DigestUpdate(m_digest->context, bytes, length);
  m_received += static_cast<std::int64_t>(length);
  return true;
}

std::string UploadFile::Md5() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  // Finalizing a copy leaves the running digest open, so more bytes may follow and Md5 may be
  // called again.
  EVP_MD_CTX_copy_ex(copy, m_digest->context);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(copy, digest, &size);
  EVP_MD_CTX_free(copy);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

bool UploadFile::DigestMatches(const std::string& md5) const { return Lower(md5) == Md5(); }

bool UploadFile::Commit(std::int64_t length, std::string& error) {
  if (m_committed || m_fd < 0) {
    error = "already finished";
    return false;
  }
  if (m_received != length) {
    error = "received " + std::to_string(m_received) + " bytes of " + std::to_string(length);
    return false;
  }
  // Synced before the rename so the data reaches the disk before the name is switched. The
  // descriptor is marked closed whatever the outcome, so the destructor does not close it twice.
  bool synced = ::fsync(m_fd) == 0;
  bool closed = ::close(m_fd) == 0;
  m_fd = -1;
  if (!synced || !closed) {
    error = ErrnoText("cannot finish the file");
    return false;
  }
  // On failure m_committed stays false, so the destructor removes the temporary file.
  if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
    error = ErrnoText("cannot put the file in place");
    return false;
  }
  m_committed = true;
  return true;
}

}  // namespace ulmo
