#pragma once
// Message bytes: one immutable buffer shared by the WebSocket read, the event,
// the FastCGI request and every push, so a message is never copied on its way.
#include <memory>
#include <string>

namespace wsgate::platform {

using Bytes = std::shared_ptr<const std::string>;

inline Bytes MakeBytes(std::string data) { return std::make_shared<const std::string>(std::move(data)); }

// Bytes that hold `companion` for as long as they live: its owner learns,
// when it is destroyed, that no queue holds the bytes any more.
inline Bytes MakeBytesHolding(std::string data, std::shared_ptr<const void> companion) {
  struct Held {
    std::string data;
    std::shared_ptr<const void> companion;
  };
  auto held = std::make_shared<const Held>(Held{std::move(data), std::move(companion)});
  return Bytes(held, &held->data);
}

// `shared`, holding `companion` too for as long as it lives.
template <class T>
std::shared_ptr<const T> SharedHolding(std::shared_ptr<const T> shared, std::shared_ptr<const void> companion) {
  if (!companion) return shared;
  struct Held {
    std::shared_ptr<const T> shared;
    std::shared_ptr<const void> companion;
  };
  auto held = std::make_shared<const Held>(Held{std::move(shared), std::move(companion)});
  return std::shared_ptr<const T>(held, held->shared.get());
}

}  // namespace wsgate::platform
