#pragma once
// The FastCGI connection pool for those that hold it without using it, and
// so need not see Asio.
#include <cstddef>
#include <memory>

namespace wsgate::platform::fcgi {

class ConnectionPool;

std::shared_ptr<ConnectionPool> MakeConnectionPool(std::size_t maxConnections);

}  // namespace wsgate::platform::fcgi
