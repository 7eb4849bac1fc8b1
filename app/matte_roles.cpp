#include "app/matte_roles.hpp"

namespace twk::app::matte_roles {

std::string label(Role role) { return role == Role::Soft ? "Soft" : "Hard"; }

}  // namespace twk::app::matte_roles
