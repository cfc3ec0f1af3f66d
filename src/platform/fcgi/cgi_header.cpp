#include "platform/fcgi/cgi_header.h"

#include <algorithm>

namespace wsgate::platform::fcgi {
namespace {

// Error texts quote at most this much of a bad line, so one log line stays short.
constexpr std::size_t kMaxQuotedLine = 256;

constexpr std::string_view kHeaderEnded = "fcgi: answer ended before the end of its header block";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string Quoted(std::string_view prefix, std::string_view line) {
  std::string text(prefix);
  text += line.substr(0, kMaxQuotedLine);
  return text;
}

}  // namespace

const std::string* FindCgiHeader(const CgiHeaders& headers, std::string_view name) {
  for (const CgiHeader& header : headers) {
    if (EqualsIgnoringCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

void CgiHeaderParser::KeepHeadersIn(CgiHeaders* headers) {
  kept_ = headers;
  if (kept_) kept_->clear();
}

CgiHeaderParser::Status CgiHeaderParser::fail(std::string text) {
  error_ = std::move(text);
  return Status::Failed;
}

bool CgiHeaderParser::takeHeader() {
  hasCurrent_ = false;
  const std::size_t colon = current_.find(':');
  if (colon == std::string::npos) {
    error_ = Quoted("malformed MIME header line: ", current_);
    return false;
  }
  const std::string_view line = current_;
  if (!sawTransferEncoding_ && EqualsIgnoringCase(line.substr(0, colon), "Transfer-Encoding")) {
    sawTransferEncoding_ = true;
    chunked_ = Trim(line.substr(colon + 1)) == "chunked";
  }
  if (kept_) kept_->push_back({std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  return true;
}

CgiHeaderParser::Status CgiHeaderParser::Parse(std::string_view stream, bool ended) {
  for (;;) {
    if (position_ == stream.size()) {
      if (!ended) return Status::NeedMore;
      if (hasCurrent_ && !takeHeader()) return Status::Failed;
      return fail(std::string(kHeaderEnded));
    }
    // The first byte of a line tells whether it continues the previous one.
    if (hasCurrent_ && !IsBlank(stream[position_]) && !takeHeader()) return Status::Failed;
    const std::size_t lineFeed = stream.find('\n', std::max(position_, scanned_));
    const bool terminated = lineFeed != std::string_view::npos;
    if (!terminated && !ended) {
      scanned_ = stream.size();
      return Status::NeedMore;
    }
    const std::size_t lineEnd = terminated ? lineFeed + 1 : stream.size();
    std::string_view line = stream.substr(position_, lineEnd - position_);
    if (terminated) line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (!line.empty() && IsBlank(line.front())) {
      if (!hasCurrent_) return fail(Quoted("malformed MIME header initial line: ", line));
      current_ += ' ';
      current_ += Trim(line);
      position_ = lineEnd;
      continue;
    }
    position_ = lineEnd;
    if (line.empty() && terminated) return Status::Complete;
    if (!line.empty()) {
      current_.assign(Trim(line));
      hasCurrent_ = true;
    }
  }
}

}  // namespace wsgate::platform::fcgi
