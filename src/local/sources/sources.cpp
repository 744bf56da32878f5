/*
 * Decides which event sources the service runs, by walking a fixed table and building each source
 * whose condition the options meet. The caller owns the returned sources, which keep the table's
 * order.
 */
#include <functional>

#include "local/sources/gateway.hpp"
#include "local/sources/lambda_api.hpp"
#include "local/sources/schedules.hpp"
#include "local/sources/source.hpp"

namespace local::sources {
namespace {

// One row per source: whether the options ask for it, and how it is made.
struct Row {
  bool (*wanted)(const config::Options&);
  std::unique_ptr<Source> (*make)(const Surroundings&);
};

// Row order is start order, so moving a row changes when its source starts. The lambdas capture
// nothing, which lets them convert to the plain function pointers of Row.
constexpr Row kSources[] = {
    {[](const config::Options&) { return true; },
     [](const Surroundings& s) -> std::unique_ptr<Source> { return std::make_unique<LambdaApi>(s); }},
    {[](const config::Options& o) { return o.api_host.has_value(); },
     [](const Surroundings& s) -> std::unique_ptr<Source> { return std::make_unique<Gateway>(s); }},
    {[](const config::Options& o) { return o.template_path.has_value(); },
     [](const Surroundings& s) -> std::unique_ptr<Source> { return std::make_unique<Schedules>(s); }},
};

}  // namespace

std::vector<std::unique_ptr<Source>> SourcesFor(const Surroundings& surroundings) {
  std::vector<std::unique_ptr<Source>> sources;
  for (const Row& row : kSources) {
    if (row.wanted(surroundings.options)) sources.push_back(row.make(surroundings));
  }
  return sources;
}

}  // namespace local::sources
