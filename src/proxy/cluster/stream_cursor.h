#pragma once
// Where this node stands in one Redis stream: the id of the last entry it
// applied and how many entries the stream had taken up to it. From a look at
// the stream taken together with the entries read past that id, it tells
// how many entries the length bound trimmed before they were read, and
// whether the stream is not the one read so far (Redis lost it, or was
// started again empty). Pure logic; one thread at a time.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsgate::proxy {

// A stream entry's id, "<milliseconds>-<sequence>".
struct StreamId {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;
  auto operator<=>(const StreamId&) const = default;
  std::string Text() const;
};
std::optional<StreamId> ParseStreamId(std::string_view text);

// The stream as Redis described it in the same step as the read.
struct StreamLook {
  bool exists = false;
  std::uint64_t added = 0;   // entries ever added (XINFO entries-added)
  std::uint64_t length = 0;  // entries it holds now
  StreamId lastGenerated;
};

class StreamCursor {
 public:
  // What a look means for the entries read with it.
  struct Verdict {
    std::uint64_t missed = 0;  // trimmed before this node read them
    bool restarted = false;    // the stream is new: what was read with this look is of the old position
    bool useEntries = false;   // apply the entries read with this look, in order
  };

  // Until the first look there is no position, and nothing to read: the
  // node starts at the end of the stream.
  bool Placed() const { return placed_; }
  const StreamId& Last() const { return last_; }
  Verdict Look(const StreamLook& look);
  // One entry applied (or refused) after a look that said to use them.
  void Passed(StreamId id);

 private:
  bool placed_ = false;
  StreamId last_;
  std::uint64_t position_ = 0;  // the entries the stream had taken up to last_
};

}  // namespace wsgate::proxy
