#include "proxy/cluster/envelope.h"

#include <gtest/gtest.h>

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
  };
  for (const std::string& payload : refused) EXPECT_FALSE(DecodeEnvelope(payload)) << payload;
}

TEST(ClusterEnvelope, RedisNamesComeFromTheClusterName) {
  EXPECT_EQ(ClusterChannel("wsgate"), "wsgate:cluster");
  EXPECT_EQ(ClusterNodesKey("shop"), "shop:nodes");
  EXPECT_EQ(NodeCountKey("shop", "n1"), "shop:node:n1");
}

}  // namespace
}  // namespace wsgate::proxy
