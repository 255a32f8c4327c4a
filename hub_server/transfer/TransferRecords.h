#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ulmo {

class UploadFile;

// The kind of a download; it decides what follows the headset's download-complete response.
enum DOWNLOAD_TYPE : std::int32_t { DOWNLOAD_TYPE_NORMAL = 0, DOWNLOAD_TYPE_INSTALL = 1 };
// None for any raw value that names no kind.
std::optional<DOWNLOAD_TYPE> DownloadTypeFromRaw(std::int32_t raw);

// A file sent from this computer to the headset. Filled before it is registered and not changed
// afterwards, except for the sending mark.
struct ED_DOWNLOAD {
  DOWNLOAD_TYPE eDownloadType = DOWNLOAD_TYPE_INSTALL;
  std::string cmdKey = "N/A";
  std::string fileName = "N/A";
  std::string fileMD5 = "N/A";
  std::int64_t fileLength = 0;
  std::int32_t dataChannel = 0;
  // Set by the first accepted download response, so a repeated one starts no second send.
  std::atomic<bool> sending{false};
  // Set when its link ended: the sending stops at its next chunk and announces no completion.
  std::atomic<bool> abandoned{false};
};

// A file the headset sends to this computer. The handlers touch it under `mutex`; they never hold
// it while sending or calling back.
struct ED_UPLOAD {
  ED_UPLOAD();
  ~ED_UPLOAD();

  std::mutex mutex;
  std::string cmdKey = "N/A";
  std::string filePath = "N/A";
  std::string fileFullPath = "N/A";
  std::string fileName = "N/A";
  std::int64_t fileLength = 0;
  std::int64_t currentFileLength = 0;
  std::int32_t dataChannel = 0;
  // The digests and lengths the headset announced on the way (collect-log complete, upload
  // response); each must match what arrived before the file is put in place.
  std::vector<std::string> announcedMD5;
  // The buffer of the protocol: opened once the headset's upload is accepted; `data` is where its
  // bytes go (none when the folder could not take the file).
  bool opened = false;
  std::unique_ptr<UploadFile> data;
  // Chunks that could not be taken are logged once per upload, so a flood makes no flood of lines.
  bool loggedRefusedChunk = false;
  // Set when the upload was refused on the way (above the cap, bytes beyond the announced length,
  // a failed write): nothing will be put in place.
  bool refused = false;
};

}  // namespace ulmo
