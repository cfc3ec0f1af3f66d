#pragma once
// FastCGI records built byte by byte, as an application sends them, for the
// tests that feed answers to the client and its reader.
#include "platform/fcgi/record.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace wsgate::platform::fcgi {

// The answer's output record type, which the client reads but never names.
inline constexpr std::uint8_t kStdout = 6;

// One record: its header, `content` and `padding` zero bytes; the defaults
// are those of a well-formed answer to the client's one request.
inline std::string AnswerRecord(std::uint8_t type, std::string_view content, std::uint16_t requestId = kRequestId,
                                std::uint8_t padding = 0, std::uint8_t version = kVersion) {
  std::string record{static_cast<char>(version),
                     static_cast<char>(type),
                     static_cast<char>(requestId >> 8),
                     static_cast<char>(requestId & 0xFF),
                     static_cast<char>(content.size() >> 8),
                     static_cast<char>(content.size() & 0xFF),
                     static_cast<char>(padding),
                     0};
  record += content;
  record.append(padding, '\0');
  return record;
}

// The END_REQUEST record of a request that completed with status 0.
inline std::string EndRequestRecord() { return AnswerRecord(kEndRequest, std::string(8, '\0')); }

}  // namespace wsgate::platform::fcgi
