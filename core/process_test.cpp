#include "core/process.hpp"
#include <gtest/gtest.h>
