#include "core/values.hpp"
