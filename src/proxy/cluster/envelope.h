#pragma once
// What one node tells the others, as one Redis pub/sub payload: the kind of
// act, the node that sends it, its target (a client UUID, "*" or a channel
// name) and the message bytes. Target and message may hold any bytes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsgate::proxy {

enum class EnvelopeKind {
  Set,         // push the message to the client `target`, or to every client for "*"
  Del,         // disconnect the client `target`, or every client for "*"
  Publish,     // PUBLISH the message on the channel `target`
  Event,       // a client's event, published on the channel `target` ("*")
  Registered,  // a client connected under the UUID `target` on the sending node
  Departed,    // the client `target` of the sending node left it, none taking its place there
  Hello,       // the node `target` is asked to send its roster
  Roster,      // some of the sending node's client UUIDs, in the message (EncodeWords); "end" as the target of the last
  GroupAdd,     // put the clients of the ids in the message (EncodeWords) in the group `target`
  GroupRemove,  // take the clients of the ids in the message out of the group `target`
  GroupSet,     // push the message to the members of the group `target`
  GroupDel,     // disconnect the members of the group `target`
};

struct Envelope {
  EnvelopeKind kind;
  std::string node;  // the sending node's id: no blank, no line end
  std::string target;
  std::string message;

  bool operator==(const Envelope&) const = default;
};

// "wsg1 <kind> <node> <target length>\n" then the target and the message.
std::string EncodeEnvelope(EnvelopeKind kind, std::string_view node, std::string_view target,
                           std::string_view message);
// None for anything EncodeEnvelope does not make: another version, an
// unknown kind, a length past the end.
std::optional<Envelope> DecodeEnvelope(std::string_view payload);

// Byte strings as one message: each as its length, a line end, its bytes.
std::string EncodeWords(const std::vector<std::string>& words);
void AppendWord(std::string& text, std::string_view word);
// None for anything EncodeWords does not make.
std::optional<std::vector<std::string>> DecodeWords(std::string_view text);
// The same, as views into `text`.
std::optional<std::vector<std::string_view>> DecodeWordViews(std::string_view text);

// The Redis names of one cluster: the stream of the envelopes for every
// node, each node's stream of the envelopes for it alone, the set of its
// node ids, each node's expiring client count and each node's expiring
// group memberships.
std::string AllNodesStream(std::string_view clusterName);
std::string NodeStream(std::string_view clusterName, std::string_view node);
std::string ClusterNodesKey(std::string_view clusterName);
std::string NodeCountKey(std::string_view clusterName, std::string_view node);
std::string NodeGroupsKey(std::string_view clusterName, std::string_view node);

}  // namespace wsgate::proxy
