#pragma once
// Digests and identifiers (OpenSSL).

#include <filesystem>
#include <string>
#include <string_view>

namespace twk::hash {

std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// OSError naming the file when it cannot be read.
std::string sha1_file_hex(const std::filesystem::path& path);
std::string sha256_file_hex(const std::filesystem::path& path);

std::string base64_encode(std::string_view bytes);
// ValueError for text that is not Base64.
std::string base64_decode(std::string_view text);

// A random UUID version 4 as 32 lower-case hex digits.
std::string uuid4_hex();

}  // namespace twk::hash
