#pragma once
// How the configuration reloads went: the time and result of the last, and
// the failures since the start. Written by the reload, read by INFO and the
// metrics listener; safe from any thread (each field stands alone).
#include "proxy/figures/counter.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace wsgate::proxy {

struct ReloadRecord {
  // Seconds since the Unix epoch of the last reload; 0 before the first.
  std::atomic<std::int64_t> lastAt{0};
  // Whether the last reload applied its file; true before the first, for
  // the configuration read at the start is the one that runs.
  std::atomic<bool> lastOk{true};
  Counter failures{0};

  void Record(bool ok) {
    lastAt.store(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count(),
                 std::memory_order_relaxed);
    lastOk.store(ok, std::memory_order_relaxed);
    if (!ok) Count(failures);
  }
};

}  // namespace wsgate::proxy
