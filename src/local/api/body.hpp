// A request's JSON body, read by a table of its members: each member an operation takes
// is one row (where it is in the body, where it goes, how the model's messages name it and
// the model's shape for it), so that reading it, checking it against the model and the
// texts of both kinds of failure are made here once, for every operation:
//   - a body that is not JSON, or a member of the wrong kind: 400 InvalidRequestContentException;
//   - a member against the model's constraints: 400 ValidationException, every one named
//     (validation.hpp), in the table's order;
//   - a member local-lambda cannot honour: InvalidParameterValueException, saying why.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/fields.hpp"
#include "json/json.hpp"
#include "local/api/answers.hpp"
#include "local/api/validation.hpp"

namespace local::api {

// What a body or an object says of a member that no row names.
struct Others {
  enum class Kind : std::uint8_t {
    kSkip,     // passed over
    kRefuse,   // InvalidParameterValueException `text`, "{}" standing for the member's place
    kNotHere,  // "local-lambda does not support PLACE: `text`"
  };
  Kind kind = Kind::kSkip;
  std::string_view text = {};
};

// An object in the body: its place ("Code", "DestinationConfig.OnSuccess"), its type as a
// mismatch names it, and what of its members no row names. `member`, when the model
// requires it, as its messages name it.
struct ObjectRow {
  std::string_view key;
  std::string_view type;
  Others others = {};
  std::string_view member = {};
  bool required = false;
};

template <typename T>
struct FieldRow {
  using Text = typename json::Member<T>::Text;
  using Number = typename json::Member<T>::Number;
  using List = typename json::Member<T>::List;
  // Its place: a member of the body ("Timeout") or of one of its objects ("TracingConfig.Mode").
  std::string_view key;
  // Where it goes; none: a member Lambda takes and local-lambda does not, refused (`refused`).
  typename json::Member<T>::Into into = {};
  // How the model's messages name it ("timeout", "tracingConfig.mode"); empty: not checked.
  std::string_view member = {};
  const Shape* shape = nullptr;  // of its value, or of each of a list's
  bool required = false;
  std::size_t min_items = 0;  // of a list
  std::size_t max_items = std::numeric_limits<std::size_t>::max();
  std::string_view refused = {};  // why local-lambda does without it
};

template <typename T>
struct BodyTable {
  std::span<const FieldRow<T>> fields;
  std::span<const ObjectRow> objects = {};
  Others others = {};  // the body's own members no row names
};

struct BodyRead {
  // Malformed, or against the model: answered before anything else.
  std::optional<Outcome> invalid;
  // The first member that cannot be honoured here: answered once the operation's own checks
  // of what it names (is there such a function?) have passed.
  std::optional<Outcome> refused;
};

namespace body {

[[nodiscard]] Outcome Malformed(const json::Error& error);
[[nodiscard]] Outcome Refusal(const Others& others, std::string_view place);
[[nodiscard]] Outcome NotHere(std::string_view place, std::string_view why);

}  // namespace body

// g++ 12 sees, in the branches of a member kind that `T` does not have, an access past
// `T`'s end through a pointer that never points there (the row's kind decides the branch).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

// Reads `text` (an empty body is an empty object) into `into` by `table`.
template <typename T>
[[nodiscard]] BodyRead ReadBody(std::string_view text, const BodyTable<T>& table, T& into) {
  BodyRead read;
  auto d = json::Open(text.empty() ? "{}" : text, json::Extent::kWholeDocument);
  if (!d) {
    read.invalid = body::Malformed(d.error());
    return read;
  }
  std::vector<std::string_view> present;  // the objects the body has
  const auto refuse = [&](Outcome out) {
    if (!read.refused) read.refused = std::move(out);
  };
  if (d->Object({}, "request")) {
    json::ReadMembers(
        *d, table.fields, table.objects, into,
        [&](const FieldRow<T>& row) {
          if (std::holds_alternative<std::monostate>(row.into)) refuse(body::NotHere(row.key, row.refused));
        },
        [&](const ObjectRow& object) { present.push_back(object.key); },
        [&](std::string_view place, const ObjectRow* in) {
          const Others& others = in != nullptr ? in->others : table.others;
          if (others.kind != Others::Kind::kSkip) refuse(body::Refusal(others, place));
        });
  }
  if (d->mismatch()) {
    read.invalid = body::Malformed(*d->mismatch());
    return read;
  }
  // The model's constraints, in the table's order, the objects' presence after the members'.
  Validation valid;
  for (const FieldRow<T>& f : table.fields) {
    if (f.member.empty()) continue;
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (!std::is_same_v<M, std::monostate>) {
            const auto& value = into.*member;
            if (f.required) valid.Required(f.member, value.has_value());
            if (f.shape == nullptr || !value) return;
            if constexpr (std::is_same_v<M, typename FieldRow<T>::Text>) {
              valid.Text(f.member, *value, *f.shape);
            } else if constexpr (std::is_same_v<M, typename FieldRow<T>::Number>) {
              valid.Number(f.member, *value, *f.shape);
            } else if constexpr (std::is_same_v<M, typename FieldRow<T>::List>) {
              valid.List(f.member, *value, *f.shape, f.min_items, f.max_items);
            }
          }
        },
        f.into);
  }
  for (const ObjectRow& o : table.objects) {
    if (o.required) valid.Required(o.member, std::find(present.begin(), present.end(), o.key) != present.end());
  }
  read.invalid = valid.Refusal();
  return read;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace local::api
