#pragma once
// Finds the CGI header block at the start of an answer stream while the
// stream is still arriving. The block is lines "name: value" ended by LF or
// CR LF; a line beginning with a space or tab continues the one before; an
// empty line ends the block. Headers are not kept unless asked for: only
// whether the first Transfer-Encoding value is exactly "chunked".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::platform::fcgi {

// One line of the header block, name and value without the blanks around them.
struct CgiHeader {
  std::string name;
  std::string value;
};
using CgiHeaders = std::vector<CgiHeader>;

// The value of the first header named `name` (in any case); none without one.
const std::string* FindCgiHeader(const CgiHeaders& headers, std::string_view name);

class CgiHeaderParser {
 public:
  enum class Status { NeedMore, Complete, Failed };

  // `stream` is everything received so far; it only grows between calls.
  // `ended` says that nothing more will arrive.
  Status Parse(std::string_view stream, bool ended);

  // Where the body begins; valid once Parse returned Complete.
  std::size_t bodyOffset() const { return position_; }
  // Makes every header of the block go to `headers`, emptied first, as it is
  // parsed; before the first Parse. `headers` must outlive the parser.
  void KeepHeadersIn(CgiHeaders* headers);
  bool chunked() const { return chunked_; }
  const std::string& error() const { return error_; }

 private:
  Status fail(std::string text);
  // Takes the finished logical line in current_.
  bool takeHeader();

  std::size_t position_ = 0;  // start of the next physical line
  std::size_t scanned_ = 0;   // no line feed before this point after position_
  std::string current_;       // the logical line being assembled
  bool hasCurrent_ = false;
  bool sawTransferEncoding_ = false;
  bool chunked_ = false;
  std::string error_;
  CgiHeaders* kept_ = nullptr;
};

}  // namespace wsgate::platform::fcgi
