#include "core/hash.hpp"
#include <gtest/gtest.h>
