/*
 * Maps roles to their labels and back, using label() both ways so the two directions cannot drift
 * apart.
 */
#include "app/matte_roles.hpp"

namespace twk::app::matte_roles {

std::string label(Role role) { return role == Role::Soft ? "Soft" : "Hard"; }

std::optional<Role> role_of_output(std::string_view dir_name) {
  // Either separator counts; a trailing one leaves an empty last part, which matches no role.
  const auto slash = dir_name.find_last_of("/\\");
  const std::string_view last =
      slash == std::string_view::npos ? dir_name : dir_name.substr(slash + 1);
  for (const Role role : {SOFT, HARD}) {
    if (last == label(role)) return role;
  }
  return std::nullopt;
}

}  // namespace twk::app::matte_roles
