#include "local/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "local/config/watcher.hpp"
#include "local/core/files.hpp"
#include "local/core/words.hpp"
#include "local/data/data_folder.hpp"
#include "local/environment/log.hpp"
#include "local/environment/memory_groups.hpp"
#include "local/function/registry.hpp"
#include "local/loop/loop.hpp"
#include "local/sources/source.hpp"

namespace local {

struct Service::State {
  State(config::Options o, std::vector<std::string> command, std::string root,
        std::shared_ptr<const config::UnpackedZip> unpacked)
      : options(std::move(o)),
        first_command(std::move(command)),
        task_root(std::move(root)),
        first_unpacked(std::move(unpacked)),
        arn("arn:aws:lambda:" + options.region + ":" + options.account + ":function:" + options.function_name),
        memory(environment::MemoryGroups::Find()) {}

  // The data folder, the functions it kept and those the command line and the template
  // give; then --watch's watcher.
  std::expected<void, core::Error> Open() {
    // Task roots that services killed with SIGKILL left behind, whatever they ran.
    core::SweepRunFolders(core::TemporaryFolder(), "local-lambda-task");
    auto folder = data::DataFolder::Open(options.data_dir, options.function_name);
    if (!folder) return std::unexpected(folder.error());
    data = std::move(*folder);
    options.data_dir = data->path();
    if (options.reset) {
      auto aside = data->SetAside();
      if (!aside) return std::unexpected(aside.error());
      log.Line(core::ServiceLine(*aside));
    }
    registry = std::make_unique<function::Registry>(
        options, !data->private_to_run(), log, loops,
        memory ? std::optional<environment::MemoryGroups>(*memory) : std::nullopt);
    auto given = function::GivenAtStart(options, std::move(first_command), task_root, std::move(first_unpacked));
    if (!given) return std::unexpected(given.error());
    if (auto opened = registry->Open(std::move(*given)); !opened) return opened;
    if (loaded) {
      if (auto added = registry->AddTemplate(*loaded); !added) return added;
    }
    if (!options.watch) return {};
    std::vector<std::string> paths;
    for (const auto& [path, name] : registry->Watched()) {
      paths.push_back(path);
      log.Line(core::WatchingLine(path, name));
    }
    auto started = config::Watcher::Start(paths, [this](const std::string& path) { registry->Reload(path); });
    if (!started) return std::unexpected(started.error());
    watcher = std::move(*started);
    return {};
  }

  config::Options options;
  std::vector<std::string> first_command;  // the function given at start, until it is made
  std::string task_root;
  std::shared_ptr<const config::UnpackedZip> first_unpacked;
  std::string arn;
  std::expected<environment::MemoryGroups, core::Error> memory;
  // The data folder, held (and, made for this run, removed) after all that uses it has gone.
  std::unique_ptr<data::DataFolder> data;
  environment::Log log;
  // Every socket of the service, on a few threads: one per core, and no more than there
  // are environments, since a caller and the runtime that answers it are cheapest on one.
  // Made before the functions and gone after them, as the environments they hold are.
  loop::Loops loops{options.concurrency.value_or(0)};
  std::unique_ptr<function::Registry> registry;
  std::unique_ptr<config::Watcher> watcher;
  // The --template, read once before anything listens, for the sources and the functions.
  std::optional<config::Template> loaded;
  // The ways in, the Lambda API first; gone before the functions they invoke.
  std::vector<std::unique_ptr<sources::Source>> sources = sources::SourcesFor({options, loops, log, loaded});
  int wake[2] = {-1, -1};  // written by Stop, so Run ends at once
  std::atomic<bool> stopping{false};
};

Service::Service(config::Options options, std::vector<std::string> command, std::string task_root,
                 std::shared_ptr<const config::UnpackedZip> unpacked)
    : state_(std::make_unique<State>(std::move(options), std::move(command), std::move(task_root),
                                     std::move(unpacked))) {
  if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) state_->wake[0] = state_->wake[1] = -1;
}

Service::~Service() {
  for (const int fd : state_->wake) {
    if (fd >= 0) close(fd);
  }
}

std::expected<void, core::Error> Service::Listen() {
  const config::Options& o = state_->options;
  if (o.template_path) {
    auto loaded = config::LoadTemplate(*o.template_path, {o.region, o.account, o.parameter_overrides});
    if (!loaded) return std::unexpected(loaded.error());
    state_->loaded = std::move(*loaded);
  }
  for (const auto& source : state_->sources) {
    if (auto listening = source->Listen(); !listening) return listening;
    source->Bound(state_->options);
  }
  // Queued events start running once every address is taken.
  return state_->Open();
}

std::uint16_t Service::port() const { return state_->sources.front()->port(); }

std::vector<std::string> Service::Banner() const {
  std::vector<std::string> lines;
  for (const auto& source : state_->sources) {
    for (std::string& line : source->Banner(*state_->registry)) lines.push_back(std::move(line));
  }
  return lines;
}

const std::string& Service::data_dir() const { return state_->options.data_dir; }

bool Service::data_kept() const { return state_->data && !state_->data->private_to_run(); }

std::size_t Service::resumed() const { return state_->registry ? state_->registry->resumed() : 0; }

const std::string& Service::function_arn() const { return state_->arn; }

std::expected<void, core::Error> Service::memory_enforced() const {
  if (!state_->memory) return std::unexpected(state_->memory.error());
  return {};
}

void Service::Say(const std::string& line) { state_->log.Line(line); }

void Service::Stop() {
  state_->stopping = true;
  if (state_->wake[1] >= 0) (void)!write(state_->wake[1], "x", 1);
}

void Service::Run() {
  State& s = *state_;
  for (const auto& source : s.sources) source->Start(*s.registry);
  // Serves on the loops until Stop writes to the wake pipe.
  for (pollfd p{s.wake[0], POLLIN, 0}; !s.stopping.load();) {
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
  }
  // No reload starts while the functions stop.
  s.watcher.reset();
  for (const auto& source : s.sources) source->Stop();
  // No event starts any more; attempts running end within their grace and wait on disk,
  // with what was queued, for the next start on the same folder.
  s.registry->Stop();
  for (const auto& source : s.sources) source->Drain();
}

}  // namespace local
