#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <functional>

namespace wsgate::platform {

// Gives the executor a newly accepted connection runs on.
using ExecutorSource = std::function<boost::asio::any_io_executor()>;

}  // namespace wsgate::platform
