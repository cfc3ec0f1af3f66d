#include "platform/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace wsgate::platform {

std::string NewUuidV4() {
  // One generator per thread: construction opens the entropy source, and a
  // generator must not be shared between threads.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace wsgate::platform
