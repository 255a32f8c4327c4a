/*
 * Keeps both lists of transfer records and the channel counter under one mutex. Lookups hand back
 * a shared reference and listings a copy of the pointers, so callers can work on records after the
 * lock is released. Removed uploads are moved out first, so their temporary files are deleted only
 * after the lock is released.
 */
#include "hub_server/transfer/TransferTable.h"

#include <algorithm>
#include <limits>

#include "hub_server/transfer/UploadFile.h"

namespace ulmo {

// Only 0 and 1 name a kind; e.g. 2 gives none.
std::optional<DOWNLOAD_TYPE> DownloadTypeFromRaw(std::int32_t raw) {
  switch (raw) {
    case DOWNLOAD_TYPE_NORMAL: return DOWNLOAD_TYPE_NORMAL;
    case DOWNLOAD_TYPE_INSTALL: return DOWNLOAD_TYPE_INSTALL;
    default: return std::nullopt;
  }
}

// Defined here, where UploadFile is a complete type, because destroying the unique_ptr member
// needs it.
ED_UPLOAD::ED_UPLOAD() = default;
ED_UPLOAD::~ED_UPLOAD() = default;

namespace {

template <typename Record, typename Match>
std::shared_ptr<Record> FirstOf(const std::vector<std::shared_ptr<Record>>& list, Match match) {
  auto it = std::find_if(list.begin(), list.end(), match);
  // A copy of the shared pointer, so the record lives on even if another thread removes it from
  // the list.
  return it == list.end() ? nullptr : *it;
}

}  // namespace

template <typename Record>
std::optional<std::int32_t> TransferTable::Append(std::vector<std::shared_ptr<Record>>& list,
                                                  const std::shared_ptr<Record>& record) {
  std::lock_guard lock(m_dataLock);
  // The last number stays unused, so the counter itself never wraps.
  if (m_dataChannelIndex == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  // E.g. at INT32_MAX - 1 this record gets that number and the counter reaches the maximum, so the
  // next call returns none.
  record->dataChannel = m_dataChannelIndex++;
  list.push_back(record);
  return record->dataChannel;
}

std::optional<std::int32_t> TransferTable::Register(const std::shared_ptr<ED_DOWNLOAD>& record) {
  return Append(m_edDownLoadArray, record);
}

std::optional<std::int32_t> TransferTable::Register(const std::shared_ptr<ED_UPLOAD>& record) {
  return Append(m_edUploadArray, record);
}

std::shared_ptr<ED_DOWNLOAD> TransferTable::FindDownload(const std::string& cmdKey) const {
  std::lock_guard lock(m_dataLock);
  return FirstOf(m_edDownLoadArray, [&](const auto& r) { return r->cmdKey == cmdKey; });
}

std::shared_ptr<ED_UPLOAD> TransferTable::FindUpload(const std::string& cmdKey) const {
  std::lock_guard lock(m_dataLock);
  return FirstOf(m_edUploadArray, [&](const auto& r) { return r->cmdKey == cmdKey; });
}

std::shared_ptr<ED_UPLOAD> TransferTable::FindUploadByChannel(std::int32_t channel) const {
  std::lock_guard lock(m_dataLock);
  return FirstOf(m_edUploadArray, [&](const auto& r) { return r->dataChannel == channel; });
}

template <>
void TransferTable::RemoveTransferItems<ED_DOWNLOAD>(const std::string& cmdKey) {
  std::lock_guard lock(m_dataLock);
  // Downloads own no file, so they can be dropped under the lock.
  std::erase_if(m_edDownLoadArray, [&](const auto& r) { return r->cmdKey == cmdKey; });
}

template <>
void TransferTable::RemoveTransferItems<ED_UPLOAD>(const std::string& cmdKey) {
  // The removed uploads' temporary files go with the last reference, outside the lock.
  TakeUploads([&](const ED_UPLOAD& r) { return r.cmdKey == cmdKey; });
}

std::vector<std::shared_ptr<ED_UPLOAD>> TransferTable::TakeUploads(const std::function<bool(const ED_UPLOAD&)>& which) {
  std::vector<std::shared_ptr<ED_UPLOAD>> removed;
  std::lock_guard lock(m_dataLock);
  // Kept records move to the front and picked ones to the tail, each part in its original order.
  // The predicate runs under the lock, so it must not call back into the table.
  auto tail = std::stable_partition(m_edUploadArray.begin(), m_edUploadArray.end(),
                                    [&](const auto& r) { return !which(*r); });
  removed.assign(std::make_move_iterator(tail), std::make_move_iterator(m_edUploadArray.end()));
  m_edUploadArray.erase(tail, m_edUploadArray.end());
  return removed;
}

void TransferTable::RemoveFirstDownload(const std::string& cmdKey) {
  std::lock_guard lock(m_dataLock);
  auto it = std::find_if(m_edDownLoadArray.begin(), m_edDownLoadArray.end(),
                         [&](const auto& r) { return r->cmdKey == cmdKey; });
  // Only the first match goes, even when several records share the key.
  if (it != m_edDownLoadArray.end()) m_edDownLoadArray.erase(it);
}

std::vector<std::shared_ptr<ED_DOWNLOAD>> TransferTable::Downloads() const {
  std::lock_guard lock(m_dataLock);
  // A copy of the pointer list; later changes to the table do not show in it.
  return m_edDownLoadArray;
}

std::vector<std::shared_ptr<ED_UPLOAD>> TransferTable::Uploads() const {
  std::lock_guard lock(m_dataLock);
  return m_edUploadArray;
}

std::int32_t TransferTable::NextDataChannel() const {
  std::lock_guard lock(m_dataLock);
  // The number the next registration would get, not one already in use.
  return m_dataChannelIndex;
}

}  // namespace ulmo
