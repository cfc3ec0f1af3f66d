#pragma once
// Bytes made piece by piece as they are written: a large payload derived
// from a shared original (a message escaped into a JSON event) never exists
// whole, however many connections write it. A source is immutable once made:
// any thread may read one, each reader with a cursor of its own.
#include "platform/bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wsgate::platform {

// About the most one piece appends: what a connection holds of a payload it
// writes, and a write's worth for the socket.
inline constexpr std::size_t kPieceBytes = 64 * 1024;

class PieceSource {
 public:
  // Where a reader is: `produced` bytes appended so far, and a position
  // within the original that only the source interprets.
  struct Cursor {
    std::size_t produced = 0;
    std::size_t position = 0;
  };

  virtual ~PieceSource() = default;
  // The count of bytes all pieces make together.
  virtual std::size_t Size() const = 0;
  // Appends the piece at `cursor` to `out`, at least one byte and about
  // kPieceBytes, and moves the cursor past it. Only while
  // cursor.produced < Size().
  virtual void AppendPiece(Cursor& cursor, std::string& out) const = 0;
};

using SharedPieces = std::shared_ptr<const PieceSource>;

// Appends the source's bytes from the start, all of them or, with `limit`,
// at least that many (fewer only when the source has fewer).
void AppendPieces(const PieceSource& source, std::string& out, std::size_t limit = SIZE_MAX);

// Bytes already made, as pieces copied from them.
class BytesPieces final : public PieceSource {
 public:
  explicit BytesPieces(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::size_t Size() const override { return bytes_ ? bytes_->size() : 0; }
  void AppendPiece(Cursor& cursor, std::string& out) const override;

 private:
  const Bytes bytes_;
};

// Another source's bytes between two texts of its own; the inner source is
// shared, not copied.
class EnclosedPieces final : public PieceSource {
 public:
  EnclosedPieces(std::string before, SharedPieces inner, std::string after);
  std::size_t Size() const override { return size_; }
  void AppendPiece(Cursor& cursor, std::string& out) const override;

 private:
  const std::string before_;
  const SharedPieces inner_;
  const std::string after_;
  const std::size_t size_;
};

}  // namespace wsgate::platform
