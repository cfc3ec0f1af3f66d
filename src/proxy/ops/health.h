#pragma once
// Whether the service serves: the state of its two listeners, set by the
// tasks that run them and read by the health endpoint. A listener that could
// not bind leaves the process running, so this is how an operator learns it.
#include <mutex>
#include <string>

namespace wsgate::proxy {

enum class ListenerState {
  Starting,  // not listening yet
  Serving,
  Failed,    // could not listen; the error says why
  Stopped,   // listened, and has ended
};

struct ListenerStatus {
  ListenerState state = ListenerState::Starting;
  std::string error;  // when Failed
};

struct HealthVerdict {
  bool healthy = false;
  std::string text;  // "ok", or each listener's trouble, "; " between them
};

// "ok" while both serve; else, per listener that does not, "http server
// not listening: <error>", "... starting" or "... stopped".
// A node of a cluster whose link to Redis is down still serves its own
// clients: healthy, but the text says "degraded: cluster link down".
HealthVerdict JudgeHealth(const ListenerStatus& http, const ListenerStatus& control, bool clusterLinkDown = false);

class ServiceHealth {
 public:
  enum class Listener { Http, Control };

  void Serving(Listener listener) { set(listener, {ListenerState::Serving, {}}); }
  void Failed(Listener listener, std::string error) { set(listener, {ListenerState::Failed, std::move(error)}); }
  void Stopped(Listener listener) { set(listener, {ListenerState::Stopped, {}}); }
  HealthVerdict Check(bool clusterLinkDown = false) const;

 private:
  void set(Listener listener, ListenerStatus status);

  mutable std::mutex mutex_;  // guards the two statuses, never held across a suspension
  ListenerStatus http_;
  ListenerStatus control_;
};

}  // namespace wsgate::proxy
