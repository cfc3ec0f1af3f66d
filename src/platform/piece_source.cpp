#include "platform/piece_source.h"

#include <algorithm>

namespace wsgate::platform {

void AppendPieces(const PieceSource& source, std::string& out, std::size_t limit) {
  PieceSource::Cursor cursor;
  const std::size_t size = source.Size();
  while (cursor.produced < size && cursor.produced < limit) source.AppendPiece(cursor, out);
}

void BytesPieces::AppendPiece(Cursor& cursor, std::string& out) const {
  const std::size_t take = std::min(kPieceBytes, Size() - cursor.produced);
  out.append(*bytes_, cursor.produced, take);
  cursor.produced += take;
}

EnclosedPieces::EnclosedPieces(std::string before, SharedPieces inner, std::string after)
    : before_(std::move(before)),
      inner_(std::move(inner)),
      after_(std::move(after)),
      size_(before_.size() + inner_->Size() + after_.size()) {}

void EnclosedPieces::AppendPiece(Cursor& cursor, std::string& out) const {
  const std::size_t start = out.size();
  const std::size_t innerEnd = before_.size() + inner_->Size();
  while (cursor.produced < size_ && out.size() - start < kPieceBytes) {
    const std::size_t before = out.size();
    if (cursor.produced < before_.size()) {
      out.append(before_, cursor.produced);
    } else if (cursor.produced < innerEnd) {
      Cursor inner{cursor.produced - before_.size(), cursor.position};
      inner_->AppendPiece(inner, out);
      cursor.position = inner.position;
    } else {
      out.append(after_, cursor.produced - innerEnd);
    }
    cursor.produced += out.size() - before;
  }
}

}  // namespace wsgate::platform
