#pragma once
// FastCGI 1.0 records as this client sends them: request id 1, content of at
// most kMaxRecordContent bytes, padded to a multiple of eight.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::platform::fcgi {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint16_t kRequestId = 1;
inline constexpr std::size_t kHeaderBytes = 8;
// Largest content this client puts in one record; outgoing streams are cut
// into records of this size.
inline constexpr std::size_t kMaxRecordContent = 65500;

enum RecordType : std::uint8_t {
  kBeginRequest = 1,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStderr = 7,
};

using RecordHeader = std::array<char, kHeaderBytes>;

// Zero bytes to pad any record with.
inline constexpr std::array<char, 8> kPadding{};

// Padding that brings `contentLength` to a multiple of eight.
constexpr std::size_t PaddingFor(std::size_t contentLength) { return (8 - contentLength % 8) % 8; }

RecordHeader EncodeHeader(RecordType type, std::size_t contentLength);

// BEGIN_REQUEST for the responder role. Without `keepConnection` the
// application closes the connection when the request is done; with it
// (FCGI_KEEP_CONN) the connection stays open for the next request.
std::string BeginRequestRecord(bool keepConnection);

// A record without content: it ends the stream of its type.
std::string EmptyRecord(RecordType type);

// One STDIN record that points into the message instead of copying it.
struct StdinRecord {
  RecordHeader header;
  std::string_view content;
  std::size_t padding;
};

// The message as full STDIN records, a shorter last one, then the empty record
// that ends the stream (only that one for an empty message).
std::vector<StdinRecord> StdinRecords(std::string_view body);

}  // namespace wsgate::platform::fcgi
