// The function's own decisions: the event record and the request handler.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lambda/function.hpp"

namespace function {

// A view of text someone else holds. It cannot be made from a string that is about to go
// (a temporary, or one moved from), so an event never outlives the text of its Echo by
// construction: its owner is always a string the caller can name.
class TextView : public std::string_view {
 public:
  using std::string_view::string_view;
  constexpr TextView(std::string_view text) noexcept : std::string_view(text) {}     // NOLINT: a view of a view
  constexpr TextView(const std::string& text) noexcept : std::string_view(text) {}  // NOLINT
  TextView(std::string&&) = delete;
};

// Field names are the event's JSON keys. The Echo views text held by whoever decoded the
// event (see DecodePayload).
struct Event {
  bool ShouldFail = false;
  TextView Echo;

  friend bool operator==(const Event&, const Event&) = default;
};

// The event as the failure message shows it: &main.Event{ShouldFail:true, Echo:"hi"}.
[[nodiscard]] std::string RenderEvent(const Event& event);

// No event (a null payload) fails with "received nil event"; ShouldFail fails with
// "Failed to handle " and the rendered event; otherwise the result text is the Echo itself,
// viewing what the event's Echo views. Both errors are of type "errorString". The context
// is not consulted.
[[nodiscard]] std::expected<std::string_view, lambda::Error> HandleRequest(const lambda::InvocationContext& context,
                                                                           const Event* event);

}  // namespace function
