// The function's process: the runtime serving HandleRequest over decoded payloads.
#include "function/handler.hpp"
#include "function/payload.hpp"
#include "runtime/runtime.hpp"

int main() {
  runtime::Start([](const lambda::InvocationContext& context, std::string payload) -> lambda::Result {
    // Each stage lets go of what the next no longer needs, so a large Echo is held at most
    // twice at once.
    auto event = function::DecodePayload(payload);
    std::string().swap(payload);
    if (!event) return std::unexpected(std::move(event.error()));
    auto result = function::HandleRequest(context, event->has_value() ? &**event : nullptr);
    event = {};
    if (!result) return std::unexpected(std::move(result.error()));
    return function::EncodeResult(*result);
  });
}
