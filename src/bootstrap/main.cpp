// The function's process: the runtime serving HandleRequest over decoded payloads.
#include "function/handler.hpp"
#include "function/payload.hpp"
#include "runtime/runtime.hpp"

int main() {
  runtime::Start([](const lambda::InvocationContext& context, std::string payload) -> lambda::Result {
    // A plain Echo is never copied: the event views it in the payload, and the response
    // body is the payload itself with its quotes, sent from where it lies.
    std::string decoded;
    const auto event = function::DecodePayload(payload, decoded);
    if (!event) return std::unexpected(event.error());
    // An Echo that had to be decoded no longer needs the payload: a large one is then held
    // once, not twice, while its failure is rendered.
    if (event->has_value() && (*event)->Echo.data() == decoded.data()) std::string().swap(payload);
    auto result = function::HandleRequest(context, event->has_value() ? &**event : nullptr);
    if (!result) return std::unexpected(std::move(result.error()));
    return function::EncodeResult(*result, std::move(payload));
  });
}
