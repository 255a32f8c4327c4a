#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub_server/transfer/TransferRecords.h"

namespace ulmo {

// The transfers under way in both directions and the numbering of their data channels. Channels
// are counted from 1 for the life of the process, one per transfer whichever its direction, and
// never reused: a late chunk of an ended transfer can never land in a new one.
class TransferTable {
 public:
  // Gives the record the next data channel and appends it; none (and nothing listed) once the
  // numbers are used up.
  std::optional<std::int32_t> Register(const std::shared_ptr<ED_DOWNLOAD>& record);
  std::optional<std::int32_t> Register(const std::shared_ptr<ED_UPLOAD>& record);

  // The first record in list order with exactly this key (or channel); the caller keeps its own
  // reference, valid after a removal.
  std::shared_ptr<ED_DOWNLOAD> FindDownload(const std::string& cmdKey) const;
  std::shared_ptr<ED_UPLOAD> FindUpload(const std::string& cmdKey) const;
  std::shared_ptr<ED_UPLOAD> FindUploadByChannel(std::int32_t channel) const;

  // Removes every record of the list with this key; the others keep their order.
  template <typename Record>
  void RemoveTransferItems(const std::string& cmdKey);
  // Removes the uploads the predicate picks and hands them to the caller, in list order. The
  // predicate sees only what is fixed before registration (key, folder, name, channel).
  std::vector<std::shared_ptr<ED_UPLOAD>> TakeUploads(const std::function<bool(const ED_UPLOAD&)>& which);
  // Removes the first download with this key, if any.
  void RemoveFirstDownload(const std::string& cmdKey);

  std::vector<std::shared_ptr<ED_DOWNLOAD>> Downloads() const;
  std::vector<std::shared_ptr<ED_UPLOAD>> Uploads() const;
  std::int32_t NextDataChannel() const;

 private:
  template <typename Record>
  std::optional<std::int32_t> Append(std::vector<std::shared_ptr<Record>>& list, const std::shared_ptr<Record>& record);

  mutable std::mutex m_dataLock;
  std::vector<std::shared_ptr<ED_DOWNLOAD>> m_edDownLoadArray;
  std::vector<std::shared_ptr<ED_UPLOAD>> m_edUploadArray;
  std::int32_t m_dataChannelIndex = 1;
};

}  // namespace ulmo
