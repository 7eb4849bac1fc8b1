#include "core/log.hpp"
#include <gtest/gtest.h>
