// A request body read by a table of its members: where each member goes, the model's
// constraints in the table's order, and what a body says of members no row names.
#include "local/api/body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using local::api::BodyRead;
using local::api::BodyTable;
using local::api::FieldRow;
using local::api::ObjectRow;
using local::api::Others;

// Each member is optional, so a test can tell a member the body left out from one it set. The type
// behind the member pointer decides what JSON a row takes: 1.5 for timeout is answered as no
// int64.
struct Fields {
  std::optional<std::string> name, mode, zip;
  std::optional<std::int64_t> timeout;
  std::optional<bool> publish;
  std::optional<std::vector<std::string>> architectures;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<std::map<std::string, double>> weights;
};

constexpr local::api::Shape kName{1, 8, "[a-z]+"};
constexpr local::api::Shape kTimeout{.min_value = 1, .max_value = 900};
constexpr std::string_view kArchitectures[] = {"x86_64", "arm64"};
// The values are those one element may have, but a fault quotes the whole list: mips beside arm64
// is reported as '[mips, arm64]'.
constexpr local::api::Shape kArchitecture{.values = kArchitectures};

// A dotted key names a member inside an object, so Config.Mode is read from
// {"Config":{"Mode":...}}. Row order is the order constraint faults are reported in: name,
// timeout, then architectures. The last 1 of the Architectures row is the most elements it takes,
// and the Layers row has no field, only the reason it is refused with.
const FieldRow<Fields> kRows[] = {
    {"Name", &Fields::name, "name", &kName, true},
    {"Timeout", &Fields::timeout, "timeout", &kTimeout},
    {"Architectures", &Fields::architectures, "architectures", &kArchitecture, false, 1, 1},
    {"Publish", &Fields::publish},
    {"Tags", &Fields::tags},
    {"Config.Mode", &Fields::mode},
    {"Code.ZipFile", &Fields::zip},
    {"Routing.Weights", &Fields::weights},
    {.key = "Layers", .refused = "it has no local counterpart"},
};
// Each object has its own rule for members no row names. Config's gives the "does not support"
// wording with its reason, Code's puts the dotted name in place of {}, and Routing has none. The
// true on Code makes it required, so an empty body is also told of a null 'code'.
const ObjectRow kObjects[] = {
    {"Config", "ConfigType", {Others::Kind::kNotHere, "it is not kept"}},
    {"Code", "FunctionCode", {Others::Kind::kRefuse, "{} is not a member of the code."}, "code", true},
    {"Routing", "Routing"},
};
const BodyTable<Fields> kTable{kRows, kObjects, {Others::Kind::kRefuse, "{} is not a field of Test."}};

// "STATUS TYPE BODY", or "none".
std::string Text(const std::optional<local::api::Outcome>& out) {
  if (!out) return "none";
  std::string type;
  for (const auto& [name, value] : out->headers) {
    // An outcome without this header leaves the type empty, which shows as two spaces in a row.
    if (name == "x-amzn-ErrorType") type = value;
  }
  return std::to_string(out->status) + " " + type + " " + out->body;
}

TEST(Body, EachMemberGoesWhereItsRowSays) {
  Fields f;
  // Extra holds an array with an object and a null in it, so passing over an unknown member means
  // skipping a nested value whole.
  const BodyRead read = ReadBody(R"({"Name":"fn","Timeout":30,"Architectures":["arm64"],"Publish":true,
      "Tags":{"a":"1"},"Config":{"Mode":"Active"},"Code":{"ZipFile":"UEs="},"Routing":{"Weights":{"2":0.25}},
      "Extra":{"deep":[1,{"x":null}]}})",
                                 BodyTable<Fields>{kRows, kObjects}, f);
  EXPECT_EQ(Text(read.invalid), "none");
  EXPECT_EQ(Text(read.refused), "none") << "a body without a rule for others passes them over";
  EXPECT_EQ(f.name, "fn");
  EXPECT_EQ(f.timeout, 30);
  EXPECT_EQ(f.architectures, std::vector<std::string>{"arm64"});
  EXPECT_EQ(f.publish, true);
  EXPECT_EQ(f.tags->at("a"), "1");
  EXPECT_EQ(f.mode, "Active");
  // The Base64 text arrives as it was sent; reading the body does not decode it.
  EXPECT_EQ(f.zip, "UEs=");
  EXPECT_EQ(f.weights->at("2"), 0.25);
}

TEST(Body, FaultsAndTheirAnswers) {
  struct Case {
    const char* body;
    std::string invalid;  // what is answered first
    std::string refused;  // what is answered once the operation's own checks pass
  };
  // Both prefixes stop inside the JSON string of the message, so each expectation has to close it
  // with a quote and a brace.
  const std::string validation = R"(400 ValidationException {"Type":"User","message":")";
  const std::string invalid_parameter = R"(400 InvalidParameterValueException {"Type":"User","message":")";
  // An empty body counts as an object without members, while "{" is a syntax fault. Constraint
  // faults are gathered into one message with their count: Fn9 gives one, 0 gives one and the two
  // architectures give two, hence 4. A refusal names a single member: Code.ImageUri is answered
  // and Config.Other is not, though Config comes first in kObjects.
  const Case cases[] = {
      {"", validation + "2 validation errors detected: Value null at 'name' failed to satisfy constraint: Member "
                        "must not be null; Value null at 'code' failed to satisfy constraint: Member must not be "
                        "null\"}",
       "none"},
      {"{", R"(400 InvalidRequestContentException {"Type":"User","message":"unexpected EOF"})", "none"},
      {R"({"Name":7,"Code":{}})",
       R"(400 InvalidRequestContentException {"Type":"User","message":"cannot decode JSON number into field Name of type string"})",
       "none"},
      {R"({"Name":"fn","Code":{},"Timeout":1.5})",
       R"(400 InvalidRequestContentException {"Type":"User","message":"cannot decode JSON number 1.5 into field Timeout of type int64"})",
       "none"},
      {R"({"Name":"Fn9","Code":{},"Timeout":0,"Architectures":["mips","arm64"]})",
       validation + "4 validation errors detected: Value 'Fn9' at 'name' failed to satisfy constraint: Member must "
                    "satisfy regular expression pattern: [a-z]+; Value '0' at 'timeout' failed to satisfy "
                    "constraint: Member must have value greater than or equal to 1; Value '[mips, arm64]' at "
                    "'architectures' failed to satisfy constraint: Member must have length less than or equal to "
                    "1; Value '[mips, arm64]' at 'architectures' failed to satisfy constraint: Member must satisfy "
                    "constraint: [Member must satisfy enum value set: [x86_64, arm64]]\"}",
       "none"},
      {R"({"Name":"fn","Code":{},"Bogus":1,"Layers":[]})", "none",
       invalid_parameter + R"(Bogus is not a field of Test."})"},
      {R"({"Name":"fn","Code":{"ImageUri":"x"},"Config":{"Other":1}})", "none",
       invalid_parameter + R"(Code.ImageUri is not a member of the code."})"},
      {R"({"Name":"fn","Code":{},"Config":{"Other":1}})", "none",
       invalid_parameter + R"(local-lambda does not support Config.Other: it is not kept"})"},
      {R"({"Name":"fn","Code":{},"Layers":["l"]})", "none",
       invalid_parameter + R"(local-lambda does not support Layers: it has no local counterpart"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Fresh for each case, so no value read from one body is still set for the next.
    Fields f;
    const BodyRead read = ReadBody(c.body, kTable, f);
    EXPECT_EQ(Text(read.invalid), c.invalid);
    EXPECT_EQ(Text(read.refused), c.refused);
  }
}

}  // namespace
