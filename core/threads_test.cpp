#include "core/threads.hpp"
#include <gtest/gtest.h>
