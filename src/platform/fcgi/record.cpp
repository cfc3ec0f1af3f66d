#include "platform/fcgi/record.h"

namespace wsgate::platform::fcgi {
namespace {

constexpr std::uint16_t kResponderRole = 1;
constexpr char kKeepConnFlag = 1;

}  // namespace

RecordHeader EncodeHeader(RecordType type, std::size_t contentLength) {
  return RecordHeader{static_cast<char>(kVersion),
                      static_cast<char>(type),
                      static_cast<char>(kRequestId >> 8),
                      static_cast<char>(kRequestId & 0xFF),
                      static_cast<char>(contentLength >> 8),
                      static_cast<char>(contentLength & 0xFF),
                      static_cast<char>(PaddingFor(contentLength)),
                      0};
}

std::string BeginRequestRecord(bool keepConnection) {
  constexpr std::size_t kBodyBytes = 8;
  const RecordHeader header = EncodeHeader(kBeginRequest, kBodyBytes);
  std::string record(header.begin(), header.end());
  const char body[kBodyBytes] = {static_cast<char>(kResponderRole >> 8), static_cast<char>(kResponderRole & 0xFF),
                                 keepConnection ? kKeepConnFlag : '\0'};
  record.append(body, kBodyBytes);
  return record;
}

std::string EmptyRecord(RecordType type) {
  const RecordHeader header = EncodeHeader(type, 0);
  return std::string(header.begin(), header.end());
}

std::vector<StdinRecord> StdinRecords(std::string_view body) {
  std::vector<StdinRecord> records;
  records.reserve(body.size() / kMaxRecordContent + 2);
  for (std::size_t offset = 0; offset < body.size(); offset += kMaxRecordContent) {
    const std::string_view content = body.substr(offset, kMaxRecordContent);
    records.push_back({EncodeHeader(kStdin, content.size()), content, PaddingFor(content.size())});
  }
  records.push_back({EncodeHeader(kStdin, 0), {}, 0});
  return records;
}

}  // namespace wsgate::platform::fcgi
