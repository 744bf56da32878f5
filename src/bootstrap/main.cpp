// The function's process: the runtime serving HandleRequest over decoded payloads.
#include "codec/codec.hpp"
#include "codec/event_codec.hpp"
#include "handler/handler.hpp"
#include "runtime/runtime.hpp"

int main() {
  lambda::Start([](const lambda::InvocationContext& context, std::string_view payload) -> lambda::Result {
    auto event = codec::DecodePayload(payload);
    if (!event) return std::unexpected(std::move(event.error()));
    auto result = HandleRequest(context, event->has_value() ? &**event : nullptr);
    if (!result) return std::unexpected(std::move(result.error()));
    return codec::EncodeResult(*result);
  });
}
