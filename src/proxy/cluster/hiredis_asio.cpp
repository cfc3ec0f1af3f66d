#include "proxy/cluster/hiredis_asio.h"

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <hiredis/async.h>

#include <memory>

namespace wsgate::proxy {

namespace asio = boost::asio;

namespace {

// One direction's state: whether hiredis wants to hear of readiness, and
// whether a wait for it is pending on the socket already.
struct Interest {
  bool wanted = false;
  bool waiting = false;
};

using WaitType = asio::posix::descriptor_base::wait_type;
constexpr WaitType kRead = asio::posix::descriptor_base::wait_read;
constexpr WaitType kWrite = asio::posix::descriptor_base::wait_write;

class HiredisAsio;
HiredisAsio* adapterOf(void* data) { return static_cast<HiredisAsio*>(data); }

class HiredisAsio : public std::enable_shared_from_this<HiredisAsio> {
 public:
  HiredisAsio(redisAsyncContext* context, const ClusterStrand& strand)
      : context_(context), socket_(strand, context->c.fd) {}

  // The hooks hold the adapter alive through `self_` until hiredis cleans up;
  // a pending wait holds it through its handler.
  static void Attach(redisAsyncContext* context, const ClusterStrand& strand) {
    auto adapter = std::make_shared<HiredisAsio>(context, strand);
    adapter->self_ = adapter;
    context->ev.data = adapter.get();
    context->ev.addRead = [](void* data) { adapterOf(data)->want(kRead); };
    context->ev.delRead = [](void* data) { adapterOf(data)->read_.wanted = false; };
    context->ev.addWrite = [](void* data) { adapterOf(data)->want(kWrite); };
    context->ev.delWrite = [](void* data) { adapterOf(data)->write_.wanted = false; };
    context->ev.cleanup = [](void* data) { adapterOf(data)->cleanup(); };
    // hiredis finds out that a connect has finished when the socket turns writable.
    adapter->want(kWrite);
  }

 private:
  Interest& interest(WaitType type) { return type == kRead ? read_ : write_; }

  void want(WaitType type) {
    interest(type).wanted = true;
    arm(type);
  }

  // A wait already pending serves the new interest too: one wait per direction.
  void arm(WaitType type) {
    Interest& state = interest(type);
    if (!context_ || !state.wanted || state.waiting) return;
    state.waiting = true;
    socket_.async_wait(type, [self = shared_from_this(), type](const boost::system::error_code& error) {
      self->ready(type, error);
    });
  }

  void ready(WaitType type, const boost::system::error_code& error) {
    interest(type).waiting = false;
    if (error == asio::error::operation_aborted || !context_ || !interest(type).wanted) return;
    // Any other error is the socket's: hiredis's own read or write finds it and ends the context.
    if (type == kRead) {
      redisAsyncHandleRead(context_);
    } else {
      redisAsyncHandleWrite(context_);
    }
    // The handler may have freed the context, which cleaned the adapter up.
    arm(type);
  }

  // Called by hiredis just before it closes the socket and frees the context.
  void cleanup() {
    context_ = nullptr;
    read_.wanted = write_.wanted = false;
    // Releasing also ends the pending waits, whose handlers keep the adapter until they have run.
    socket_.release();
    const std::shared_ptr<HiredisAsio> last = std::move(self_);
  }

  redisAsyncContext* context_;
  asio::posix::stream_descriptor socket_;
  Interest read_;
  Interest write_;
  std::shared_ptr<HiredisAsio> self_;
};

}  // namespace

void AttachToStrand(redisAsyncContext* context, const ClusterStrand& strand) { HiredisAsio::Attach(context, strand); }

}  // namespace wsgate::proxy
