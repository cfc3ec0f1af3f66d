#include "platform/fcgi/answer_reader.h"

#include "platform/fcgi/chunked.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace wsgate::platform::fcgi {
namespace {

constexpr std::string_view kInvalidVersion = "fcgi: invalid header version";
constexpr std::string_view kEndedInsideRecord = "unexpected EOF";

std::size_t Byte(const RecordHeader& header, std::size_t index) {
  return static_cast<std::uint8_t>(header[index]);
}

}  // namespace

AnswerReader::State AnswerReader::fail(std::string text) {
  error_ = std::move(text);
  stream_.clear();
  return state_ = State::Failed;
}

AnswerReader::State AnswerReader::Feed(std::string_view bytes) {
  while (!bytes.empty() && state_ == State::Reading) {
    switch (part_) {
      case Part::Header: {
        const std::size_t take = std::min(kHeaderBytes - headerFill_, bytes.size());
        std::copy_n(bytes.data(), take, header_.data() + headerFill_);
        headerFill_ += take;
        bytes.remove_prefix(take);
        if (headerFill_ < kHeaderBytes) break;
        headerFill_ = 0;
        if (Byte(header_, 0) != kVersion) return fail(std::string(kInvalidVersion));
        if (Byte(header_, 1) == kEndRequest) {
          const std::size_t endRecordBytes = (Byte(header_, 4) << 8 | Byte(header_, 5)) + Byte(header_, 6);
          const std::size_t take = std::min(endRecordBytes, bytes.size());
          endRecordLeft_ = endRecordBytes - take;
          bytesAfterEnd_ = bytes.size() > take;
          endedByRecord_ = true;
          return finish();
        }
        left_ = Byte(header_, 4) << 8 | Byte(header_, 5);
        padding_ = Byte(header_, 6);
        errorContent_ = Byte(header_, 1) == kStderr;
        part_ = Part::Content;
        break;
      }
      case Part::Content: {
        const std::size_t take = std::min(left_, bytes.size());
        if (errorContent_) {
          errorOutput_.Append(bytes.substr(0, take));
          bytes.remove_prefix(take);
          left_ -= take;
          break;
        }
        if (stream_.size() + take > kMaxAnswerBytes) {
          return fail(fmt::format("fcgi: answer larger than {} bytes", kMaxAnswerBytes));
        }
        stream_.append(bytes.data(), take);
        bytes.remove_prefix(take);
        left_ -= take;
        // Judged before any later record is read, so that the outcome does not
        // depend on how the connection cut the bytes.
        if (take > 0 && !cgiHeaderDone_ && !checkCgiHeader()) return state_;
        break;
      }
      case Part::Padding: {
        const std::size_t take = std::min(left_, bytes.size());
        bytes.remove_prefix(take);
        left_ -= take;
        break;
      }
    }
    // Move on as soon as a part is complete, so that records without content
    // or padding end with their header.
    if (part_ == Part::Content && left_ == 0) {
      left_ = padding_;
      part_ = Part::Padding;
    }
    if (part_ == Part::Padding && left_ == 0) part_ = Part::Header;
  }
  return state_;
}

bool AnswerReader::checkCgiHeader() {
  switch (cgiHeader_.Parse(stream_, false)) {
    case CgiHeaderParser::Status::Failed: fail(cgiHeader_.error()); return false;
    case CgiHeaderParser::Status::Complete: cgiHeaderDone_ = true; break;
    case CgiHeaderParser::Status::NeedMore: break;
  }
  return true;
}

AnswerReader::State AnswerReader::End() {
  if (state_ != State::Reading) return state_;
  if (part_ != Part::Header || headerFill_ != 0) return fail(std::string(kEndedInsideRecord));
  return finish();
}

AnswerReader::State AnswerReader::finish() {
  if (!cgiHeaderDone_) {
    if (cgiHeader_.Parse(stream_, true) == CgiHeaderParser::Status::Failed) return fail(cgiHeader_.error());
    cgiHeaderDone_ = true;
  }
  stream_.erase(0, cgiHeader_.bodyOffset());
  if (cgiHeader_.chunked()) {
    if (auto error = DecodeChunked(stream_)) return fail(std::move(*error));
  }
  return state_ = State::Done;
}

}  // namespace wsgate::platform::fcgi
