#pragma once
// The node's view of its cluster, for INFO and the metrics: a plain value,
// read by the cluster bus at the moment it is asked.
#include <cstdint>
#include <string>

namespace wsgate::proxy {

struct ClusterFigures {
  std::string name;
  std::string node;
  bool linkUp = false;
  std::int64_t nodes = 1;     // live nodes, this one included
  std::uint64_t dropped = 0;  // messages for other nodes that were dropped
  std::uint64_t missed = 0;   // messages from other nodes trimmed from a stream before this node read them
  std::uint64_t ignored = 0;  // entries in the streams that no node wrote
  std::uint64_t refused = 0;  // messages read from Redis whose seal did not verify
  std::uint64_t sentinelRefused = 0;  // answers of sentinels that were no master address
};

}  // namespace wsgate::proxy
