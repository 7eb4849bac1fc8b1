#include "core/hash.hpp"
