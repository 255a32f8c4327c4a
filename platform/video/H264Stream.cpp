#include "platform/video/H264Stream.h"

namespace ulmo {
namespace {

// Index just past the next 00 00 01 at or after `from`, or `size` when there is none.
std::size_t NextStart(const std::uint8_t* d, std::size_t size, std::size_t from, std::size_t& codeAt) {
  for (std::size_t i = from; i + 3 <= size; ++i) {
    if (d[i + 2] > 1) {
      i += 2;  // none of the next two positions can start a code either
      continue;
    }
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      codeAt = i;
      return i + 3;
    }
  }
  codeAt = size;
  return size;
}

}  // namespace

std::vector<NalSpan> SplitAnnexB(const std::uint8_t* data, std::size_t size) {
  std::vector<NalSpan> out;
  if (!data) return out;
  std::size_t codeAt = 0;
  std::size_t begin = NextStart(data, size, 0, codeAt);
  while (begin < size) {
    std::size_t nextCode = size;
    const std::size_t next = NextStart(data, size, begin, nextCode);
    std::size_t end = nextCode;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) out.push_back({data + begin, end - begin});
    begin = next;
  }
  return out;
}

}  // namespace ulmo
