#pragma once
// The cases of an options struct's reader from a service call, one per
// option: the default it keeps when the call leaves it out, what a given value
// reads as, and the refusal of a value of the wrong kind.

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace twk::test_support {

template <class T>
struct OptionCase {
  std::string key;
  Json given;
  std::function<void(const T& left_out, const T& read)> expect;
  Json wrong = nullptr;  // null: the option takes a value of every kind
  std::string refusal;
};

// The case of `member`: `fallback` when left out, `read` when `given`, and the
// TypeError `refusal` for `wrong`.
template <class T, class V>
OptionCase<T> option_case(std::string key, V T::*member, std::type_identity_t<V> fallback, Json given,
                          std::type_identity_t<V> read, Json wrong = nullptr, std::string refusal = "") {
  return {key, std::move(given),
          [=](const T& left_out, const T& read_in) {
            EXPECT_EQ(left_out.*member, fallback) << key << " left out";
            EXPECT_EQ(read_in.*member, read) << key << " given";
          },
          std::move(wrong), std::move(refusal)};
}

template <class T>
void expect_option_cases(const std::vector<OptionCase<T>>& cases) {
  const T left_out = T::from_call(Json::object());
  for (const OptionCase<T>& c : cases) {
    SCOPED_TRACE(c.key);
    c.expect(left_out, T::from_call(Json{{c.key, c.given}}));
    if (c.wrong.is_null()) continue;
    try {
      T::from_call(Json{{c.key, c.wrong}});
      ADD_FAILURE() << "a value of the wrong kind was taken";
    } catch (const TypeError& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
}

}  // namespace twk::test_support
