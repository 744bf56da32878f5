// The registry with real functions (the scripted test function, in a package and as the
// function given at start): every way a function is made leads to one that runs, a kept
// data folder serves them again with all they kept, and a record that cannot be used
// stops the start with its reason.
#include "local/function/registry.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "local/api/kept.hpp"
#include "local/function/record.hpp"
#include "support/temp_folder.hpp"

namespace {

using local::core::ErrorKind;

// A zip whose bootstrap runs the scripted function.
std::string ScriptedPackage() {
  const std::string bootstrap = std::string("#!/bin/sh\nexec /usr/bin/python3 ") + SCRIPTED_FUNCTION + "\n";
  std::string zip(4096, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, zip.data(), zip.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "bootstrap");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  archive_entry_set_size(e, static_cast<la_int64_t>(bootstrap.size()));
  archive_write_header(a, e);
  archive_write_data(a, bootstrap.data(), bootstrap.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  zip.resize(used);
  return zip;
}

// What the function answers to `payload`, invoked as every source invokes it.
std::string Answer(local::api::Context& function, std::string payload) {
  local::environment::InvokeRequest request;
  request.payload = std::move(payload);
  auto inv = local::environment::Invoker::Make(std::move(request));
  std::promise<void> ended;
  function.invoker().Invoke(inv, local::environment::Invoker::Kind::kSync,
                            [&](std::expected<void, local::core::Error>) { ended.set_value(); });
  if (ended.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "(no answer)";
  return inv->body;
}

struct Service {
  explicit Service(const std::string& data) {
    options.data_dir = data;
    options.function_name = "first";
    options.timeout_seconds = 20;
    options.env = {{"PATH", "/usr/bin:/bin"}};
  }
  std::expected<void, local::core::Error> Open() {
    registry = std::make_unique<local::function::Registry>(options, true, log, loops, std::nullopt);
    auto given = local::function::GivenAtStart(options, {"/usr/bin/python3", SCRIPTED_FUNCTION}, options.data_dir,
                                               nullptr);
    if (!given) return std::unexpected(given.error());
    return registry->Open(std::move(*given));
  }
  ~Service() {
    if (registry) registry->Stop();
  }
  local::config::Options options;
  local::loop::Loops loops{1};
  local::environment::Log log;
  std::unique_ptr<local::function::Registry> registry;
};

TEST(Registry, EveryWayInMakesOneThatRunsAndAKeptFolderServesItAgain) {
  const test_support::TempFolder data;
  local::api::NewFunction second;
  second.name = "second";
  second.package = ScriptedPackage();
  second.settings.timeout_seconds = 7;
  second.settings.memory_mb = 256;
  second.settings.variables = {{"PATH", "/usr/bin:/bin"}, {"COLOUR", "blue"}};
  second.tags = {{"team", "tests"}};
  second.dead_letter = "arn:aws:sqs:us-east-1:000000000000:dead";
  {
    Service service(data.path);
    ASSERT_TRUE(service.Open().has_value());
    auto& r = *service.registry;
    auto made = r.Create(second);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(r.Find("second"), *made);
    EXPECT_EQ(Answer(*r.Find("first"), R"({"n": 1})"), R"({"n": 1})");
    EXPECT_EQ(Answer(**made, R"({"n": 2})"), R"({"n": 2})");

    for (const std::string taken : {"first", "second"}) {
      local::api::NewFunction again = second;
      again.name = taken;
      auto refused = r.Create(again);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind, ErrorKind::kUsage);
      EXPECT_EQ(refused.error().message, "Function already exist: " + taken);
    }
    EXPECT_FALSE(r.Delete("first")) << "the function given at start stays";

    ASSERT_TRUE(local::api::Keep(**made, [](local::api::Context& c) {
                  c.reserved = 3;
                  c.aliases["live"] = {"1", "", "rev", {}};
                }).has_value());
    auto one = r.Publish("second", "the first");
    ASSERT_TRUE(one.has_value()) << one.error().message;
    EXPECT_EQ((*one)->version, "1");
    EXPECT_EQ(*r.Publish("second", "nothing changed"), *one);
    EXPECT_EQ(Answer(**one, R"({"n": 3})"), R"({"n": 3})");
    std::vector<std::string> names;
    for (const auto& c : r.All()) names.push_back(c->function.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  }
  // A folder no record names is what an unanswered create left.
  std::filesystem::create_directories(data.path + "/functions/ghost");

  Service service(data.path);
  ASSERT_TRUE(service.Open().has_value());
  auto& r = *service.registry;
  EXPECT_FALSE(std::filesystem::exists(data.path + "/functions/ghost"));
  const auto again = r.Find("second");
  ASSERT_NE(again, nullptr);
  {
    std::lock_guard lock(again->mu);
    EXPECT_EQ(again->settings.timeout_seconds, 7);
    EXPECT_EQ(again->settings.memory_mb, 256);
    EXPECT_EQ(again->settings.variables, second.settings.variables);
    EXPECT_EQ(again->tags, second.tags);
    EXPECT_EQ(again->reserved, 3);
    EXPECT_EQ(again->aliases.at("live").version, "1");
  }
  EXPECT_EQ(again->queue.config().dead_letter, second.dead_letter);
  EXPECT_EQ(again->scheduler.concurrency(), 3);
  const auto one = r.FindVersion("second", "1");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->settings.description, "the first");
  EXPECT_EQ(Answer(*one, R"({"n": 4})"), R"({"n": 4})");
  // Numbers go on from what the folder kept.
  ASSERT_TRUE(local::api::Keep(*again, [](local::api::Context& c) { c.settings.description = "changed"; }).has_value());
  ASSERT_TRUE(again->apply(again->settings).has_value());
  auto two = r.Publish("second", "");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)->version, "2");
  EXPECT_TRUE(r.Delete("second"));
  EXPECT_EQ(r.Find("second"), nullptr);
  EXPECT_EQ(r.FindVersion("second", "1"), nullptr);
}

TEST(Registry, ARecordItCannotUseStopsTheStart) {
  struct Case {
    const char* record;
    std::string why;
  };
  const Case cases[] = {
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"[]", "not a JSON object"},
      {R"({"Version":"$LATEST"})", "it names no function"},
      {R"({"Name":"other","Package":"code.zip"})", "it names other, in the folder of another"},
      {R"({"Name":"x","Package":"missing.zip"})", "its package: "},
      {R"({"Name":"x","Settings":{"MemorySize":"big"}})", "cannot decode JSON string into field MemorySize of type int64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const test_support::TempFolder data;
    const std::string folder = data.path + "/functions/x";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/function.json") << c.record;
    Service service(data.path);
    const auto opened = service.Open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ErrorKind::kUsage);
    const std::string start = "the record " + folder + "/function.json cannot be used (" + c.why;
    EXPECT_EQ(opened.error().message.substr(0, start.size()), start) << opened.error().message;
    EXPECT_TRUE(opened.error().message.ends_with("): mend it, or start with --reset to set it aside"));
  }
}

TEST(Record, EveryFieldGoesAndComesBack) {
  local::function::Record r;
  r.name = "fn";
  r.version = "4";
  r.package = "code.zip";
  r.numbered = 9;
  r.print = "a\nprint";
  r.command = {"/bin/run", "--flag"};
  r.root = "/srv/fn";
  r.settings.timeout_seconds = 2.5;
  r.settings.memory_mb = 1024;
  r.settings.variables = {{"B", "2"}, {"A", "1"}};
  r.settings.handler = "main";
  r.settings.log_format = "JSON";
  r.settings.code_size = 123456789012;
  r.tags = {{"k", "v"}};
  r.reserved = 0;
  r.aliases["live"] = {"4", "desc", "rev", {{"3", 0.25}}};
  const std::string text = local::function::WriteRecord(r);
  const test_support::TempFolder folder;
  std::ofstream(folder.path + "/r.json") << text;
  const auto back = local::function::ReadRecord(folder.path + "/r.json");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(local::function::WriteRecord(*back), text);
  EXPECT_EQ(back->settings.variables, r.settings.variables) << "in their order";
  EXPECT_EQ(back->reserved, 0);
  EXPECT_EQ(back->aliases.at("live").weights.at("3"), 0.25);

  // A member it does not know is passed over; one of the wrong kind is named.
  std::ofstream(folder.path + "/r.json") << R"({"Name":"fn","Later":{"x":[1]},"Numbered":2})";
  EXPECT_EQ(local::function::ReadRecord(folder.path + "/r.json")->numbered, 2);
}

}  // namespace
