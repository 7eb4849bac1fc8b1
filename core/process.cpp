#include "core/process.hpp"
