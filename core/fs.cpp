#include "core/fs.hpp"
