#pragma once
// Stands for the application's `matte_roles` module: the matte roles, the
// names an operator reads for them and the role a result folder holds.

#include <optional>
#include <string>
#include <string_view>

namespace twk::app::matte_roles {

enum class Role { Soft, Hard };

inline constexpr Role SOFT = Role::Soft;
inline constexpr Role HARD = Role::Hard;

// "Soft" and "Hard"; the clip layout also uses them as folder names on disk.
std::string label(Role role);

// The role whose label names the folder's last part ("alpha/Soft" -> SOFT,
// "Hard" -> HARD); none for any other folder. Letter case counts.
std::optional<Role> role_of_output(std::string_view dir_name);

}  // namespace twk::app::matte_roles
