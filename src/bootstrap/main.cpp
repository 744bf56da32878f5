// The function's process: the runtime serving HandleRequest over decoded payloads.
#include "codec/codec.hpp"
#include "codec/event_codec.hpp"
#include "handler/handler.hpp"
#include "runtime/runtime.hpp"

int main() {
  lambda::Start([](const lambda::InvocationContext& context, std::string payload) -> lambda::Result {
    // Each stage lets go of what the next no longer needs, so a large Echo is held at most
    // twice at once.
    auto event = codec::DecodePayload(payload);
    std::string().swap(payload);
    if (!event) return std::unexpected(std::move(event.error()));
    auto result = HandleRequest(context, event->has_value() ? &**event : nullptr);
    event = {};
    if (!result) return std::unexpected(std::move(result.error()));
    return codec::EncodeResult(*result);
  });
}
