#include "core/fs.hpp"
#include <gtest/gtest.h>
