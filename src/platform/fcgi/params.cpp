#include "platform/fcgi/params.h"

#include "platform/fcgi/record.h"

#include <fmt/format.h>

namespace wsgate::platform::fcgi {
namespace {

// Lengths below this take one byte, others four with the top bit set.
constexpr std::size_t kShortLengthLimit = 128;

void AppendLength(std::string& out, std::size_t length) {
  if (length < kShortLengthLimit) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(((length >> 24) & 0x7F) | 0x80);
  out += static_cast<char>((length >> 16) & 0xFF);
  out += static_cast<char>((length >> 8) & 0xFF);
  out += static_cast<char>(length & 0xFF);
}

std::size_t LengthBytes(std::size_t length) { return length < kShortLengthLimit ? 1 : 4; }

// Record content starts after the header; the header is filled in when the
// content is complete.
void FinishRecord(std::string& record) {
  const std::size_t contentLength = record.size() - kHeaderBytes;
  const RecordHeader header = EncodeHeader(kParams, contentLength);
  record.replace(0, kHeaderBytes, header.data(), kHeaderBytes);
  record.append(kPadding.data(), PaddingFor(contentLength));
}

}  // namespace

Result<std::vector<std::string>> EncodeParams(const Params& params) {
  std::vector<std::string> records;
  std::string record(kHeaderBytes, '\0');
  for (const Param& param : params) {
    if (param.Name.size() > kMaxPairBytes) {
      return Error{ErrorKind::Params, fmt::format("fcgi: parameter name longer than {} bytes", kMaxPairBytes)};
    }
    const std::string_view value = std::string_view(param.Value).substr(0, MaxWholeValueBytes(param.Name.size()));
    const std::size_t pairBytes =
        LengthBytes(param.Name.size()) + LengthBytes(value.size()) + param.Name.size() + value.size();
    if (record.size() - kHeaderBytes + pairBytes > kMaxRecordContent) {
      FinishRecord(record);
      records.push_back(std::move(record));
      record.assign(kHeaderBytes, '\0');
    }
    AppendLength(record, param.Name.size());
    AppendLength(record, value.size());
    record += param.Name;
    record += value;
  }
  if (record.size() > kHeaderBytes) {
    FinishRecord(record);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace wsgate::platform::fcgi
