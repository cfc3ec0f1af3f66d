#pragma once
// An insertion-ordered map of reply values, for replies whose order matters.
#include "redis/reply.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace wsgate::redis {

class SeqMap {
 public:
  // A key added again keeps its first position and takes the new value.
  void Add(const std::string& key, ReplyValue value);
  void Delete(const std::string& key);
  std::size_t Len() const { return Keys.size(); }

  std::unordered_map<std::string, ReplyValue> Data;
  std::vector<std::string> Keys;
};

// Keys and values alternate, in insertion order; a map under RESP3.
MultiBulkReply SeqMapReply(const SeqMap& h);

}  // namespace wsgate::redis
