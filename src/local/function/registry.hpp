// The functions the service serves and their published versions, by name: made in one
// place (Make), from a Blueprint, whether they come from the API's create, the template,
// the data folder's records or the command line; found by the API's handlers and by the
// queues that send records to them; ended by a delete or the service's stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "local/api/functions.hpp"
#include "local/config/options.hpp"
#include "local/config/template.hpp"
#include "local/core/error.hpp"
#include "local/environment/log.hpp"
#include "local/environment/memory_groups.hpp"
#include "local/function/function.hpp"
#include "local/loop/loop.hpp"

namespace local::function {

// The function given at start, from the command line: `command` (empty: the bootstrap in
// `task_root`, the package `unpacked` there for --zip) in the data folder's own folder.
[[nodiscard]] std::expected<Blueprint, core::Error> GivenAtStart(const config::Options& options,
                                                                 std::vector<std::string> command,
                                                                 std::string task_root,
                                                                 std::shared_ptr<const config::UnpackedZip> unpacked);

class Registry final : public api::Functions {
 public:
  // `options`: the service's, whose data folder is open; `data_kept`: whether it outlives
  // the run, so that records are written. Every environment is served on `loops`.
  Registry(const config::Options& options, bool data_kept, environment::Log& log, loop::Loops& loops,
           std::optional<environment::MemoryGroups> memory);
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Makes `given` (the function given at start) with what its record kept, then serves
  // again what the data folder kept of the functions made through the API and of their
  // versions. A record that cannot be used stops the start.
  [[nodiscard]] std::expected<void, core::Error> Open(Blueprint given);
  // Every function of the SAM template the service read, made as CreateFunction makes one, with
  // what the template says of its events, concurrency and alias.
  [[nodiscard]] std::expected<void, core::Error> AddTemplate(const config::Template& loaded);

  // What --watch watches: each path, absolute, and the function it is the code of.
  [[nodiscard]] std::map<std::string, std::string> Watched() const;
  // --watch: `path` changed. A zip is unpacked again, as UpdateFunctionCode would; a folder
  // or a command is read again by the environments started from now on. Busy ones finish
  // on what they run; a package that cannot be used leaves the function as it was.
  void Reload(const std::string& path);

  [[nodiscard]] std::size_t resumed() const { return resumed_; }  // queued events found in the data folder
  // Ends every function: what runs ends within its grace, and what is queued waits on disk.
  void Stop();

  // api::Functions
  std::shared_ptr<api::Context> Find(std::string_view name) override;
  std::shared_ptr<api::Context> FindVersion(std::string_view name, std::string_view version) override;
  std::vector<std::shared_ptr<api::Context>> Versions(std::string_view name) override;
  std::expected<std::shared_ptr<api::Context>, core::Error> Publish(std::string_view name,
                                                                    const std::string& description) override;
  std::vector<std::shared_ptr<api::Context>> All() override;
  std::expected<std::shared_ptr<api::Context>, core::Error> Create(const api::NewFunction& function) override;
  std::expected<void, core::Error> ReplaceCode(std::string_view name, const std::string& package,
                                               const api::FunctionSettings& next) override;
  bool DeleteVersion(std::string_view name, std::string_view version) override;
  bool Delete(std::string_view name) override;
  std::expected<std::string, core::Error> LocalPackage(std::string_view key) override;
  const std::string& arn_prefix() const override { return prefix_; }
  int account_concurrency() const override { return options_.account_concurrency; }
  std::string FunctionUrlOf(std::string_view id) const override;

 private:
  // The one place a function or a version is made: its folder (fresh, unless it resumes),
  // its environments, its queue and its context. Nothing of it is found until the caller
  // puts it in the registry.
  [[nodiscard]] std::expected<std::unique_ptr<Function>, core::Error> Make(Blueprint blueprint);
  // Puts a made $LATEST in the registry.
  void Add(std::unique_ptr<Function> function);
  [[nodiscard]] Function* LatestOf(std::string_view name);
  [[nodiscard]] async::Queue* QueueFor(const std::string& target);
  // Writes the record of `function` from its context `c` (whose lock is held).
  [[nodiscard]] std::expected<void, core::Error> Keep(const Function& function, const api::Context& c);
  [[nodiscard]] std::expected<config::UnpackedZip, core::Error> Receive(const std::string& package,
                                                                        const std::string& stored);
  [[nodiscard]] std::expected<void, core::Error> Restore();
  void Retire(std::unique_ptr<Function> function);
  void Taken(const std::string& name, std::int64_t count);

  const config::Options& options_;
  const bool data_kept_;
  environment::Log& log_;
  const std::string prefix_;  // "arn:aws:lambda:REGION:ACCOUNT:function:"
  // Whether more than one function is served, so that each line names its function.
  std::shared_ptr<std::atomic<bool>> several_ = std::make_shared<std::atomic<bool>>(false);
  environment::EnvironmentConfig base_;  // what every environment starts with, before its function's own
  std::atomic<std::size_t> resumed_{0};

  mutable std::mutex mu_;  // guards what follows
  std::map<std::string, std::unique_ptr<Function>, std::less<>> functions_;           // $LATEST, by name
  std::map<std::string, std::vector<std::unique_ptr<Function>>, std::less<>> versions_;  // by function
  std::map<std::string, int, std::less<>> numbered_;  // versions published of each function
  std::set<std::string> creating_;
  std::set<std::string, std::less<>> ending_;  // deleted, and not stopped yet
  std::condition_variable ended_one_;          // one of them has stopped
  // Those deleted, kept until the service stops, with the threads that stop them.
  std::vector<std::unique_ptr<Function>> deleted_;
  std::vector<std::thread> retiring_;

  std::mutex publish_mu_;  // one publish at a time: each takes the next number
};

}  // namespace local::function
