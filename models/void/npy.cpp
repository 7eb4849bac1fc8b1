/*
 * Turns tensors into NPY bytes and back, and offers save and load through a replaceable pair of
 * functions. Both directions share one table of element codes, so a type that can be written can
 * also be read. Writing builds a text header padded for alignment and appends the raw elements;
 * reading checks magic, version, lengths and header text in turn before it allocates the array.
 * Elements are copied without byte swapping.
 */
#include "models/void/npy.hpp"

#include <ATen/ATen.h>

#include <cstring>
#include <fstream>
#include <numeric>
#include <regex>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/tuple_text.hpp"

namespace twk::models::void_runtime::npy {
namespace {

constexpr std::string_view MAGIC = "\x93NUMPY";

struct Code {
  std::string_view descr;
  c10::ScalarType type;
};
// Descriptors are matched exactly, so a big-endian one such as '>f4' finds no entry and is refused
// by parse_header.
constexpr Code CODES[] = {
    {"<f2", c10::kHalf},  {"<f4", c10::kFloat}, {"<f8", c10::kDouble}, {"|u1", c10::kByte},
    {"|i1", c10::kChar},  {"<i2", c10::kShort}, {"<i4", c10::kInt},    {"<i8", c10::kLong},
    {"|b1", c10::kBool},
};

std::string descr_of(c10::ScalarType type) {
  for (const Code& code : CODES) {
    if (code.type == type) return std::string(code.descr);
  }
  throw ValueError(std::string("NPY has no element code here for ") + c10::toString(type));
}


std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // The cast to unsigned char keeps a byte of 0x80 or above from sign-extending over the higher
    // bits. Bytes 0x76 0x00 give 118.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

struct Header {
  c10::ScalarType type;
  bool fortran_order;
  std::vector<std::int64_t> shape;
};

// Each key is searched for on its own, so neither their order nor the padding after them matters.
Header parse_header(const std::string& text, const std::string& what) {
  static const std::regex descr(R"('descr'\s*:\s*'([^']*)')");
  static const std::regex fortran(R"('fortran_order'\s*:\s*(True|False))");
  static const std::regex shape(R"('shape'\s*:\s*\(([^)]*)\))");
  std::smatch d, f, s;
  if (!std::regex_search(text, d, descr) || !std::regex_search(text, f, fortran) ||
      !std::regex_search(text, s, shape)) {
    throw ValueError(what + " has no readable NPY header");
  }
  // The float type only fills the field until the table lookup below replaces it or throws.
  Header header{.type = c10::kFloat, .fortran_order = f[1] == "True", .shape = {}};
  bool known = false;
  for (const Code& code : CODES) {
    if (d[1].str() == code.descr) {
      header.type = code.type;
      known = true;
    }
  }
  if (!known) throw ValueError(what + " holds elements of type '" + d[1].str() + "', not read here");
  const std::string dims = s[1];
  static const std::regex number(R"(\d+)");
  // Each run of digits is one dimension: "3," gives {3}, and empty parentheses leave the shape
  // empty, which decode counts as one element.
  for (std::sregex_iterator it(dims.begin(), dims.end(), number), end; it != end; ++it) {
    header.shape.push_back(std::stoll(it->str()));
  }
  return header;
}

}  // namespace

std::string encode(const at::Tensor& array) {
  const at::Tensor held = array.detach().to(at::kCPU).contiguous();
  std::string header = "{'descr': '" + descr_of(held.scalar_type()) + "', 'fortran_order': False, 'shape': " +
                       text::tuple_text(held.sizes()) + ", }";
  // Magic, version, the header's length, then the header padded with blanks
  // and a line end to a multiple of 64 bytes.
  const std::size_t lead = MAGIC.size() + 2 + 2;
  // One byte is kept back for the line end. With a 10-byte lead and 59 characters of header, 69 %
  // 64 is 5, so 58 blanks and the line end bring the total to 128.
  header.append(63 - (lead + header.size()) % 64, ' ');
  header.push_back('\n');
  std::string bytes(MAGIC);
  bytes.push_back('\x01');
  bytes.push_back('\x00');
  bytes.push_back(static_cast<char>(header.size() & 0xff));
  bytes.push_back(static_cast<char>(header.size() >> 8));
  bytes += header;
  const std::size_t data = static_cast<std::size_t>(held.numel()) * held.element_size();
  const std::size_t start = bytes.size();
  bytes.resize(start + data);
  // An empty tensor may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (data > 0) std::memcpy(bytes.data() + start, held.data_ptr(), data);
  return bytes;
}

at::Tensor decode(const std::string& bytes, const std::string& what) {
  if (bytes.size() < MAGIC.size() + 4 || bytes.compare(0, MAGIC.size(), MAGIC) != 0) {
    throw ValueError(what + " is not an NPY file");
  }
  const int major = static_cast<unsigned char>(bytes[MAGIC.size()]);
  const std::size_t width = major == 1 ? 2 : 4;
  const std::size_t lead = MAGIC.size() + 2 + width;
  // The first check guarantees only a two-byte length field; versions 2 and 3 use four bytes, so
  // the size is tested again before the length is read.
  if (major < 1 || major > 3 || bytes.size() < lead) throw ValueError(what + " is NPY of an unknown version");
  const std::size_t length = little_endian(bytes, MAGIC.size() + 2, width);
  if (bytes.size() < lead + length) throw ValueError(what + " ends inside its NPY header");
  const Header header = parse_header(bytes.substr(lead, length), what);
  const std::int64_t count =
      std::accumulate(header.shape.begin(), header.shape.end(), std::int64_t{1}, std::multiplies<>());
  const std::size_t data = static_cast<std::size_t>(count) * c10::elementSize(header.type);
  // The match must be exact: surplus bytes after the array are refused as well as missing ones.
  if (bytes.size() - lead - length != data) {
    throw ValueError(what + " holds " + std::to_string(bytes.size() - lead - length) + " data bytes for a " +
                     text::tuple_text(header.shape) + " array");
  }
  std::vector<std::int64_t> stored = header.shape;
  // Fortran order varies the first index fastest, which is C order over the reversed shape. A (2,
  // 3) array is filled as (3, 2), then permuted by {1, 0} back to (2, 3) and copied into C order.
  if (header.fortran_order) std::reverse(stored.begin(), stored.end());
  at::Tensor array = at::empty(stored, at::TensorOptions().dtype(header.type));
  if (data > 0) std::memcpy(array.data_ptr(), bytes.data() + lead + length, data);
  if (!header.fortran_order) return array;
  std::vector<std::int64_t> reversed(stored.size());
  std::iota(reversed.rbegin(), reversed.rend(), 0);
  return array.permute(reversed).contiguous();
}

void own_save(const std::filesystem::path& path, const at::Tensor& array) {
  // Encoding comes before the open, so an unsupported element type throws while an existing file
  // is still untouched.
  const std::string bytes = encode(array);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the stream state
  // tested next.
  out.close();
  if (!out) throw OSError("cannot write " + path.string(), std::make_error_code(std::errc::io_error));
}

at::Tensor own_load(const std::filesystem::path& path) { return decode(fs::read_file(path), path.string()); }

ArrayModule& numpy() {
  static ArrayModule module{.save = &own_save, .load = &own_load};
  return module;
}

}  // namespace twk::models::void_runtime::npy
