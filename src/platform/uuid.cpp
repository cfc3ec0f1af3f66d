#include "platform/uuid.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace wsgate::platform {

namespace {

// Bytes drawn from the kernel's generator in one call and handed out 16 at a
// time: every forwarded message takes a UUID, and one system call each was a
// measurable part of its cost. The bytes are the kernel's, so the UUIDs stay
// unpredictable.
class EntropyPool {
 public:
  void Take(std::uint8_t* out, std::size_t count) {
    if (pool_.size() - used_ < count) refill();
    std::memcpy(out, pool_.data() + used_, count);
    used_ += count;
  }

 private:
  void refill() {
    std::size_t filled = 0;
    while (filled < pool_.size()) {
      const ssize_t got = ::getrandom(pool_.data() + filled, pool_.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      filled += static_cast<std::size_t>(got);
    }
    used_ = 0;
  }

  std::array<std::uint8_t, 4096> pool_{};
  std::size_t used_ = pool_.size();
};

}  // namespace

std::string NewUuidV4() {
  // One pool per thread: no lock on the path of every message.
  thread_local EntropyPool pool;
  boost::uuids::uuid id;
  pool.Take(id.data, sizeof id.data);
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return boost::uuids::to_string(id);
}

}  // namespace wsgate::platform
