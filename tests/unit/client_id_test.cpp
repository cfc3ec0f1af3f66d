// Which client ids are taken: UTF-8 text without C0 controls or DEL.
#include "proxy/client/client_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using wsgate::proxy::ClientIdFault;

constexpr std::string_view kControl = "client id holds a control byte";
constexpr std::string_view kNotUtf8 = "client id is not valid UTF-8";

struct IdCase {
  std::string id;
  std::optional<std::string_view> fault;
};

TEST(ClientIdFault, RefusesControlBytesAndInvalidUtf8AndTakesText) {
  const std::vector<IdCase> cases = {
      {"alice", std::nullopt},
      {"", std::nullopt},  // empty: a fresh UUID is chosen instead
      {"6f1c2a52-0d4e-4b4a-9d35-2d6b1c9f0e11", std::nullopt},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", std::nullopt},
      {"a b+c%~", std::nullopt},
      {"\xc2\x85", std::nullopt},  // a C1 control is a character, not a byte: taken
      {std::string("alice\0x", 7), kControl},
      {"a\rb", kControl},
      {"a\nb", kControl},
      {"a\tb", kControl},
      {"\x1f", kControl},
      {"a\x7f", kControl},
      {"\xc3", kNotUtf8},
      {"a\xc3" "b", kNotUtf8},
      {"\xc0\xaf", kNotUtf8},          // overlong "/"
      {"\xe0\x80\xaf", kNotUtf8},      // overlong "/" in three bytes
      {"\xf0\x80\x80\xaf", kNotUtf8},  // overlong "/" in four bytes
      {"\xc0\x80", kNotUtf8},          // overlong NUL
      {"\xed\xa0\x80", kNotUtf8},      // a surrogate
      {"\xf4\x90\x80\x80", kNotUtf8},  // beyond U+10FFFF
      {"\xff", kNotUtf8},
      {"\xe2\x9c", kNotUtf8},          // cut short
      {std::string("\xc3\0", 2), kControl},  // both: the control byte is named
  };
  for (const IdCase& c : cases) EXPECT_EQ(ClientIdFault(c.id), c.fault) << testing::PrintToString(c.id);
}

}  // namespace
