#include "proxy/cluster/client_directory.h"
#include "proxy/cluster/envelope.h"
#include "proxy/cluster/stream_cursor.h"
#include "proxy/cluster/stream_reply.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

namespace wsgate::proxy {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// A reply as hiredis makes it from the RESP bytes Redis would send.
std::unique_ptr<redisReply, void (*)(void*)> replyOf(const std::string& resp) {
  redisReader* reader = redisReaderCreate();
  redisReaderFeed(reader, resp.data(), resp.size());
  void* reply = nullptr;
  const int status = redisReaderGetReply(reader, &reply);
  redisReaderFree(reader);
  EXPECT_EQ(status, REDIS_OK);
  return {static_cast<redisReply*>(reply), freeReplyObject};
}

std::string bulk(const std::string& text) { return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n"; }

std::string entry(const std::string& id, const std::string& fields) { return "*2\r\n" + bulk(id) + fields; }

// XINFO STREAM as Redis 7 answers it, in part.
std::string look(int added, int length, const std::string& last) {
  return "*10\r\n" + bulk("length") + ":" + std::to_string(length) + "\r\n" + bulk("last-generated-id") + bulk(last) +
         bulk("entries-added") + ":" + std::to_string(added) + "\r\n" + bulk("groups") + ":0\r\n" +
         bulk("first-entry") + "*-1\r\n";
}
const std::string kNoStream = "-ERR no such key\r\n";

std::string entries(const std::vector<std::string>& each) {
  std::string text = "*" + std::to_string(each.size()) + "\r\n";
  for (const std::string& one : each) text += one;
  return text;
}

// The EXEC of one read: the looks, then each stream's entries.
std::string execOf(const std::vector<std::string>& looks, const std::vector<std::string>& ranges) {
  std::string text = "*" + std::to_string(looks.size() + ranges.size()) + "\r\n";
  for (const std::string& one : looks) text += one;
  for (const std::string& range : ranges) text += range;
  return text;
}

TEST(ClusterStreamId, ParsesAndOrdersAsRedisDoes) {
  EXPECT_EQ(ParseStreamId("1700000000000-3"), (StreamId{1700000000000, 3}));
  EXPECT_LT(*ParseStreamId("5-9"), *ParseStreamId("6-0"));
  EXPECT_LT(*ParseStreamId("5-1"), *ParseStreamId("5-10"));
  EXPECT_EQ((StreamId{12, 4}).Text(), "12-4");
  for (const char* bad : {"", "5", "-1", "5-", "a-1", "1-2-3", "1--2", "99999999999999999999999-1"})
    EXPECT_FALSE(ParseStreamId(bad)) << bad;
}

TEST(ClusterStreamCursor, StartsAtTheEndThenCountsWhatTrimmingTookPastIt) {
  struct Step {
    StreamLook look;
    int applied;  // entries read with the look and passed
    std::uint64_t missed;
    bool restarted;
    bool useEntries;
  };
  const Step steps[] = {
      {{true, 50, 40, {1000, 0}}, 0, 0, false, false},   // placed at the end: 50 taken so far
      {{true, 60, 50, {1010, 0}}, 10, 0, false, true},   // ten new, none trimmed past the position
      {{true, 200, 80, {1090, 0}}, 80, 60, false, true},  // 120 trimmed, 60 of them past the position (60)
      {{true, 200, 80, {1090, 0}}, 0, 0, false, true},   // nothing new
      {{false, 0, 0, {}}, 0, 0, true, false},          // the stream is gone: Redis lost it
      {{true, 3, 3, {1, 2}}, 3, 0, false, true},       // read from its start
      {{true, 1, 1, {0, 5}}, 0, 0, true, false},       // an older last id than applied: started again
  };
  StreamCursor cursor;
  std::uint64_t ms = 1001;
  for (const Step& step : steps) {
    const StreamCursor::Verdict verdict = cursor.Look(step.look);
    EXPECT_EQ(verdict.missed, step.missed);
    EXPECT_EQ(verdict.restarted, step.restarted);
    EXPECT_EQ(verdict.useEntries, step.useEntries);
    for (int i = 0; i < step.applied; ++i) cursor.Passed({ms++, 0});
  }
}

TEST(ClusterStreamCursor, AStreamThatDoesNotExistYetIsReadFromItsStart) {
  StreamCursor cursor;
  EXPECT_FALSE(cursor.Placed());
  cursor.Look({});
  EXPECT_TRUE(cursor.Placed());
  EXPECT_EQ(cursor.Last(), StreamId{});
  const auto verdict = cursor.Look({true, 5, 5, {9, 0}});
  EXPECT_TRUE(verdict.useEntries);
  EXPECT_EQ(verdict.missed, 0u);
}

TEST(ClusterStreamReply, TakesEachStreamsLookAndEntries) {
  const std::string envelope = "wsg1 set n1 1\nu\0\r\n"s;
  const std::string resp =
      execOf({look(7, 2, "9-1"), kNoStream},
             {entries({entry("9-0", "*2\r\n" + bulk("e") + bulk(envelope)), entry("9-1", "*2\r\n" + bulk("x") + bulk("y"))}),
              entries({})});
  const auto reply = replyOf(resp);
  const auto reads = ParseStreamReads(*reply, 2, 100);
  ASSERT_TRUE(reads);
  ASSERT_EQ(reads->size(), 2u);
  const StreamRead& first = (*reads)[0];
  EXPECT_TRUE(first.look.exists);
  EXPECT_EQ(first.look.added, 7u);
  EXPECT_EQ(first.look.length, 2u);
  EXPECT_EQ(first.look.lastGenerated, (StreamId{9, 1}));
  ASSERT_EQ(first.entries.size(), 2u);
  EXPECT_EQ(first.entries[0].envelopes, (std::vector<std::optional<std::string_view>>{envelope}));
  // another field: no node wrote it
  EXPECT_EQ(first.entries[1].envelopes, (std::vector<std::optional<std::string_view>>{std::nullopt}));
  EXPECT_FALSE((*reads)[1].look.exists);
}

TEST(ClusterStreamReply, EntriesOfAnotherShapeAreRefusedOneByOne) {
  const std::string shapes[] = {
      "*4\r\n" + bulk("e") + bulk("a") + bulk("e") + bulk("b"),  // two fields
      "*0\r\n",                                                  // none
      "*2\r\n" + bulk("e") + ":5\r\n",                           // not a string
      "*2\r\n" + bulk("e") + bulk(std::string(101, 'x')),        // past the bound
      "$1\r\ne\r\n",                                             // not a field list
      "*2\r\n" + bulk("x") + bulk("y"),                          // another field
      "*2\r\n" + bulk("b") + bulk(""),                           // a batch of nothing
      "*2\r\n" + bulk("b") + bulk("1\na2\nb"),                    // a word past the end
      "*2\r\n" + bulk("b") + bulk("01\na"),                       // a length as no node writes it
      "*2\r\n" + bulk("b") + bulk("1\na" + std::string(100, 'x')),  // past the bound as a whole
  };
  for (const std::string& fields : shapes) {
    const auto reply = replyOf(execOf({look(1, 1, "1-0")}, {entries({entry("1-0", fields)})}));
    const auto reads = ParseStreamReads(*reply, 1, 100);
    ASSERT_TRUE(reads) << fields;
    ASSERT_EQ((*reads)[0].entries.size(), 1u);
    EXPECT_EQ((*reads)[0].entries[0].envelopes, (std::vector<std::optional<std::string_view>>{std::nullopt}))
        << fields;
  }
}

TEST(ClusterStreamReply, ABatchEntryCarriesItsEnvelopesInOrder) {
  const std::string parts = EncodeWords({"wsg1 set n1 1\nu\0\r\n"s, "", "third\n"});
  const auto reply =
      replyOf(execOf({look(1, 1, "1-0")}, {entries({entry("1-0", "*2\r\n" + bulk("b") + bulk(parts))})}));
  const auto reads = ParseStreamReads(*reply, 1, 100);
  ASSERT_TRUE(reads);
  ASSERT_EQ((*reads)[0].entries.size(), 1u);
  EXPECT_EQ((*reads)[0].entries[0].envelopes,
            (std::vector<std::optional<std::string_view>>{"wsg1 set n1 1\nu\0\r\n"sv, "", "third\n"}));
}

// XREAD's answer: each stream with new entries, by name.
std::string waitOf(const std::vector<std::pair<std::string, std::string>>& streams) {
  std::string text = "*" + std::to_string(streams.size()) + "\r\n";
  for (const auto& [name, range] : streams) text += "*2\r\n" + bulk(name) + range;
  return text;
}

TEST(ClusterStreamWait, HandsOverTheEntriesOfEachStreamInTheOrderAsked) {
  const std::vector<std::string> streams{"own", "all"};
  const std::string two = "*2\r\n" + bulk("b") + bulk(EncodeWords({"p", "q"}));
  const auto reply = replyOf(waitOf({{"all", entries({entry("3-0", two), entry("3-1", "*2\r\n" + bulk("e") + bulk("r"))})}}));
  const auto waited = ParseStreamWait(*reply, streams, 100);
  ASSERT_TRUE(waited);
  ASSERT_EQ(waited->size(), 2u);
  EXPECT_TRUE((*waited)[0].empty());
  ASSERT_EQ((*waited)[1].size(), 2u);
  EXPECT_EQ((*waited)[1][0].id, (StreamId{3, 0}));
  EXPECT_EQ((*waited)[1][0].envelopes, (std::vector<std::optional<std::string_view>>{"p", "q"}));
  EXPECT_EQ((*waited)[1][1].envelopes, (std::vector<std::optional<std::string_view>>{"r"}));

  const auto timedOut = replyOf("*-1\r\n");
  const auto none = ParseStreamWait(*timedOut, streams, 100);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)[0].empty() && (*none)[1].empty());
}

TEST(ClusterStreamWait, AnAnswerOfAnotherShapeIsRefusedWhole) {
  const std::vector<std::string> streams{"own", "all"};
  const std::string one = entries({entry("1-0", "*2\r\n" + bulk("e") + bulk("a"))});
  const std::string replies[] = {
      "-ERR wrong type\r\n",
      ":1\r\n",
      waitOf({{"other", one}}),                              // a stream not asked
      waitOf({{"own", one}, {"own", one}}),                  // one stream twice
      waitOf({{"own", one}, {"all", one}, {"own", one}}),    // more streams than asked
      "*1\r\n*1\r\n" + bulk("own"),                           // a name without entries
      "*1\r\n*2\r\n:5\r\n" + one,                            // not a name
      waitOf({{"own", entries({entry("bad", "*0\r\n")})}}),   // not an id
      waitOf({{"own", "$3\r\nabc\r\n"}}),                      // not a list of entries
  };
  for (const std::string& resp : replies) {
    const auto reply = replyOf(resp);
    EXPECT_FALSE(ParseStreamWait(*reply, streams, 100)) << resp;
  }
}

TEST(ClusterStreamReply, AReplyOfAnotherShapeIsRefusedWhole) {
  const std::string none = entries({});
  const std::string replies[] = {
      "-EXECABORT Transaction discarded\r\n",
      execOf({kNoStream}, {none}),                                    // one stream where two were asked
      execOf({kNoStream, "-WRONGTYPE Operation against a key\r\n"}, {none, none}),  // not a stream
      execOf({kNoStream, "*2\r\n" + bulk("length") + ":1\r\n"}, {none, none}),     // fields missing
      execOf({kNoStream, "*1\r\n" + bulk("length")}, {none, none}),                 // a name without a value
      execOf({kNoStream, look(1, 1, "x")}, {none, none}),             // not an id
      execOf({kNoStream, look(-1, 1, "1-0")}, {none, none}),
      execOf({kNoStream, look(1, 1, "1-0")}, {none, entries({entry("bad", "*0\r\n")})}),
      execOf({kNoStream, look(1, 1, "1-0")}, {none, "-ERR wrong type\r\n"}),
  };
  for (const std::string& resp : replies) {
    const auto reply = replyOf(resp);
    EXPECT_FALSE(ParseStreamReads(*reply, 2, 100)) << resp;
  }
}

TEST(ClusterClientDirectory, FollowsRegistrationsDeparturesAndNodesGone) {
  ClientDirectory directory;
  directory.Hold("u1", "a");
  directory.Hold("u2", "a");
  directory.Hold("u3", "b");
  EXPECT_EQ(*directory.Holder("u1"), "a");
  directory.Hold("u1", "b");     // moved to b
  directory.Release("u1", "a");  // a's late departure leaves b's hold
  EXPECT_EQ(*directory.Holder("u1"), "b");
  directory.Release("u3", "b");
  EXPECT_EQ(directory.Holder("u3"), nullptr);
  directory.KeepOnly({"b", "c"});  // a is gone
  EXPECT_EQ(directory.Holder("u2"), nullptr);
  EXPECT_EQ(*directory.Holder("u1"), "b");
  EXPECT_EQ(directory.Size(), 1u);
}

}  // namespace
}  // namespace wsgate::proxy
