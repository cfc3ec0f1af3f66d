#include "platform/fcgi/params.h"
#include "platform/fcgi/record.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace wsgate::platform::fcgi {
namespace {

using namespace std::string_literals;

std::string Header(const RecordHeader& header) { return std::string(header.begin(), header.end()); }

TEST(FcgiRecordTest, BeginRequestIsResponderWithoutKeepAlive) {
  EXPECT_EQ(BeginRequestRecord(false), "\x01\x01\x00\x01\x00\x08\x00\x00"
                                       "\x00\x01\x00\x00\x00\x00\x00\x00"s);
}

TEST(FcgiRecordTest, BeginRequestWithKeepConnSetsOnlyTheFlagsByte) {
  EXPECT_EQ(BeginRequestRecord(true), "\x01\x01\x00\x01\x00\x08\x00\x00"
                                      "\x00\x01\x01\x00\x00\x00\x00\x00"s);
}

TEST(FcgiRecordTest, EmptyRecordsEndStreams) {
  EXPECT_EQ(EmptyRecord(kParams), "\x01\x04\x00\x01\x00\x00\x00\x00"s);
  EXPECT_EQ(EmptyRecord(kStdin), "\x01\x05\x00\x01\x00\x00\x00\x00"s);
}

TEST(FcgiRecordTest, PaddingMakesMultiplesOfEight) {
  EXPECT_EQ(PaddingFor(0), 0u);
  EXPECT_EQ(PaddingFor(1), 7u);
  EXPECT_EQ(PaddingFor(8), 0u);
  EXPECT_EQ(PaddingFor(65500), 4u);
}

TEST(FcgiRecordTest, LargeMessageGoesOutAsFullRecordsThenRestThenEmpty) {
  const std::string body(70000, 'm');
  const auto records = StdinRecords(body);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Header(records[0].header), "\x01\x05\x00\x01\xff\xdc\x04\x00"s);  // 65500
  EXPECT_EQ(records[0].content.size(), 65500u);
  EXPECT_EQ(records[0].padding, 4u);
  EXPECT_EQ(Header(records[1].header), "\x01\x05\x00\x01\x11\x94\x04\x00"s);  // 4500
  EXPECT_EQ(records[1].content.size(), 4500u);
  EXPECT_EQ(records[1].padding, 4u);
  EXPECT_EQ(Header(records[2].header), "\x01\x05\x00\x01\x00\x00\x00\x00"s);
  EXPECT_TRUE(records[2].content.empty());
  // The records point into the message rather than holding copies.
  EXPECT_EQ(records[0].content.data(), body.data());
  EXPECT_EQ(records[1].content.data(), body.data() + 65500);
}

TEST(FcgiRecordTest, ExactMultipleHasNoShortRecord) {
  const std::string body(2 * 65500, 'm');
  const auto records = StdinRecords(body);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].content.size(), 65500u);
  EXPECT_TRUE(records[2].content.empty());
}

TEST(FcgiRecordTest, EmptyMessageSendsOnlyTheEmptyRecord) {
  const auto records = StdinRecords("");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Header(records[0].header), "\x01\x05\x00\x01\x00\x00\x00\x00"s);
}

TEST(FcgiParamsTest, PairsWithShortAndLongLengths) {
  const Params params{{"SCRIPT_FILENAME", "/x.php"}, {"CONTENT_LENGTH", "0"}, {"V", std::string(200, 'v')}};
  auto records = EncodeParams(params);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records.value().size(), 1u);
  const std::string content = "\x0f\x06SCRIPT_FILENAME/x.php"s + "\x0e\x01" "CONTENT_LENGTH0"s +
                              "\x01\x80\x00\x00\xc8V"s + std::string(200, 'v');
  ASSERT_EQ(content.size(), 246u);
  EXPECT_EQ(records.value()[0], "\x01\x04\x00\x01\x00\xf6\x02\x00"s + content + "\0\0"s);
}

struct CutCase {
  const char* name;
  std::size_t nameLength;
  std::size_t valueLength;
  std::size_t sentValueLength;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FcgiParamsCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(FcgiParamsCutTest, LongValuesAreCutToFitOneRecord) {
  const CutCase& c = GetParam();
  const std::string name(c.nameLength, 'N');
  const std::string value(c.valueLength, 'v');
  auto records = EncodeParams({{name, value}});
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records.value().size(), 1u);
  const std::string& record = records.value()[0];
  const std::size_t nameBytes = c.nameLength < 128 ? 1 : 4;
  const std::size_t contentLength = nameBytes + 4 + c.nameLength + c.sentValueLength;
  EXPECT_EQ(static_cast<unsigned char>(record[4]) << 8 | static_cast<unsigned char>(record[5]), contentLength);
  EXPECT_LE(contentLength, kMaxRecordContent);
  const std::size_t valueLengthAt = kHeaderBytes + nameBytes;
  const std::size_t encoded = (static_cast<unsigned char>(record[valueLengthAt]) & 0x7f) << 24 |
                              static_cast<unsigned char>(record[valueLengthAt + 1]) << 16 |
                              static_cast<unsigned char>(record[valueLengthAt + 2]) << 8 |
                              static_cast<unsigned char>(record[valueLengthAt + 3]);
  EXPECT_EQ(encoded, c.sentValueLength);
  EXPECT_EQ(record.size(), kHeaderBytes + contentLength + PaddingFor(contentLength));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FcgiParamsCutTest,
    ::testing::Values(CutCase{"AtTheLimitKept", 1, 65491, 65491},       // 1 + 65491 + 8 = 65500
                      CutCase{"OneOverCut", 1, 65492, 65491},           // 65492 - name length
                      CutCase{"FarOverCut", 9, 200000, 65483},
                      CutCase{"LongNameCut", 300, 70000, 65192}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FcgiParamsTest, PairsNeverSpanTwoRecords) {
  // Each pair takes 4 + 4 + 1 + 40000 bytes: two do not fit one record.
  const Params params{{"A", std::string(40000, 'a')}, {"B", std::string(40000, 'b')}, {"C", "c"}};
  auto records = EncodeParams(params);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records.value().size(), 2u);
  const auto contentLength = [](const std::string& record) {
    return static_cast<std::size_t>(static_cast<unsigned char>(record[4]) << 8 | static_cast<unsigned char>(record[5]));
  };
  EXPECT_EQ(contentLength(records.value()[0]), 40006u);  // A alone
  EXPECT_EQ(contentLength(records.value()[1]), 40006u + 4u);  // B, then C joins it
  EXPECT_EQ(records.value()[1].substr(8, 6), "\x01\x80\x00\x9c\x40" "B"s);
  for (const std::string& record : records.value()) EXPECT_EQ(record.size() % 8, 0u);
}

TEST(FcgiParamsTest, RecordFilledExactlyKeepsThePair) {
  // 3 bytes ("X" with an empty value) + 65497 bytes ("Y" with 65491) = 65500.
  const Params full{{"X", ""}, {"Y", std::string(65491, 'y')}};
  auto one = EncodeParams(full);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value().size(), 1u);
  Params overflowing = full;
  overflowing.push_back({"Z", ""});
  auto two = EncodeParams(overflowing);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two.value().size(), 2u);
  EXPECT_EQ(two.value()[1], "\x01\x04\x00\x01\x00\x03\x05\x00\x01\x00Z\0\0\0\0\0"s);
}

TEST(FcgiParamsTest, NameTooLongForAnyRecordFails) {
  auto records = EncodeParams({{std::string(kMaxPairBytes + 1, 'N'), "v"}});
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().kind, ErrorKind::Params);
  EXPECT_EQ(records.error().text, "fcgi: parameter name longer than 65492 bytes");
  EXPECT_TRUE(EncodeParams({{std::string(kMaxPairBytes, 'N'), "v"}}).ok());
}

TEST(FcgiParamsTest, NoParamsNoRecords) {
  auto records = EncodeParams({});
  ASSERT_TRUE(records.ok());
  EXPECT_TRUE(records.value().empty());
}

}  // namespace
}  // namespace wsgate::platform::fcgi
