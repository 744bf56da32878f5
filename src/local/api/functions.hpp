// The functions a service serves, by name, and the operations that make and end them:
// CreateFunction, DeleteFunction and ListFunctions.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local/api/answers.hpp"
#include "local/api/context.hpp"
#include "local/api/routes.hpp"
#include "local/api/validation.hpp"
#include "local/core/error.hpp"

namespace local::api {

// What CreateFunction makes.
struct NewFunction {
  std::string name;
  std::string package;  // the zip
  FunctionSettings settings;
  std::map<std::string, std::string> tags;
  std::string dead_letter;  // the target's ARN; empty: none
};

// The bucket a create or an update names to take its package from the --packages folder.
inline constexpr std::string_view kLocalBucket = "local-lambda";

class Functions {
 public:
  virtual ~Functions() = default;

  // The function a path's name names (a name or a partial or full ARN, with or without a
  // qualifier); null when this service has none of that name.
  [[nodiscard]] virtual std::shared_ptr<Context> Find(std::string_view name) = 0;
  // A published version of the function, by its number; null when there is none.
  [[nodiscard]] virtual std::shared_ptr<Context> FindVersion(std::string_view name, std::string_view version) = 0;
  // The function's published versions, in order.
  [[nodiscard]] virtual std::vector<std::shared_ptr<Context>> Versions(std::string_view name) = 0;
  // A new version of what $LATEST runs now, or the last one when neither code nor
  // configuration changed since it was published.
  [[nodiscard]] virtual std::expected<std::shared_ptr<Context>, core::Error> Publish(
      std::string_view name, const std::string& description) = 0;
  // Every function, in the order of their names.
  [[nodiscard]] virtual std::vector<std::shared_ptr<Context>> All() = 0;
  // A new function running the zip `package`, made whole (with its tags and dead-letter
  // target) before it is found; kUsage when the name is taken or is still being deleted,
  // kPackage when the package cannot be unpacked.
  [[nodiscard]] virtual std::expected<std::shared_ptr<Context>, core::Error> Create(const NewFunction& function) = 0;
  // Runs the zip `package` from now on, with the code fields of `next` (CodeSha256,
  // CodeSize, LastModified, RevisionId): new environments start from it, idle ones are
  // replaced, and busy ones finish on the old code. kPackage when it cannot be unpacked.
  [[nodiscard]] virtual std::expected<void, core::Error> ReplaceCode(std::string_view name, const std::string& package,
                                                                     const FunctionSettings& next) = 0;
  // Ends one published version, as Delete ends a function.
  [[nodiscard]] virtual bool DeleteVersion(std::string_view name, std::string_view version) = 0;
  // Ends the function: it is no longer found, what runs of it is stopped, and its files go.
  [[nodiscard]] virtual bool Delete(std::string_view name) = 0;
  // The zip `key` names in the --packages folder (a plain file name there, no link),
  // read whole; kUsage, saying why, when there is no such folder or it holds no such zip.
  [[nodiscard]] virtual std::expected<std::string, core::Error> LocalPackage(std::string_view key) = 0;
  // "arn:aws:lambda:REGION:ACCOUNT:function:", for the ARNs of functions not yet made.
  [[nodiscard]] virtual const std::string& arn_prefix() const = 0;
  // The URL a function URL of this id is served at, on the --api listener.
  [[nodiscard]] virtual std::string FunctionUrlOf(std::string_view id) const = 0;
  // The account's concurrency (--account-concurrency).
  [[nodiscard]] virtual int account_concurrency() const = 0;
};

// The function's name in a path's name: "NAME", "NAME:QUALIFIER", "ACCOUNT:function:NAME"
// or a full ARN.
[[nodiscard]] std::string_view FunctionNameIn(std::string_view name);
// $LATEST of the function a call's path names without a qualifier; null when none is.
[[nodiscard]] std::shared_ptr<Context> LatestNamed(Functions& functions, const Call& call);

[[nodiscard]] Outcome CreateFunction(Functions& functions, Call& call);
[[nodiscard]] Outcome DeleteFunction(Functions& functions, Call& call);
[[nodiscard]] Outcome UpdateFunctionCode(Functions& functions, Call& call);
[[nodiscard]] Outcome PublishVersion(Functions& functions, Call& call);
[[nodiscard]] Outcome ListVersionsByFunction(Functions& functions, Call& call);

// The qualifier a call names: in its path's name, or its Qualifier parameter; empty when none.
[[nodiscard]] std::string_view QualifierIn(std::string_view name, std::string_view qualifier);
[[nodiscard]] Outcome ListFunctions(Functions& functions, Call& call);
// The query of a call's target, after its '?'; empty when it has none.
[[nodiscard]] std::string_view QueryOf(const Call& call);
// A list's MaxItems parameter within the model's `bounds` for it: 50 when absent.
[[nodiscard]] std::expected<std::int64_t, Outcome> MaxItems(std::string_view query,
                                                            const Shape& bounds = shape::kMaxListItems);
// The account's limits, as Lambda's, and what the functions served use of them.
[[nodiscard]] Outcome GetAccountSettings(Functions& functions, Call& call);

}  // namespace local::api
