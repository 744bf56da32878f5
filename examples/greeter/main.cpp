// {"name": "Ada"} -> {"greeting": "Hello, Ada!"}; an event without a name fails with
// errorType "InvalidEvent".
#include <string>
#include <string_view>

#include <echo_lambda/json/json.hpp>
#include <echo_lambda/lambda/function.hpp>
#include <echo_lambda/runtime/runtime.hpp>

namespace {

lambda::Result Greet(const lambda::InvocationContext&, std::string payload) {
  auto decoder = json::Open(payload, json::Extent::kWholeDocument);
  if (!decoder) return std::unexpected(lambda::Error{decoder.error().message, "InvalidEvent"});
  std::string name;
  if (decoder->Object({}, "event")) {
    for (std::string_view key; decoder->NextKey(key);) {
      if (key == "name") {
        decoder->Text(name, "name");
      } else {
        // The value of any other key has to be consumed here, so that the next NextKey call starts
        // at a key and not at that value.
        decoder->Skip();
      }
    }
  }
  // Checked once after the loop, because the results of Text and Skip are not looked at where they
  // are called.
  if (decoder->mismatch()) return std::unexpected(lambda::Error{decoder->mismatch()->message, "InvalidEvent"});
  // Still empty when no "name" key came, and also for {"name": ""}, so both get the same error.
  if (name.empty()) return std::unexpected(lambda::Error{"the event names nobody to greet", "InvalidEvent"});
  json::Writer w;
  w.BeginObject().Key("greeting").String("Hello, " + name + "!").EndObject();
  return w.Take();
}

}  // namespace

int main() { runtime::Start(Greet); }
