/*
 * Writes zip archives with libzip, each file stored uncompressed: ZipFolder copies a folder tree
 * into a fresh archive, and AddFile adds one file to an existing one. Both gather changes in the
 * open archive and end in Finish, where zip_close writes them or, after a failure, zip_discard
 * drops them.
 */
#include "windows/savelog/LogArchive.h"

#include <vector>

#include <zip.h>

namespace ulmo::LogArchive {

namespace {

std::string ErrorOf(zip_t* archive) { return zip_strerror(archive); }

std::string OpenError(int code) {
  // Open failures come back only as a code; a temporary error record turns it into text and is
  // then released.
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

bool AddStored(zip_t* archive, const std::filesystem::path& file, const std::string& entry, std::string& error) {
  zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
  if (!source) {
    error = ErrorOf(archive);
    return false;
  }
  // ZIP_FL_OVERWRITE replaces an entry of the same name; when adding fails the archive has not
  // taken the source, so it is freed here.
  zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    error = ErrorOf(archive);
    return false;
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
    error = ErrorOf(archive);
    return false;
  }
  return true;
}

// Writes the archive when all went well, else leaves the file as it was.
bool Finish(zip_t* archive, bool ok, std::string& error) {
  if (ok && zip_close(archive) == 0) return true;
  if (ok) error = ErrorOf(archive);
  zip_discard(archive);
  return false;
}

}  // namespace

bool ZipFolder(const std::filesystem::path& folder, const std::filesystem::path& archivePath, std::string& error) {
  std::error_code fsError;
  if (!std::filesystem::is_directory(folder, fsError)) {
    error = "The folder " + folder.string() + " does not exist.";
    return false;
  }
  int code = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    error = OpenError(code);
    return false;
  }
  std::string root = folder.filename().string();
  // A path ending in a separator has an empty filename: for "/var/logs/" the root becomes "logs",
  // taken from its parent path.
  if (root.empty()) root = folder.parent_path().filename().string();
  bool ok = zip_dir_add(archive, (root + "/").c_str(), ZIP_FL_ENC_UTF_8) >= 0;
  if (!ok) error = ErrorOf(archive);
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                   fsError);
  // The walk stops at the first failed add or filesystem error; entries that are neither
  // directories nor regular files are left out.
  for (; ok && !fsError && it != std::filesystem::recursive_directory_iterator(); it.increment(fsError)) {
    // Forward slashes under the root: "/home/u/Logs/a/b.txt" in folder "/home/u/Logs" becomes
    // "Logs/a/b.txt".
    std::string entry = root + "/" + std::filesystem::relative(it->path(), folder).generic_string();
    if (it->is_directory(fsError)) {
      ok = zip_dir_add(archive, (entry + "/").c_str(), ZIP_FL_ENC_UTF_8) >= 0;
      if (!ok) error = ErrorOf(archive);
    } else if (it->is_regular_file(fsError)) {
      ok = AddStored(archive, it->path(), entry, error);
    }
  }
  if (ok && fsError) {
    ok = false;
    error = fsError.message();
  }
  return Finish(archive, ok, error);
}

bool AddFile(const std::filesystem::path& archivePath, const std::filesystem::path& file, const std::string& entryName,
             bool& opened, std::string& error) {
  int code = 0;
  // Without ZIP_CREATE the archive must already exist; `opened` lets the caller tell a failed open
  // from a failed add.
  zip_t* archive = zip_open(archivePath.c_str(), 0, &code);
  opened = archive != nullptr;
  if (!archive) {
    error = OpenError(code);
    return false;
  }
  std::error_code fsError;
  if (!std::filesystem::is_regular_file(file, fsError)) {
    error = "The file " + file.string() + " does not exist.";
    zip_discard(archive);
    return false;
  }
  return Finish(archive, AddStored(archive, file, entryName, error), error);
}

}  // namespace ulmo::LogArchive
