// An object read by a table of its members: each row says where a member is (a member of
// the object, or of one of its objects: "buffering.maxItems") and where its value goes, so
// a member is one row and no key is compared by hand. Members no row names are told to the
// caller (who may refuse them) and passed over; a member of the wrong kind is the decoder's
// mismatch, named by its own key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace json {

template <typename T>
struct Member {
  using Text = std::optional<std::string> T::*;
  using Number = std::optional<std::int64_t> T::*;
  using Flag = std::optional<bool> T::*;
  using List = std::optional<std::vector<std::string>> T::*;
  using Map = std::optional<std::map<std::string, std::string>> T::*;
  using Numbers = std::optional<std::map<std::string, double>> T::*;  // an object of numbers
  // None: a member that is known and read past (a caller's table may refuse it).
  using Into = std::variant<std::monostate, Text, Number, Flag, List, Map, Numbers>;
};

// A row: its place and where its value goes. A value that is there (null too) makes the
// member present, with the kind's empty value for null.
template <typename T>
struct Field {
  std::string_view key;
  typename Member<T>::Into into = {};
};

// An object the table reads into: its place and its type, as a mismatch names it.
struct Nested {
  std::string_view key;
  std::string_view type;
};

// g++ 12 sees, in the branches of a member kind that `T` does not have, an access past
// `T`'s end through a pointer that never points there (the row's kind decides the branch);
// the warning is of those branches, never taken.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

// Reads the members of the object `d` has just opened (Object() was true) into `into` by
// `rows` (anything with `key` and `into`, as Field) and `objects` (anything with `key` and
// `type`, as Nested); `found(row)` for each member a row takes, `opened(object)` for each
// object opened, `other(place, object)` for each no row names, with the object it is in
// (null for the top), before it is skipped.
template <typename Row, typename Obj, typename T, typename Found, typename Opened, typename Other>
void ReadMembers(Decoder& d, std::span<const Row> rows, std::span<const Obj> objects, T& into, Found&& found,
                 Opened&& opened, Other&& other, const std::string& place = {}, const Obj* in = nullptr) {
  for (std::string_view key; d.NextKey(key);) {
    const std::string at = place.empty() ? std::string(key) : place + "." + std::string(key);
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == at; });
    if (row != rows.end()) {
      found(*row);
      std::visit(
          [&](auto member) {
            using M = decltype(member);
            using Of = Member<T>;
            if constexpr (std::is_same_v<M, std::monostate>) {
              d.Skip();
            } else if constexpr (std::is_same_v<M, typename Of::Text>) {
              d.Text((into.*member).emplace(), key);
            } else if constexpr (std::is_same_v<M, typename Of::Number>) {
              d.Int((into.*member).emplace(0), key);
            } else if constexpr (std::is_same_v<M, typename Of::Flag>) {
              d.Bool((into.*member).emplace(false), key);
            } else if constexpr (std::is_same_v<M, typename Of::List>) {
              d.TextList((into.*member).emplace(), key);
            } else if constexpr (std::is_same_v<M, typename Of::Map>) {
              d.TextMap((into.*member).emplace(), key);
            } else {
              if (!d.Object(key, key)) return;
              auto& numbers = (into.*member).emplace();
              for (std::string_view name; d.NextKey(name);) {
                const std::string each(name);
                double& value = numbers[each] = -1;  // null: a value no number here takes
                d.Double(value, std::string(key) + "." + each);
              }
            }
          },
          row->into);
      continue;
    }
    const auto object = std::find_if(objects.begin(), objects.end(), [&](const Obj& o) { return o.key == at; });
    if (object != objects.end()) {
      if (!d.Object(key, object->type)) continue;
      opened(*object);
      ReadMembers(d, rows, objects, into, found, opened, other, at, &*object);
      continue;
    }
    other(std::string_view(at), in);
    d.Skip();
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The value `d` is at, as an object of `type` read into `into`, members no row names passed
// over: false when it is not an object. A member's fault is the decoder's mismatch.
template <typename T>
[[nodiscard]] bool ReadObject(Decoder& d, std::string_view type, std::span<const Field<T>> rows,
                              std::span<const Nested> objects, T& into) {
  if (!d.Object({}, type)) return false;
  ReadMembers(d, rows, objects, into, [](const Field<T>&) {}, [](const Nested&) {},
              [](std::string_view, const Nested*) {});
  return true;
}

// The whole of `text` read so; the decoder's fault, if any (text that is not JSON, or not an
// object, among them).
template <typename T>
[[nodiscard]] std::optional<Error> ReadObject(std::string_view text, std::string_view type,
                                              std::span<const Field<T>> rows, std::span<const Nested> objects,
                                              T& into) {
  auto d = Open(text, Extent::kWholeDocument);
  if (!d) return d.error();
  (void)ReadObject(*d, type, rows, objects, into);
  return d->mismatch();
}

}  // namespace json
