#pragma once
// The SAM 3 model package (libsam3.so), loaded at first need from the first
// component folder whose lib/ holds it, and kept for the process's life.

#include <string>
#include <vector>

namespace twk::models::sam3 {
struct Package;
}

namespace twk::sam3_host {

// The package's entries; ImportError naming the folders looked in, or the
// loader's own text, when it cannot be loaded. A failed load is tried again
// at the next call.
const models::sam3::Package& sam3_package(const std::vector<std::string>& lookup);

}  // namespace twk::sam3_host
