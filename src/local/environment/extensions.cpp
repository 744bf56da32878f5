/*
 * Keeps one record per started extension and routes events through it. Register gives a record its
 * identifier and its choice of events; after that, Post and Next meet in the record: whichever
 * comes first leaves a queued body or a parked connection for the other. The owes flag and the
 * queue together tell settled() whether an extension still has work, and Ended takes a record out
 * of all further traffic without erasing it.
 */
#include "local/environment/extensions.hpp"

#include <algorithm>

#include "local/core/identity.hpp"
#include "local/core/words.hpp"

namespace local::environment {

void Extensions::Started(std::string name) {
  One one;
  one.name = std::move(name);
  all_.push_back(std::move(one));
}

Extensions::One* Extensions::ById(std::string_view id) {
  // A record that has not registered has an empty id, so without the first test a request with an
  // empty identifier would match it.
  const auto it = std::find_if(all_.begin(), all_.end(), [&](const One& o) { return !o.id.empty() && o.id == id; });
  return it == all_.end() ? nullptr : &*it;
}

Refusal Extensions::Unknown(std::string_view id) {
  // The identifier is the requester's text, so at most 64 bytes of it are quoted back.
  return Refusal{403, core::ErrorDocument("unknown Lambda-Extension-Identifier " + std::string(id.substr(0, 64)),
                                          "Extension.UnknownExtensionIdentifier")};
}

std::expected<std::string, Refusal> Extensions::NameOf(std::string_view id) const {
  for (const One& o : all_) {
    if (!o.id.empty() && o.id == id) return o.name;
  }
  return std::unexpected(Unknown(id));
}

std::expected<std::string, Refusal> Extensions::Register(std::string_view name,
                                                         const std::vector<std::string>& events) {
  const auto refuse = [](int status, const std::string& message, std::string_view type) {
    return std::unexpected(Refusal{status, core::ErrorDocument(message, type)});
  };
  if (name.empty()) return refuse(400, "Lambda-Extension-Name is required", "Extension.InvalidName");
  for (const std::string& e : events) {
    if (e != "INVOKE" && e != "SHUTDOWN") {
      return refuse(400, "an extension registers for INVOKE and SHUTDOWN, not " + e, "Extension.InvalidEvent");
    }
  }
  if (init_over_) return refuse(403, "an extension registers during the init only", "Extension.InvalidState");
  const auto it = std::find_if(all_.begin(), all_.end(), [&](const One& o) { return o.name == name; });
  if (it == all_.end()) {
    return refuse(403, "no extension of this environment is named " + std::string(name.substr(0, 128)),
                  "Extension.InvalidName");
  }
  if (!it->id.empty()) {
    return refuse(409, "the extension " + it->name + " has registered already", "Extension.AlreadyRegistered");
  }
  it->id = core::NewRequestId();
  it->invoke = std::find(events.begin(), events.end(), "INVOKE") != events.end();
  it->shutdown = std::find(events.begin(), events.end(), "SHUTDOWN") != events.end();
  return it->id;
}

std::expected<std::optional<std::string>, Refusal> Extensions::Next(std::string_view id,
                                                                    const std::shared_ptr<RuntimePeer>& peer) {
  One* one = ById(id);
  if (one == nullptr) return std::unexpected(Unknown(id));
  // Asking again is what settles the event given before, so the debt is cleared first and set anew
  // only if another event goes out now.
  one->asked = true;
  one->owes = false;
  if (!one->events.empty()) {
    std::string event = std::move(one->events.front());
    one->events.pop_front();
    one->owes = true;
    return event;
  }
  one->parked = peer;
  return std::nullopt;
}

void Extensions::Unpark(const std::shared_ptr<RuntimePeer>& peer) {
  for (One& o : all_) {
    if (o.parked == peer) o.parked.reset();
  }
}

bool Extensions::registered() const {
  return std::all_of(all_.begin(), all_.end(), [](const One& o) { return !o.id.empty() || o.ended; });
}

bool Extensions::ready() {
  if (!init_over_) {
    // Once true this stays true, which is what Register relies on to refuse latecomers. An empty
    // id passes the second test because registered() has already required such a record to have
    // ended. With no extensions started, the init is over at once.
    init_over_ = registered() &&
                 std::all_of(all_.begin(), all_.end(), [](const One& o) { return o.id.empty() || o.asked || o.ended; });
  }
  return init_over_;
}

bool Extensions::settled() const {
  return std::none_of(all_.begin(), all_.end(), [](const One& o) { return !o.ended && (o.owes || !o.events.empty()); });
}

Extensions::Sends Extensions::Post(bool shutdown, const std::string& body) {
  Sends now;
  for (One& o : all_) {
    if (o.id.empty() || o.ended || !(shutdown ? o.shutdown : o.invoke)) continue;
    // Taking the connection out of the record keeps one request from being answered twice. If A is
    // posted to a parked extension and then B, A is sent now and B is queued until its next
    // request.
    if (o.parked) {
      now.emplace_back(std::exchange(o.parked, nullptr), body);
      o.owes = true;
    } else {
      o.events.push_back(body);
    }
  }
  return now;
}

bool Extensions::Ended(std::string_view name, bool stopping) {
  for (One& o : all_) {
    // Skipping ended records lets a second end under the same name reach another record that still
    // runs, if there is one.
    if (o.name != name || o.ended) continue;
    o.ended = true;
    o.parked.reset();
    o.events.clear();
    return !stopping;
  }
  return false;
}

}  // namespace local::environment
