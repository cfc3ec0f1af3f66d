/*
 * Pairs a hash map for lookup with a vector of keys for order; Add and Delete must change both
 * together, and the reply follows the vector.
 */
#include "redis/seq_map.h"

#include <algorithm>

namespace wsgate::redis {

void SeqMap::Add(const std::string& key, ReplyValue value) {
  auto [entry, inserted] = Data.try_emplace(key);
  if (inserted) Keys.push_back(key);
  entry->second = std::move(value);
}

void SeqMap::Delete(const std::string& key) {
  if (Data.erase(key) == 0) return;
  Keys.erase(std::remove(Keys.begin(), Keys.end(), key), Keys.end());
}

MultiBulkReply SeqMapReply(const SeqMap& h) {
  ValueList values;
  values.reserve(h.Keys.size() * 2);
  for (const std::string& key : h.Keys) {
    values.emplace_back(key);
    auto found = h.Data.find(key);
    // A key listed without data is sent as null, keeping the pairs aligned.
    values.push_back(found == h.Data.end() ? ReplyValue{} : found->second);
  }
  return MultiBulkReply(std::move(values), Aggregate::Map);
}

}  // namespace wsgate::redis
