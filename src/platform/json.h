#pragma once
// JSON text for events that end up in browsers' hands: strings are escaped so
// that the result is always valid UTF-8 and safe to embed in HTML.
#include "platform/bytes.h"
#include "platform/piece_source.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace wsgate::platform::json {

// Appends `text` as a quoted JSON string. <, > and & become \u003c, \u003e and
// \u0026; U+2028 and U+2029 are escaped; every byte that is not part of a valid
// UTF-8 sequence becomes one \ufffd.
void AppendString(std::string& out, std::string_view text);
// The number of bytes AppendString appends for `text`, quotes included.
std::size_t StringSize(std::string_view text);

// Appends the escaped form of `text` from byte `from` on, without the quotes,
// as AppendString writes it: to the end or, at the first character boundary,
// once `budget` bytes are appended. Returns where in `text` it stopped.
std::size_t AppendStringPiece(std::string& out, std::string_view text, std::size_t from, std::size_t budget);

// A string value as AppendString writes it, less its two quotes, escaped
// piece by piece from the value, which it holds.
class EscapedStringPieces final : public PieceSource {
 public:
  explicit EscapedStringPieces(Bytes value);
  std::size_t Size() const override { return size_; }
  void AppendPiece(Cursor& cursor, std::string& out) const override;

 private:
  // The quotes StringSize counts around a string.
  static constexpr std::size_t kQuotes = 2;
  const Bytes value_;
  const std::size_t size_;
};

// Writes one object whose values are all strings, members in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  void Member(std::string_view key, std::string_view value);

  // Closes the object; no member may follow.
  void Finish() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace wsgate::platform::json
