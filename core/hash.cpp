/*
 * Computes SHA-1 and SHA-256 digests as lower-case hex, encodes and decodes Base64, and makes
 * random UUIDs. Digests go through OpenSSL's EVP interface: bytes in memory take a single call,
 * while a file is fed chunk by chunk into a context. Failures to open or read a file, and
 * malformed Base64, are reported by exceptions. No state is kept between calls.
 */
#include "core/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::hash {
namespace {

// The high half of each byte comes first, so 0xA7 becomes "a7" and the result is twice as long as
// the input.
std::string to_hex(const unsigned char* bytes, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr) != 1) {
    throw RuntimeError(std::string("digest failed: ") + EVP_MD_get0_name(md));
  }
  // `size` is the digest's real length, not the buffer's: 20 bytes for SHA-1 give 40 digits.
  return to_hex(out, size);
}

// Takes the error as an argument, so the caller reads errno before building the message can change
// it.
[[noreturn]] void throw_unreadable(const std::filesystem::path& path, int error) {
  raise_errno("Cannot read " + text::repr(path.string()), error);
}

// Owns the descriptor for one scope, so it is closed on a throw too. Copying is off because two
// owners would close the same number twice.
class File {
 public:
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // A throwing constructor means the destructor does not run, so close never gets the -1.
    if (fd_ < 0) throw_unreadable(path, errno);
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Lets unique_ptr free the context on every way out, including a read error.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Reads in chunks so a large plate never sits in memory whole.
std::string file_digest_hex(const EVP_MD* md, const std::filesystem::path& path) {
  const File file(path);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    throw RuntimeError(std::string("digest failed: ") + EVP_MD_get0_name(md));
  }
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(file.fd(), chunk.data(), chunk.size());
    // A signal interrupted the read before any data arrived, so trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_unreadable(path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &size);
  return to_hex(out, size);
}

// Value of a Base64 alphabet character, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string sha1_hex(std::string_view bytes) { return digest_hex(EVP_sha1(), bytes); }
std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }
std::string sha1_file_hex(const std::filesystem::path& path) { return file_digest_hex(EVP_sha1(), path); }
std::string sha256_file_hex(const std::filesystem::path& path) { return file_digest_hex(EVP_sha256(), path); }

std::string base64_encode(std::string_view bytes) {
  // Whole groups of 3 bytes per call, so only the last call pads; EVP_EncodeBlock
  // takes an int length and ends its output with a NUL.
  constexpr size_t block = 3 * (1 << 20);
  // Four characters for each started group of 3, plus one for the final NUL: 4 bytes need 6 / 3 *
  // 4 + 1 = 9.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  // Each call's NUL is overwritten by the next piece, because `written` counts only the
  // characters.
  for (size_t pos = 0; pos < bytes.size(); pos += block) {
    const std::string_view piece = bytes.substr(pos, block);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(piece.data()),
                                                   static_cast<int>(piece.size())));
  }
  out.resize(written);
  return out;
}

// Strict decoding with the application's rules and messages: only alphabet
// characters, padding only at the end, no data after a complete padding.
std::string base64_decode(std::string_view text) {
  if (!text.empty() && text.front() == '=') throw ValueError("Leading padding not allowed");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Place within the current group of four; `left` carries the bits not yet written out.
  int quad_pos = 0;
  int pads = 0;
  bool padding_started = false;
  unsigned left = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      padding_started = true;
      // Pads count only after two data characters. "TQ==" reaches 2 + 2 on its second sign, "TWE="
      // reaches 3 + 1 on its first.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        if (i + 1 < text.size()) throw ValueError("Excess data after padding");
        return out;
      }
      continue;
    }
    const int value = base64_value(static_cast<unsigned char>(text[i]));
    if (value < 0) throw ValueError("Only base64 data is allowed");
    if (padding_started) throw ValueError("Discontinuous padding not allowed");
    const auto v = static_cast<unsigned>(value);
    // "TWFu" has the values 19, 22, 5, 46 and gives 77, 97, 110, which is "Man".
    switch (quad_pos) {
      case 0:
        left = v;
        break;
      case 1:
        out += static_cast<char>((left << 2) | (v >> 4));
        left = v & 0x0F;
        break;
      case 2:
        out += static_cast<char>((left << 4) | (v >> 2));
        left = v & 0x03;
        break;
      default:
        out += static_cast<char>((left << 6) | v);
        break;
    }
    quad_pos = (quad_pos + 1) % 4;
  }
  // A lone character holds 6 bits, too few for a byte. For "TWFuT" the message counts 3 / 3 * 4 +
  // 1 = 5.
  if (quad_pos == 1) {
    throw ValueError("Invalid base64-encoded string: number of data characters (" +
                     std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  }
  // Two or three characters remain without their padding, as in "TQ".
  if (quad_pos != 0) throw ValueError("Incorrect padding");
  return out;
}

// Returns 32 digits without dashes. The masks keep the other random bits: 0x9c in byte 6 becomes
// 0x4c, and 0xff in byte 8 becomes 0xbf.
std::string uuid4_hex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("no random bytes for a UUID");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(bytes, sizeof bytes);
}

}  // namespace twk::hash
