// Piece sources: what their pieces add up to, piece by piece, and how a
// source nested in another is read through it.
#include "platform/piece_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace wsgate::platform {
namespace {

// The pieces in turn, each checked against the cursor it leaves.
std::vector<std::string> Pieces(const PieceSource& source) {
  std::vector<std::string> pieces;
  PieceSource::Cursor cursor;
  std::size_t total = 0;
  while (cursor.produced < source.Size()) {
    std::string piece;
    source.AppendPiece(cursor, piece);
    EXPECT_FALSE(piece.empty());
    total += piece.size();
    EXPECT_EQ(cursor.produced, total);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  return joined;
}

std::string Numbered(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

TEST(PieceSource, BytesGoInPiecesOfAtMostOnePiecesWorth) {
  for (const std::size_t size : {std::size_t{1}, kPieceBytes - 1, kPieceBytes, kPieceBytes + 1, 5 * kPieceBytes / 2}) {
    const std::string text = Numbered(size);
    const BytesPieces source(MakeBytes(text));
    ASSERT_EQ(source.Size(), size);
    const std::vector<std::string> pieces = Pieces(source);
    EXPECT_EQ(Joined(pieces), text);
    EXPECT_EQ(pieces.size(), (size + kPieceBytes - 1) / kPieceBytes) << size;
  }
  EXPECT_EQ(BytesPieces(nullptr).Size(), 0u);
}

TEST(PieceSource, EnclosedPiecesNestAndShareTheirInnerSource) {
  struct Case {
    std::string before;
    std::size_t innerSize;
    std::string after;
  };
  const Case cases[] = {
      {"", 10, ""},
      {"<head>", 0, "</head>"},
      {"*3\r\n", kPieceBytes - 3, "\r\n"},
      {std::string(kPieceBytes + 5, 'b'), kPieceBytes, std::string(kPieceBytes + 3, 'e')},
      {"(", 3 * kPieceBytes + 1, ")"},
  };
  for (const Case& c : cases) {
    const std::string inner = Numbered(c.innerSize);
    auto shared = std::make_shared<const BytesPieces>(MakeBytes(inner));
    const EnclosedPieces once(c.before, shared, c.after);
    const EnclosedPieces twice("[", std::make_shared<const EnclosedPieces>(c.before, shared, c.after), "]");
    EXPECT_EQ(Joined(Pieces(once)), c.before + inner + c.after);
    EXPECT_EQ(Joined(Pieces(twice)), "[" + c.before + inner + c.after + "]");
    EXPECT_EQ(twice.Size(), c.before.size() + inner.size() + c.after.size() + 2);
    for (const std::string& piece : Pieces(twice)) EXPECT_LE(piece.size(), 2 * kPieceBytes + 5);
    std::string all;
    AppendPieces(twice, all);
    EXPECT_EQ(all.size(), twice.Size());
    std::string beginning;
    AppendPieces(twice, beginning, 7);
    EXPECT_EQ(beginning.substr(0, 7), all.substr(0, 7));
    EXPECT_GE(beginning.size(), std::min<std::size_t>(7, all.size()));
  }
}

}  // namespace
}  // namespace wsgate::platform
