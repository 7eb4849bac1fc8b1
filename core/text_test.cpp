#include "core/text.hpp"
#include <gtest/gtest.h>
