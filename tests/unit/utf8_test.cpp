/*
 * Checks UTF-8 lower-casing and validation against tables of byte strings, each input paired with
 * its expected result. Lower-casing is tried on well-formed text first and then on malformed
 * bytes. The validation table reuses several of those malformed sequences, so both functions are
 * held to the same idea of what is invalid.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

using wsgate::platform::ToLowerUtf8;

TEST(ToLowerUtf8, LowersEveryScriptWhateverTheProcessLocale) {
  // The process runs in the "C" locale, where towlower knows only ASCII.
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  // The literal before COLE.FR is split because a hex escape takes in all hex digits that follow
  // it, so the C would join the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"HTTPS://Example.COM:8080", "https://example.com:8080"},
      {"HTTPS://\xc3\x89" "COLE.FR", "https://\xc3\xa9" "cole.fr"},     // É
      {"\xce\x91\xce\x98\xce\x97\xce\x9d\xce\x91", "\xce\xb1\xce\xb8\xce\xb7\xce\xbd\xce\xb1"},  // ΑΘΗΝΑ
      {"\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"},  // МОСКВА
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, four bytes
      {"\xe2\x82\xac 1,2", "\xe2\x82\xac 1,2"},   // no case: unchanged
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(ToLowerUtf8(text), lowered) << text;
}

// n times U+FFFD
std::string Replaced(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "\xef\xbf\xbd";
  return text;
}

// Replacement goes byte by byte, not once per broken sequence. Decoding resumes right after the
// bad byte: in C3 41 only C3 is replaced, and the A is still lowered.
TEST(ToLowerUtf8, ReplacesEachInvalidByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A\xff" "B", "a" + Replaced(1) + "b"},
      {"\xc3", Replaced(1)},              // truncated
      {"\xe2\x82", Replaced(2)},          // truncated
      {"\xc3" "A", Replaced(1) + "a"},    // no continuation byte
      {"\xc0\xaf", Replaced(2)},          // overlong
      {"\xed\xa0\x80", Replaced(3)},      // surrogate
      {"\xf4\x90\x80\x80", Replaced(4)},  // beyond U+10FFFF
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(ToLowerUtf8(text), lowered) << text;
}

}  // namespace

// Decoded naively, C0 AF would give 0x2F, ED A0 80 would give 0xD800 and F4 90 80 80 would give
// 0x110000.
TEST(IsValidUtf8, AcceptsOnlyWellFormedSequences) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xc3", false},                                 // truncated
      {"\xc0\xaf", false},                             // overlong
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // beyond U+10FFFF
      {"ok\xff", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(wsgate::platform::IsValidUtf8(text), valid) << text;
}
