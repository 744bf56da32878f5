#include "local/async/queue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "json/fields.hpp"
#include "json/json.hpp"
#include "local/core/encoding.hpp"
#include "local/core/files.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"

namespace local::async {
namespace {

// Lets go of a text's memory, which clearing alone keeps: an event waiting for its next
// attempt or record must not hold its last response (up to 6 MiB) in memory.
void Forget(std::string& text) { std::string().swap(text); }

// JSON text as one value on one line; anything else as a JSON string.
std::string AsJson(std::string_view text) {
  if (!text.empty() && json::Scan(text, json::Extent::kWholeDocument)) return core::CompactJson(text);
  return json::Writer().String(text).Take();
}

// The errorMessage of an error document, or the document itself.
std::string ErrorMessageOf(std::string_view document) {
  struct Error {
    std::optional<std::string> message;
  } e;
  static constexpr json::Field<Error> kRows[] = {{"errorMessage", &Error::message}};
  (void)json::ReadObject<Error>(document, "error", kRows, {}, e);
  return e.message.value_or("").empty() ? std::string(document) : *e.message;
}

std::string ConfigJson(const AsyncConfig& c) {
  json::Writer w;
  w.BeginObject().Key("configured").Bool(c.configured);
  w.Key("maximumRetryAttempts").Int(c.max_retry_attempts).Key("maximumEventAgeInSeconds").Int(c.max_event_age_s);
  w.Key("onSuccess").String(c.on_success).Key("onFailure").String(c.on_failure).Key("deadLetter").String(c.dead_letter);
  w.Key("lastModifiedMs").Int(static_cast<std::int64_t>(c.last_modified * 1000));
  return w.EndObject().Take();
}

}  // namespace

std::expected<AsyncConfig, core::Error> LoadAsyncConfig(const std::string& path) {
  AsyncConfig c;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return c;
  // A configuration that is there and cannot be taken is never replaced by the defaults:
  // queued events would then run without their destinations and leave no trace.
  const auto damaged = [&](const std::string& why) {
    return std::unexpected(
        core::Error{core::ErrorKind::kUsage, "the configuration in " + path + " cannot be used (" + why +
                                                 "): mend it, or start with --reset to set it aside"});
  };
  const auto text = core::ReadFile(path);
  if (!text) return damaged("it cannot be read");
  auto d = json::Open(*text, json::Extent::kWholeDocument);
  if (!d) return damaged(d.error().message);
  struct Kept {
    std::optional<bool> configured;
    std::optional<std::int64_t> retries, age, modified;
    std::optional<std::string> on_success, on_failure, dead_letter;
  } k;
  static constexpr json::Field<Kept> kRows[] = {
      {"configured", &Kept::configured}, {"maximumRetryAttempts", &Kept::retries},
      {"maximumEventAgeInSeconds", &Kept::age}, {"onSuccess", &Kept::on_success},
      {"onFailure", &Kept::on_failure}, {"deadLetter", &Kept::dead_letter},
      {"lastModifiedMs", &Kept::modified}};
  if (!json::ReadObject<Kept>(*d, "config", kRows, {}, k)) return damaged("not a JSON object");
  if (d->mismatch()) return damaged(d->mismatch()->message);
  c.configured = k.configured.value_or(false);
  c.on_success = k.on_success.value_or("");
  c.on_failure = k.on_failure.value_or("");
  c.dead_letter = k.dead_letter.value_or("");
  const std::int64_t retries = k.retries.value_or(c.max_retry_attempts), age = k.age.value_or(c.max_event_age_s),
                     modified = k.modified.value_or(0);
  c.max_retry_attempts = static_cast<int>(std::clamp<std::int64_t>(retries, 0, 2));
  c.max_event_age_s = static_cast<int>(std::clamp<std::int64_t>(age, 60, 21600));
  c.last_modified = static_cast<double>(modified) / 1000;
  return c;
}

Queue::Queue(EventStore store, Destinations destinations, environment::Invoker& invoker, environment::Log& log,
             core::FunctionIdentity function, std::vector<double> retry_delays, AsyncConfig config,
             std::string config_path, int most_attempts)
    : store_(std::move(store)),
      destinations_(std::move(destinations)),
      invoker_(invoker),
      log_(log),
      function_(std::move(function)),
      retry_delays_(std::move(retry_delays)),
      config_path_(std::move(config_path)),
      most_attempts_(most_attempts),
      config_(std::move(config)) {}

Queue::~Queue() { Stop(); }

std::size_t Queue::Resume() {
  std::vector<std::string> damaged;
  std::vector<QueuedEvent> found = store_.Load(damaged);
  for (const std::string& line : damaged) log_.Line(core::ServiceLine(line));
  {
    std::lock_guard lock(mu_);
    for (QueuedEvent& e : found) {
      bytes_ += e.payload_size + e.state_bytes;
      due_.emplace(e.due_ms, e.id);
      Forget(e.response);  // read again from disk if it is needed
      events_.emplace(e.id, std::move(e));
    }
    if (workers_.empty()) workers_.emplace_back([this] { Work(); });
  }
  return found.size();
}

std::expected<void, core::Error> Queue::Accept(const std::string& id, const std::string& trace_id,
                                               std::string_view payload, int depth) {
  QueuedEvent e;
  e.depth = depth;
  e.id = id;
  e.trace_id = trace_id;
  e.accepted_ms = e.due_ms = core::NowMs();
  e.payload_size = payload.size();
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= core::kMaxQueuedEvents || bytes_ + payload.size() > core::kMaxQueuedBytes) {
      return std::unexpected(core::Error{core::ErrorKind::kBusy, "the asynchronous queue is full"});
    }
    bytes_ += payload.size();
  }
  auto stored = store_.Put(e, payload);
  if (!stored) {
    std::lock_guard lock(mu_);
    bytes_ -= payload.size();
    return std::unexpected(stored.error());
  }
  e.state_bytes = *stored;
  std::unique_lock lock(mu_);
  if (fresh_bytes_ + payload.size() <= core::kMaxFreshPayloadBytes) {
    fresh_bytes_ += payload.size();
    fresh_.emplace(id, payload);
  }
  bytes_ += e.state_bytes;
  due_.emplace(e.due_ms, e.id);
  events_.emplace(e.id, std::move(e));
  StartQuick(lock);
  return {};
}

std::expected<void, core::Error> Queue::Configure(const AsyncConfig& config) {
  std::lock_guard lock(mu_);
  // Kept on disk before it counts: a configuration that would be gone after a restart is
  // not taken at all.
  if (auto saved = core::WriteDurably(config_path_, ConfigJson(config)); !saved) {
    log_.Line(core::ConfigurationNotChangedLine(saved.error().message));
    return saved;
  }
  config_ = config;
  return {};
}

AsyncConfig Queue::config() {
  std::lock_guard lock(mu_);
  return config_;
}

void Queue::BeginStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  changed_.notify_all();
}

void Queue::Stop() {
  BeginStop();
  // Once stopping, no worker starts another: the list is whole.
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void Queue::Work() {
  std::unique_lock lock(mu_);
  bool unsynced = false;  // this worker's removals since its last sync
  for (;;) {
    if (!ended_.empty()) {
      Ended ended = std::move(ended_.front());
      ended_.pop_front();
      // Ends that come faster than one worker settles them get another, up to a few.
      if (!ended_.empty() && !stopping_ && workers_.size() < core::kMaxQueueWorkers) {
        workers_.emplace_back([this] { Work(); });
      }
      lock.unlock();
      unsynced = Settle(std::move(ended)) || unsynced;
      lock.lock();
      --under_way_;
      continue;
    }
    // Whatever was settled together has its removals synced once.
    if (unsynced || unsynced_) {
      unsynced = unsynced_ = false;
      lock.unlock();
      store_.Sync();
      lock.lock();
      continue;
    }
    // Stopping, nothing more starts, and the queue ends once what is under way has come back.
    if (stopping_) {
      // The worker that settles the last end may not be the one woken for it: the others,
      // waiting here, are told, or Stop would wait for them forever.
      if (under_way_ == 0) {
        changed_.notify_all();
        return;
      }
      changed_.wait(lock);
      continue;
    }
    if (due_.empty() || under_way_ >= most_attempts_) {
      changed_.wait(lock);
      continue;
    }
    const auto next = due_.begin();
    const std::int64_t wait_ms = next->first - core::NowMs();
    if (wait_ms > 0) {
      changed_.wait_for(lock, std::chrono::milliseconds(wait_ms));
      continue;
    }
    QueuedEvent event = events_.at(next->second);
    due_.erase(next);
    const bool aged = core::NowMs() - event.accepted_ms > std::int64_t{config_.max_event_age_s} * 1000;
    // The place is taken before the lock goes, so no attempt started elsewhere meanwhile
    // finds it free too.
    const bool attempt = event.condition.empty() && !aged;
    if (attempt) ++under_way_;
    lock.unlock();
    if (!event.condition.empty()) {
      unsynced = Finish(std::move(event), true) || unsynced;  // decided before a stop: only its records were left
    } else if (aged) {
      event.condition = "EventAgeExceeded";
      // The last attempt's answer is on disk with its state.
      if (auto state = store_.State(event.id)) event.response = std::move(state->response);
      unsynced = Finish(std::move(event), false) || unsynced;
    } else {
      Attempt(std::move(event));
    }
    lock.lock();
  }
}

void Queue::Requeue(QueuedEvent event) {
  std::lock_guard lock(mu_);
  due_.emplace(event.due_ms, event.id);
  events_[event.id] = std::move(event);
  changed_.notify_one();
}

std::optional<std::string> Queue::TakeFresh(const std::string& id) {
  std::lock_guard lock(mu_);
  auto node = fresh_.extract(id);
  if (node.empty()) return std::nullopt;
  fresh_bytes_ -= node.mapped().size();
  return std::move(node.mapped());
}

void Queue::StartQuick(std::unique_lock<std::mutex>& lock) {
  // The event first due goes from here when it is due now and needs nothing from the disk:
  // an attempt then starts on the thread that freed its place (an environment's loop, or
  // the loop that accepted it), with no wake-up of a worker in between. Anything else is
  // the workers'.
  if (stopping_ || due_.empty() || under_way_ >= most_attempts_) return;
  const auto next = due_.begin();
  const std::int64_t now = core::NowMs();
  const auto event = events_.find(next->second);
  const auto fresh = fresh_.find(next->second);
  if (next->first > now || event == events_.end() || fresh == fresh_.end() || !event->second.condition.empty() ||
      now - event->second.accepted_ms > std::int64_t{config_.max_event_age_s} * 1000) {
    changed_.notify_one();
    return;
  }
  QueuedEvent taken = event->second;
  due_.erase(next);
  std::string payload = std::move(fresh->second);
  fresh_bytes_ -= payload.size();
  fresh_.erase(fresh);
  ++under_way_;
  lock.unlock();
  Run(std::move(taken), std::move(payload));
  lock.lock();
}

void Queue::Attempt(QueuedEvent event) {
  std::expected<std::string, core::Error> payload;
  if (auto fresh = TakeFresh(event.id)) {
    payload = std::move(*fresh);
  } else {
    payload = store_.Payload(event.id);
  }
  if (!payload) {
    log_.Line(core::PayloadGoneLine(event.id, store_.MoveAside(event.id)));
    std::lock_guard lock(mu_);
    bytes_ -= std::min(bytes_, event.payload_size + event.state_bytes);
    events_.erase(event.id);
    --under_way_;
    return;
  }
  Run(std::move(event), std::move(*payload));
}

void Queue::Run(QueuedEvent event, std::string payload) {
  environment::InvokeRequest request;
  request.payload = std::move(payload);
  request.id = event.id;  // every attempt of one event keeps its request id
  request.trace_id = event.trace_id;
  auto inv = environment::Invoker::Make(std::move(request));
  invoker_.Invoke(inv, environment::Invoker::Kind::kAsync,
                  [this, event = std::move(event), inv](std::expected<void, core::Error> ran) mutable {
                    Ended ended{std::move(event), std::move(inv), std::move(ran)};
                    // An end that leaves nothing to write but the removal of the event's
                    // files is settled here, on the thread that ended it, and the place it
                    // frees goes to the next event at once. Every other end writes to disk,
                    // and is settled by a worker.
                    if (ended.ran && ended.inv->ending == environment::Ending::kResponse && !ended.event.state_file &&
                        Quiet()) {
                      Leave(ended.event);
                      std::unique_lock lock(mu_);
                      --under_way_;
                      // One wake-up for the removals a worker is to sync, not one each.
                      const bool first = !unsynced_;
                      unsynced_ = true;
                      StartQuick(lock);
                      // Once under_way_ is down, Stop may end the queue: nothing of it is
                      // touched after this lock.
                      if (first || stopping_) changed_.notify_all();
                      return;
                    }
                    std::lock_guard lock(mu_);
                    ended_.push_back(std::move(ended));
                    changed_.notify_one();
                  });
}

bool Queue::Quiet() {
  std::lock_guard lock(mu_);
  return config_.on_success.empty();
}

bool Queue::Settle(Ended ended) {
  QueuedEvent& event = ended.event;
  const std::shared_ptr<environment::Invocation>& inv = ended.inv;
  if (!ended.ran || inv->ending == environment::Ending::kAborted) {
    // The service is stopping: the attempt does not count, the event waits on disk.
    std::lock_guard lock(mu_);
    if (!stopping_) {
      due_.emplace(event.due_ms, event.id);
      changed_.notify_one();
    }
    return false;
  }
  ++event.attempts;
  event.function_error = inv->ending != environment::Ending::kResponse;
  event.response = std::move(inv->body);
  const AsyncConfig config = this->config();
  if (!event.function_error) {
    event.condition = "Success";
  } else if (event.attempts > config.max_retry_attempts) {
    event.condition = "RetriesExhausted";
  } else {
    const std::size_t i = static_cast<std::size_t>(event.attempts - 1);
    const double delay = i < retry_delays_.size() ? retry_delays_[i] : retry_delays_.back();
    event.due_ms = core::NowMs() + static_cast<std::int64_t>(std::llround(delay * 1000));
    Store(event);
    log_.Line(core::RetryingLine(event.id, event.attempts, delay));
    Forget(event.response);
    Requeue(std::move(event));
    return false;
  }
  return Finish(std::move(event), false);
}

std::string Queue::Record(const QueuedEvent& e, std::string_view payload) const {
  // An invocation record, as Lambda sends one to a destination.
  json::Writer w;
  w.BeginObject().Key("version").String("1.0").Key("timestamp").String(core::UtcTime(core::NowMs(), "Z"));
  w.Key("requestContext").BeginObject();
  w.Key("requestId").String(e.id).Key("functionArn").String(function_.arn + ":" + function_.version);
  w.Key("condition").String(e.condition).Key("approximateInvokeCount").Int(e.attempts);
  w.EndObject();
  w.Key("requestPayload").Raw(AsJson(payload));
  w.Key("responseContext").BeginObject().Key("statusCode").Int(200).Key("executedVersion").String(function_.version);
  if (e.function_error) w.Key("functionError").String("Unhandled");
  w.EndObject();
  if (e.attempts > 0) w.Key("responsePayload").Raw(AsJson(e.response));
  return w.EndObject().Take();
}

void Queue::SetLocalTargets(LocalTargets targets) {
  std::lock_guard lock(mu_);
  local_targets_ = std::move(targets);
}

bool Queue::Deliver(const std::string& arn, const std::string& line, RecordKind kind, const QueuedEvent& event,
                    bool resumed) {
  Queue* target = (function_.version == "$LATEST" && arn == function_.arn) || arn == function_.arn + ":" + function_.version
                      ? this
                      : nullptr;
  if (target == nullptr) {
    LocalTargets targets;
    {
      std::lock_guard lock(mu_);
      targets = local_targets_;
    }
    if (targets) target = targets(arn);
  }
  if (target != nullptr) {
    // A function this service runs: invoked asynchronously with the record as its event.
    if (event.depth + 1 > core::kMaxRecursion) {
      log_.Line(core::RecursionStopLine(event.id, core::kMaxRecursion));
      return true;
    }
    if (auto accepted = target->Accept(core::NewRequestId(), event.trace_id, line, event.depth + 1); !accepted) {
      RecordFailed(arn, "a record for " + arn + " could not be queued: " + accepted.error().message);
      return false;
    }
    return true;
  }
  // After a restart the line may be there already, written just before the stop.
  if (resumed && destinations_.Holds(arn, event.id, kind)) return true;
  std::size_t torn = 0;
  auto appended = destinations_.Append(arn, line, torn);
  if (torn > 0) {
    log_.Line(core::TornRecordLine(arn, torn));
  }
  if (!appended) {
    RecordFailed(arn, appended.error().message);
    return false;
  }
  std::lock_guard lock(mu_);
  if (record_faults_.erase(arn) != 0) log_.Line(core::RecordsAgainLine(arn));
  return true;
}

void Queue::RecordFailed(const std::string& arn, const std::string& message) {
  std::lock_guard lock(mu_);
  auto [it, first] = record_faults_.try_emplace(arn, message);
  if (first || it->second != message) {
    it->second = message;
    log_.Line(core::RecordsFailingLine(message));
  }
}

bool Queue::Finish(QueuedEvent event, bool resumed) {
  const AsyncConfig config = this->config();
  const bool success = event.condition == "Success";
  const std::string& destination = success ? config.on_success : config.on_failure;
  if (!success && !resumed) {
    log_.Line(core::GivenUpLine(event.id, event.attempts, event.condition));
  }
  if (destination.empty() && (success || config.dead_letter.empty())) {
    // No record to write: the event leaves at once. A stop before its removal is synced
    // runs it again at the next start, as a stop before its attempt had ended would.
    Leave(event);
    return true;
  }
  // The outcome is on disk before any record is written: it is never run again.
  if (!resumed) Store(event);
  // A decided event that waited holds no response in memory: its state on disk has it.
  if (event.response.empty() && event.attempts > 0) {
    if (auto state = store_.State(event.id)) event.response = std::move(state->response);
  }
  const auto payload = store_.Payload(event.id);
  const std::string body = payload ? *payload : std::string();
  const auto write = [&](int which, const std::string& arn, const std::string& line, RecordKind kind) {
    if ((event.written & which) != 0) return true;
    if (!Deliver(arn, line, kind, event, resumed)) return false;
    event.written |= which;
    // Noted at once, so a restart does not write it again.
    Store(event);
    return true;
  };
  bool done = true;
  if (!destination.empty()) {
    done = write(kRecordWritten, destination, Record(event, body), RecordKind::kInvocationRecord) && done;
  }
  if (!success && !config.dead_letter.empty()) {
    // A dead-letter message: the event, and why it failed in its attributes.
    json::Writer w;
    w.BeginObject().Key("body").String(body).Key("attributes").BeginObject();
    w.Key("RequestID").String(event.id).Key("ErrorCode").String("200");
    w.Key("ErrorMessage").String(event.attempts > 0 ? ErrorMessageOf(event.response) : event.condition);
    const std::string line = w.EndObject().EndObject().Take();
    done = write(kDeadLetterWritten, config.dead_letter, line, RecordKind::kDeadLetter) && done;
  }
  if (!done) {
    // Kept, with its decided outcome, and tried again after a back-off (and at the next
    // start): an accepted event leaves the queue only once its records are written.
    event.record_failures = std::min(event.record_failures + 1, 7);
    event.due_ms = core::NowMs() + (std::int64_t{1000} << (event.record_failures - 1));
    Forget(event.response);
    Requeue(std::move(event));
    return false;
  }
  Leave(event);
  return true;
}

void Queue::Leave(const QueuedEvent& event) {
  store_.Remove(event, EventStore::Synced::kLater);
  (void)TakeFresh(event.id);  // one that aged out before its first attempt
  std::lock_guard lock(mu_);
  bytes_ -= std::min(bytes_, event.payload_size + event.state_bytes);
  events_.erase(event.id);
}

void Queue::Store(QueuedEvent& event) {
  auto stored = store_.Update(event);
  if (!stored) {
    log_.Line(core::ServiceLine(stored.error().message));
    return;
  }
  // The queue's bound counts what each event's state holds, its last response with it.
  std::lock_guard lock(mu_);
  bytes_ = bytes_ - std::min(bytes_, event.state_bytes) + *stored;
  event.state_bytes = *stored;
  event.state_file = true;
}

}  // namespace local::async
