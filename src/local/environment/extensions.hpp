// The external extensions of one environment as the Extensions API drives them: which
// have registered and for which events, which owe a next-event request for the event they
// were given, and the events that wait for them. No process, socket, thread or lock: the
// environment keeps it under its own lock, as it keeps its Lifecycle, and does what the
// answers say.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/environment/lifecycle.hpp"

namespace local::environment {

class RuntimePeer;

class Extensions {
 public:
  // An extension's process was started under `name`, its file name.
  void Started(std::string name);

  // Register (Lambda-Extension-Name `name`, for `events` of INVOKE and SHUTDOWN): its new
  // identifier, or the refusal. After the init, or twice under one name, it is refused.
  [[nodiscard]] std::expected<std::string, Refusal> Register(std::string_view name,
                                                             const std::vector<std::string>& events);
  // event/next from `id`: the event to answer with now, or none (the request waits, held
  // as `peer`), or the refusal.
  [[nodiscard]] std::expected<std::optional<std::string>, Refusal> Next(std::string_view id,
                                                                        const std::shared_ptr<RuntimePeer>& peer);
  // The connection `peer` is gone: it no longer waits.
  void Unpark(const std::shared_ptr<RuntimePeer>& peer);
  // The name `id` was given to; a 403 refusal for an identifier it was not given.
  [[nodiscard]] std::expected<std::string, Refusal> NameOf(std::string_view id) const;

  // Every extension started has registered, or has ended.
  [[nodiscard]] bool registered() const;
  // The init is over for the extensions: every one registered has asked for its first event.
  // From then on none registers.
  [[nodiscard]] bool ready();
  // No extension owes a next-event request for an event it was given.
  [[nodiscard]] bool settled() const;

  // An event for every extension that registered for it (INVOKE, or SHUTDOWN): queued, and
  // what can be answered at once is given back, to be sent outside the lock.
  using Sends = std::vector<std::pair<std::shared_ptr<RuntimePeer>, std::string>>;
  [[nodiscard]] Sends Post(bool shutdown, const std::string& body);
  // The process of `name` has ended; true when it was not told to stop, which fails the
  // environment (Extension.Crash).
  bool Ended(std::string_view name, bool stopping);

 private:
  struct One {
    std::string name;
    std::string id;  // empty until it registers
    bool invoke = false;
    bool shutdown = false;
    bool asked = false;  // has asked for its first event
    bool owes = false;   // was given an event and has not asked for the next
    bool ended = false;
    std::deque<std::string> events;
    std::shared_ptr<RuntimePeer> parked;
  };
  One* ById(std::string_view id);
  [[nodiscard]] static Refusal Unknown(std::string_view id);

  std::vector<One> all_;
  bool init_over_ = false;
};

}  // namespace local::environment
