#include "core/values.hpp"
#include <gtest/gtest.h>
