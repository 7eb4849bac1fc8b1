#pragma once
// Stands for the application's `matte_roles` module: the matte roles and the
// names an operator reads for them.

#include <string>

namespace twk::app::matte_roles {

enum class Role { Soft, Hard };

inline constexpr Role SOFT = Role::Soft;
inline constexpr Role HARD = Role::Hard;

// "Soft" and "Hard"; the clip layout also uses them as folder names on disk.
std::string label(Role role);

}  // namespace twk::app::matte_roles
