/*
 * Checks the exact bytes that Redis replies put on the wire, how many sink writes they take and
 * what a failed write reports. Replies are written to a recording sink that carries the protocol,
 * so maps, pushes and nulls change their encoding with the sink. Tables of cases go through one
 * shared comparison; the other tests cover failing writes, maps turned into key-value lists, the
 * insertion-ordered map and the printed form of a list. Empty text is encoded as a null, and
 * several expected strings depend on that.
 */
#include "redis/error_replies.h"
#include "redis/protocol_commands.h"
#include "redis/reply.h"
#include "redis/seq_map.h"

#include <gtest/gtest.h>

#include <limits>

namespace redis = wsgate::redis;
using redis::ReplyValue;
using redis::ValueList;
using wsgate::platform::MakeBytes;

namespace {

// Records each write call; may fail the Nth one after taking part of it.
class RecordingSink : public redis::Sink {
 public:
  // failAt counts from zero. The default of -1 never equals the number of recorded writes, so such
  // a sink takes everything.
  explicit RecordingSink(int failAt = -1, std::int64_t partial = 0, redis::Protocol protocol = redis::Protocol::Resp2)
      : Sink(protocol), failAt_(failAt), partial_(partial) {}
  redis::WriteResult Write(std::string_view bytes) override {
    // The cut-off piece is recorded too, which moves the count past failAt_. A reply that carried
    // on after the failure would therefore succeed with its next write and show up as an extra
    // entry.
    if (static_cast<int>(writes.size()) == failAt_) {
      writes.emplace_back(bytes.substr(0, partial_));
      return {partial_, "broken pipe"};
    }
    writes.emplace_back(bytes);
    return {static_cast<std::int64_t>(bytes.size()), {}};
  }
  std::string all() const {
    std::string joined;
    for (const auto& w : writes) joined += w;
    return joined;
  }
  std::vector<std::string> writes;

 private:
  int failAt_;
  std::int64_t partial_;
};

// One reply and what it must produce. The number of writes is checked apart from the bytes, so
// joining or splitting writes breaks a case even when the output stays the same.
struct ReplyCase {
  const char* name;
  std::shared_ptr<redis::ReplyWriter> reply;
  std::string bytes;
  std::size_t writes;
  redis::Error error;
};

ValueList list(std::initializer_list<ReplyValue> values) { return ValueList(values); }

// Taking the table by reference to an array lets N be deduced. The written count must match the
// bytes in failing cases too, since a reply that ends in an error still reports what went out
// before it.
template <std::size_t N>
void expectEncodings(const ReplyCase (&cases)[N], redis::Protocol protocol) {
  for (const auto& c : cases) {
    RecordingSink sink(-1, 0, protocol);
    redis::WriteResult result = c.reply->WriteTo(sink);
    EXPECT_EQ(sink.all(), c.bytes) << c.name;
    EXPECT_EQ(sink.writes.size(), c.writes) << c.name;
    EXPECT_EQ(result.written, static_cast<std::int64_t>(c.bytes.size())) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
  }
}

}  // namespace

TEST(Reply, EncodesEachKindExactly) {
  // A bulk string takes three writes: header, data and CR LF. The mixed list thus needs 1 for its
  // header, 3 for the text, 1 for the integer and 1 for the null, 6 in all. The list with a float
  // stops after 4, the header and the three writes of x, because the unsupported value is found
  // only when its turn comes. Its header already promised two elements.
  const ReplyCase cases[] = {
      {"status", std::make_shared<redis::StatusReply>("OK"), "+OK\r\n", 1, {}},
      {"error", std::make_shared<redis::ErrorReply>(redis::NewErrorReply("Method is not supported")),
       "-ERROR Method is not supported\r\n", 1, {}},
      {"integer zero", std::make_shared<redis::IntegerReply>(0), ":0\r\n", 1, {}},
      {"integer negative", std::make_shared<redis::IntegerReply>(-1), ":-1\r\n", 1, {}},
      {"integer min", std::make_shared<redis::IntegerReply>(std::numeric_limits<std::int64_t>::min()),
       ":-9223372036854775808\r\n", 1, {}},
      {"bulk binary", std::make_shared<redis::BulkReply>(MakeBytes(std::string("a\r\nb"))), "$4\r\na\r\nb\r\n", 3, {}},
      {"bulk text", std::make_shared<redis::BulkReply>(std::string("hello")), "$5\r\nhello\r\n", 3, {}},
      {"bulk empty is null", std::make_shared<redis::BulkReply>(std::string()), "$-1\r\n", 1, {}},
      {"bulk absent", std::make_shared<redis::BulkReply>(ReplyValue{}), "$-1\r\n", 1, {}},
      {"list mixed", std::make_shared<redis::MultiBulkReply>(list({std::string("a"), std::int64_t{1}, ReplyValue{}})),
       "*3\r\n$1\r\na\r\n:1\r\n$-1\r\n", 6, {}},
      {"list empty text inside", std::make_shared<redis::MultiBulkReply>(list({std::string()})), "*1\r\n$-1\r\n", 2, {}},
      {"list empty", std::make_shared<redis::MultiBulkReply>(ValueList{}), "*0\r\n", 1, {}},
      {"no list", std::make_shared<redis::MultiBulkReply>(std::nullopt), "", 0, "Nil in multi bulk replies are not ok"},
      {"list with a float", std::make_shared<redis::MultiBulkReply>(list({std::string("x"), redis::OtherValue{"double", "1.5"}})),
       "*2\r\n$1\r\nx\r\n", 4, "Invalid type sent to writeBytes"},
  };
  expectEncodings(cases, redis::Protocol::Resp2);
}

// Under RESP3 maps, pushes and nulls take their own types; the rest keeps its bytes.
TEST(Reply, Resp3EncodesMapsPushesAndNullsWithTheirTypes) {
  // The null under b is still an entry, so the header says 2. The writes add up to 1 + (3 + 1) +
  // (3 + 1) = 9.
  redis::SeqMap ordered;
  ordered.Add("a", std::int64_t{1});
  ordered.Add("b", ReplyValue{});
  const ReplyCase cases[] = {
      {"status", std::make_shared<redis::StatusReply>("OK"), "+OK\r\n", 1, {}},
      {"error", std::make_shared<redis::ErrorReply>(redis::NewErrorReply("Method is not supported")),
       "-ERROR Method is not supported\r\n", 1, {}},
      {"integer", std::make_shared<redis::IntegerReply>(-1), ":-1\r\n", 1, {}},
      {"bulk text", std::make_shared<redis::BulkReply>(std::string("hello")), "$5\r\nhello\r\n", 3, {}},
      {"bulk empty is null", std::make_shared<redis::BulkReply>(std::string()), "_\r\n", 1, {}},
      {"bulk absent", std::make_shared<redis::BulkReply>(ReplyValue{}), "_\r\n", 1, {}},
      {"bulk null bytes", std::make_shared<redis::BulkReply>(wsgate::platform::Bytes()), "_\r\n", 1, {}},
      {"list stays an array", std::make_shared<redis::MultiBulkReply>(list({std::string("a"), ReplyValue{}})),
       "*2\r\n$1\r\na\r\n_\r\n", 5, {}},
      {"map", std::make_shared<redis::MultiBulkReply>(redis::MultiBulkFromMap({{"a", std::int64_t{1}}})),
       "%1\r\n$1\r\na\r\n:1\r\n", 5, {}},
      {"ordered map", std::make_shared<redis::MultiBulkReply>(redis::SeqMapReply(ordered)),
       "%2\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n_\r\n", 9, {}},
      {"push", std::make_shared<redis::MultiBulkReply>(list({std::string("message"), std::string("c")}),
                                                        redis::Aggregate::Push),
       ">2\r\n$7\r\nmessage\r\n$1\r\nc\r\n", 7, {}},
      {"hello", std::make_shared<redis::HelloReply>("1.2.3", redis::Protocol::Resp3, 42),
       "%7\r\n$6\r\nserver\r\n$6\r\nwsgate\r\n$7\r\nversion\r\n$5\r\n1.2.3\r\n$5\r\nproto\r\n:3\r\n"
       "$2\r\nid\r\n:42\r\n$4\r\nmode\r\n$10\r\nstandalone\r\n$4\r\nrole\r\n$6\r\nmaster\r\n"
       "$7\r\nmodules\r\n*0\r\n",
       // the header, 11 bulk strings of 3 writes, 2 integers, the modules list
       1 + 11 * 3 + 2 + 1, {}},
  };
  expectEncodings(cases, redis::Protocol::Resp3);
}

TEST(Reply, HelloUnderResp2IsAFlatArray) {
  // The sink defaults to RESP2, where the seven pairs of the RESP3 map are counted as 14 separate
  // elements.
  RecordingSink sink;
  redis::HelloReply(std::string("1.2.3"), redis::Protocol::Resp2, 7).WriteTo(sink);
  EXPECT_EQ(sink.all(),
            "*14\r\n$6\r\nserver\r\n$6\r\nwsgate\r\n$7\r\nversion\r\n$5\r\n1.2.3\r\n$5\r\nproto\r\n:2\r\n"
            "$2\r\nid\r\n:7\r\n$4\r\nmode\r\n$10\r\nstandalone\r\n$4\r\nrole\r\n$6\r\nmaster\r\n"
            "$7\r\nmodules\r\n*0\r\n");

  // A push is a plain array to a RESP2 reader.
  RecordingSink push;
  redis::MultiBulkReply(list({std::string("x")}), redis::Aggregate::Push).WriteTo(push);
  EXPECT_EQ(push.all(), "*1\r\n$1\r\nx\r\n");
}

TEST(Reply, ErrorTextIsItsWireForm) {
  // The text already holds the leading -ERROR and the closing CR LF, so whoever sends it must add
  // neither.
  EXPECT_EQ(redis::ErrWrongArgsNumber.Error(), "-ERROR Wrong number of arguments\r\n");
  EXPECT_EQ(redis::NewErrorReply("error params").Error(), "-ERROR error params\r\n");
}

TEST(Reply, FailedWriteStopsAndCountsWhatWentOut) {
  // The data write of a bulk string fails after 2 bytes: header plus 2, no CR LF.
  RecordingSink sink(1, 2);
  redis::WriteResult result = redis::BulkReply(std::string("hello")).WriteTo(sink);
  EXPECT_EQ(result.written, 4 + 2);
  EXPECT_EQ(result.error, "broken pipe");
  // The two entries are the header and the cut-off data. A third would mean the closing CR LF was
  // sent after the failure.
  EXPECT_EQ(sink.writes.size(), 2u);

  // A list stops at its failing element; earlier elements stay written.
  RecordingSink listSink(2);
  // Write 0 is the list header and write 1 the first integer. The second integer fails with 0
  // bytes taken, leaving an empty entry that adds nothing to the joined text.
  result = redis::MultiBulkReply(list({std::int64_t{1}, std::int64_t{2}, std::int64_t{3}})).WriteTo(listSink);
  EXPECT_EQ(listSink.all(), "*3\r\n:1\r\n");
  EXPECT_EQ(result.error, "broken pipe");
}

TEST(Reply, MapsBecomeKeyValueLists) {
  RecordingSink sink;
  // A RESP2 sink gets the map as an array of keys and values, so one entry counts as two elements.
  // A single entry also keeps the expected bytes free of any map order.
  redis::MultiBulkFromMap({{"a", std::int64_t{1}}}).WriteTo(sink);
  EXPECT_EQ(sink.all(), "*2\r\n$1\r\na\r\n:1\r\n");

  RecordingSink empty;
  redis::MultiBulkFromMap({}).WriteTo(empty);
  EXPECT_EQ(empty.all(), "*0\r\n");

  redis::MultiBulkReply hash = redis::hashValueReply({{"k", MakeBytes("v")}});
  RecordingSink hashSink;
  hash.WriteTo(hashSink);
  EXPECT_EQ(hashSink.all(), "*2\r\n$1\r\nk\r\n$1\r\nv\r\n");
}

TEST(SeqMap, KeepsFirstInsertionOrder) {
  redis::SeqMap map;
  map.Add("a", std::int64_t{1});
  map.Add("b", std::int64_t{2});
  // Adding a key again replaces its value but keeps its place: a stays first and now holds 3.
  map.Add("a", std::int64_t{3});
  EXPECT_EQ(map.Keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(map.Len(), 2u);
  RecordingSink sink;
  redis::SeqMapReply(map).WriteTo(sink);
  EXPECT_EQ(sink.all(), "*4\r\n$1\r\na\r\n:3\r\n$1\r\nb\r\n:2\r\n");

  map.Delete("a");
  // Deleting a key that is not there must leave both the keys and the length alone.
  map.Delete("missing");
  EXPECT_EQ(map.Keys, (std::vector<std::string>{"b"}));
  EXPECT_EQ(map.Len(), 1u);

  redis::SeqMap emptyKey;
  // An empty key counts as an entry like any other, but goes out as a null because empty text is
  // encoded that way.
  emptyKey.Add("", std::int64_t{7});
  RecordingSink emptySink;
  redis::SeqMapReply(emptyKey).WriteTo(emptySink);
  EXPECT_EQ(emptySink.all(), "*2\r\n$-1\r\n:7\r\n");
}

TEST(Reply, ListTextPrintsElementsInBrackets) {
  EXPECT_EQ(redis::ListText(list({std::string("message"), std::string("*"), MakeBytes("PING")})), "[message * PING]");
  EXPECT_EQ(redis::ListText({}), "[]");
  // The line feed comes out as a backslash and an n, and a backslash is doubled, so the two stay
  // distinguishable and the text keeps to one line.
  EXPECT_EQ(redis::ListText(list({std::string("a\nb"), MakeBytes("\\")})), "[a\\nb \\\\]");
}
