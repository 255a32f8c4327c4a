/*
 * Builds a ZIP of a folder tree. The listing is gathered and sorted, each directory gets an entry,
 * and each regular file is read whole and added stored. The archive is written under a temporary
 * name and renamed onto the destination only after libzip has fully written it. Every failure path
 * discards the archive and removes the temporary file.
 */
#include "hub_server/transfer/LogArchive.h"

#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hub_server/transfer/FileBytes.h"

namespace ulmo {

namespace {

std::string ZipError(zip_t* archive) { return zip_strerror(archive); }

// Adds one file's bytes as a stored entry; libzip takes over the copy.
bool AddFile(zip_t* archive, const std::filesystem::path& file, const std::string& entry, std::string& error) {
  std::string reason;
  auto bytes = ReadRegularFile(file, reason);
  if (!bytes) {
    error = "cannot read " + file.string() + ": " + reason;
    return false;
  }
  // At least one byte, so an empty file still gets a buffer to hand over; libzip frees it because
  // the last argument of zip_source_buffer is 1.
  void* copy = std::malloc(std::max<std::size_t>(bytes->size(), 1));
  if (!copy) {
    error = "out of memory";
    return false;
  }
  if (!bytes->empty()) std::memcpy(copy, bytes->data(), bytes->size());
  zip_source_t* source = zip_source_buffer(archive, copy, bytes->size(), 1);
  if (!source) {
    // The source was not made, so the buffer is still ours to free.
    std::free(copy);
    error = ZipError(archive);
    return false;
  }
  zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // A failed add leaves the source with the caller, so it is freed here.
    zip_source_free(source);
    error = ZipError(archive);
    return false;
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
    // The entry is already in the archive and owns the source; the caller's zip_discard releases
    // it.
    error = ZipError(archive);
    return false;
  }
  return true;
}

bool AddTree(zip_t* archive, const std::filesystem::path& source, std::string& error) {
  const std::string root = source.filename().string();
  if (zip_dir_add(archive, root.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
    error = ZipError(archive);
    return false;
  }
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  // The whole listing is gathered first so it can be sorted; any listing error stops the archive.
  for (std::filesystem::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    error = "cannot list " + source.string() + ": " + ec.message();
    return false;
  }
  // A fixed order makes equal folders give equal archives.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& entry : entries) {
    // E.g. source /logs/hub and file /logs/hub/a/b.log give the entry name hub/a/b.log.
    std::string name = root + "/" + entry.path().lexically_relative(source).generic_string();
    if (entry.is_symlink(ec)) continue;  // links could reach outside the log folder
    // Anything that is neither a directory nor a regular file, such as a socket or pipe, is left
    // out without a message.
    if (entry.is_directory(ec)) {
      if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        error = ZipError(archive);
        return false;
      }
    } else if (entry.is_regular_file(ec)) {
      if (!AddFile(archive, entry.path(), name, error)) return false;
    }
  }
  return true;
}

}  // namespace

bool ArchiveFolder(const std::filesystem::path& source, const std::filesystem::path& destination, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_directory(source, ec)) {
    error = "no folder " + source.string();
    return false;
  }
  // A unique name beside the destination; libzip wants to create the file itself, so the
  // placeholder goes before it opens.
  std::string temporary = (destination.parent_path() / ("." + destination.filename().string() + ".part-XXXXXX")).string();
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    error = "cannot write into " + destination.parent_path().string() + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  int code = 0;
  // ZIP_TRUNCATE lets libzip take over the empty placeholder that mkstemp left.
  zip_t* archive = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    zip_error_t zipError;
    zip_error_init_with_code(&zipError, code);
    error = zip_error_strerror(&zipError);
    zip_error_fini(&zipError);
    ::unlink(temporary.c_str());
    return false;
  }
  if (!AddTree(archive, source, error)) {
    zip_discard(archive);
    ::unlink(temporary.c_str());
    return false;
  }
  // zip_close writes the archive; when it fails, the handle is still open and must be discarded.
  if (zip_close(archive) != 0) {
    error = ZipError(archive);
    zip_discard(archive);
    ::unlink(temporary.c_str());
    return false;
  }
  // The temporary file sits in the destination's directory, so the rename replaces any existing
  // archive in one step.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    error = std::string("cannot put the archive in place: ") + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace ulmo
