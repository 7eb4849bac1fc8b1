#include "core/json.hpp"
#include <gtest/gtest.h>
