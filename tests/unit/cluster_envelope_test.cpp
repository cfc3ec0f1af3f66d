#include "proxy/cluster/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wsgate::proxy {
namespace {

using namespace std::string_literals;

TEST(ClusterEnvelope, EveryKindAndAnyBytesComeBackAsSent) {
  const Envelope cases[] = {
      {EnvelopeKind::Set, "n1", "uuid-1", "hello"},
      {EnvelopeKind::Set, "n1", "*", ""},
      {EnvelopeKind::Del, "n2", "a b\nc", ""},
      {EnvelopeKind::Publish, "n3", "", "no channel name"},
      {EnvelopeKind::Publish, "n3", "ch\0\r\n"s, "\0\xff\xfe wsg1 set n 3\n"s},
      {EnvelopeKind::Event, "n4", "*", "{\"uuid\":\"x\"}"},
      {EnvelopeKind::Registered, "abcdef0123456789", "12 34", ""},
      {EnvelopeKind::Departed, "n1", "uuid-1", ""},
      {EnvelopeKind::Hello, "n1", "n2", ""},
      {EnvelopeKind::Roster, "n2", "", "3\nu-1"},
      {EnvelopeKind::GroupAdd, "n5", "room", "2\nu12\nu2"},
      {EnvelopeKind::GroupRemove, "n5", "room \n 1", "0\n"},
      {EnvelopeKind::GroupSet, "n5", "room", "\0 wsg1 group-set n 1\n"s},
      {EnvelopeKind::GroupDel, "n5", "", ""},
  };
  for (const Envelope& sent : cases) {
    const std::string payload = EncodeEnvelope(sent.kind, sent.node, sent.target, sent.message);
    const std::optional<Envelope> got = DecodeEnvelope(payload);
    ASSERT_TRUE(got) << payload;
    EXPECT_EQ(*got, sent) << payload;
  }
}

TEST(ClusterEnvelope, TheWireFormIsAHeaderLineThenTheBytes) {
  EXPECT_EQ(EncodeEnvelope(EnvelopeKind::Set, "n1", "u\n", "data"), "wsg1 set n1 2\nu\ndata");
  EXPECT_EQ(EncodeEnvelope(EnvelopeKind::Registered, "n1", "u", ""), "wsg1 registered n1 1\nu");
}

TEST(ClusterEnvelope, WhatNoNodeSendsIsRefused) {
  const std::string refused[] = {
      "",
      "wsg1 set n1 2",             // no line end
      "wsg2 set n1 1\nu",          // another version
      "wsg1 put n1 1\nu",          // unknown kind
      "wsg1 set  1\nu",            // no node
      "wsg1 set n1\nu",            // no length
      "wsg1 set n1 5\nabc",        // length past the end
      "wsg1 set n1 -1\nabc",       // not a length
      "wsg1 set n1 1x\nabc",       // trailing bytes after the length
      "wsg1 set n1 1 2\nabc",      // a field too many
      "wsg1 set n1 99999999999999999999\nabc",
      "wsg1 set n1 01\nabc",       // a length no node writes
  };
  for (const std::string& payload : refused) EXPECT_FALSE(DecodeEnvelope(payload)) << payload;
}

TEST(ClusterEnvelope, RedisNamesComeFromTheClusterName) {
  EXPECT_EQ(AllNodesStream("wsgate"), "wsgate:stream:all");
  EXPECT_EQ(NodeStream("shop", "n1"), "shop:stream:n1");
  EXPECT_EQ(ClusterNodesKey("shop"), "shop:nodes");
  EXPECT_EQ(NodeCountKey("shop", "n1"), "shop:node:n1");
  EXPECT_EQ(NodeGroupsKey("shop", "n1"), "shop:groups:n1");
}

TEST(ClusterEnvelope, WordListsComeBackAsSent) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"a"}, {"u-1", "", "line\nend", "\0\xff"s}, {std::string(1000, 'x'), "10\n"}};
  for (const auto& words : cases) {
    const std::optional<std::vector<std::string>> got = DecodeWords(EncodeWords(words));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, words);
  }
  EXPECT_EQ(EncodeWords({"ab", ""}), "2\nab0\n");
}

TEST(ClusterEnvelope, WordListsNoNodeSendsAreRefused) {
  for (const char* text : {"1", "2\na", "x\na", "-1\n", "01\na", "1\na2", "99999999999999999999999\n", "\n"})
    EXPECT_FALSE(DecodeWords(text)) << text;
}

}  // namespace
}  // namespace wsgate::proxy
