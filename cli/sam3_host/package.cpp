/*
 * Opens the first lib/libsam3.so found along the lookup folders and keeps the pointer its entry
 * function returns; once that is set, later calls get it whatever lookup they pass.
 */
#include "cli/sam3_host/package.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "cli/sam3_host/host_startup.hpp"
#include "core/text.hpp"
#include "models/sam3/package.hpp"

namespace twk::sam3_host {

const models::sam3::Package& sam3_package(const std::vector<std::string>& lookup) {
  static std::mutex loading;
  static const models::sam3::Package* loaded = nullptr;
  // Held for the whole load, so callers that arrive together wait and then find the package loaded
  // instead of opening it again.
  std::lock_guard guard(loading);
  if (loaded != nullptr) return *loaded;
  std::vector<std::string> tried;
  for (const std::string& folder : lookup) {
    const std::filesystem::path library = std::filesystem::path(folder) / "lib" / "libsam3.so";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(library, ec)) {
      tried.push_back(library.string());
      continue;
    }
    // Kept open for good: the package's classes and entries live in it.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A file that is there but does not load ends the search: later folders are not tried, and
    // `loaded` stays null.
    if (handle == nullptr) throw ImportError(std::string("cannot load the SAM 3 package: ") + ::dlerror());
    using Entry = const models::sam3::Package* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "twk_sam3_package"));
    if (entry == nullptr) {
      throw ImportError(library.string() + " is not the SAM 3 package: it has no twk_sam3_package");
    }
    loaded = entry();
    return *loaded;
  }
  throw ImportError("No module named 'sam3': no libsam3.so in " + text::join(tried, ", "));
}

}  // namespace twk::sam3_host
