#pragma once
// UTF-8 decoding and Unicode lower-casing, the same on every host whatever
// the process locale is.
#include <cstddef>
#include <string>
#include <string_view>

namespace wsgate::platform {

// What DecodeUtf8 yields for a byte that does not start a valid sequence.
inline constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;

// Decodes the code point that starts at text[pos] (pos < text.size()) and
// sets `length` to its byte count. An invalid sequence (overlong, surrogate,
// beyond U+10FFFF, truncated) yields kInvalidUtf8 with a length of 1.
char32_t DecodeUtf8(std::string_view text, std::size_t pos, std::size_t& length);

// Appends the UTF-8 form of a valid code point.
void AppendUtf8(char32_t code_point, std::string& out);

// True when every byte belongs to a valid UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

// Maps every code point to its simple lower-case form (all scripts, not only
// ASCII). Each byte that is not part of a valid UTF-8 sequence becomes U+FFFD,
// so the result is always valid UTF-8.
std::string ToLowerUtf8(std::string_view text);
// The same into `lowered`, reusing its storage; `text` must not view it.
void ToLowerUtf8Into(std::string_view text, std::string& lowered);

}  // namespace wsgate::platform
