// The value rules of the job parameter map, and the service call's argument lookup.

#include "backend/job_router/job_router.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::job_router {

// Linear scan in call order, so the first of two equal names wins. The reference points into
// kwargs and is valid only while the call lives and its list is unchanged.
const Arg& ServiceCall::kwarg(std::string_view name) const {
  for (const auto& [key, value] : kwargs) {
    if (key == name) return value;
  }
  throw KeyError(name);
}

// True also for an argument passed as null, which is how a caller tells that from one left out.
bool ServiceCall::has_kwarg(std::string_view name) const {
  for (const auto& entry : kwargs) {
    if (entry.first == name) return true;
  }
  return false;
}

namespace detail {
namespace {

// The conversion's own kind, its text naming the job parameter and its value.
template <class Convert>
auto converted(std::string_view key, const Json& value, std::string_view what, Convert convert) {
  // Built only when a conversion fails, so a good value never pays for its repr.
  const auto text = [&] {
    return "job parameter '" + std::string(key) + "' is not " + std::string(what) + ": " + values::repr(value);
  };
  try {
    // Only these two kinds are reworded, each thrown again as itself; any other exception passes
    // through as it is.
    return convert(value);
  } catch (const TypeError&) {
    throw TypeError(text());
  } catch (const ValueError&) {
    throw ValueError(text());
  }
}

}  // namespace

bool is_set(const Json& value) { return values::truthy(value); }

long long to_integer(std::string_view key, const Json& value) {
  return converted(key, value, "a whole number", [](const Json& v) { return values::to_int(v); });
}

double to_number(std::string_view key, const Json& value) {
  return converted(key, value, "a number", [](const Json& v) { return values::to_float(v); });
}

std::string to_text(const Json& value) { return values::str(value); }

bool Params::present(std::string_view key) const {
  // Values that are not an object count as having no keys, so the lookups fall back instead of
  // throwing.
  return values_.is_object() && values_.contains(std::string(key));
}

Json Params::given(std::string_view key) const { return present(key) ? values_.at(std::string(key)) : Json(); }

Json Params::with_default(std::string_view key, Json fallback) const {
  return present(key) ? values_.at(std::string(key)) : std::move(fallback);
}

Json Params::required(std::string_view key) const {
  if (!present(key)) throw KeyError(key);
  return values_.at(std::string(key));
}

Json Params::when_set(std::string_view key, Json fallback) const {
  // Works on a copy: a present but unset value, such as 0 or "", gives way to the fallback, unlike
  // in with_default.
  Json value = given(key);
  return is_set(value) ? value : fallback;
}

}  // namespace detail
}  // namespace twk::job_router
