/*
 * Exercises the reader and writer on real files in a temporary directory. Helpers assemble files
 * byte by byte, without calling save_file, so the reader is tested on input the writer did not
 * produce. The tests cover a round trip down to identical bytes, the table of element types, the
 * exact wording of refusals, the old file surviving a failed save, and how little of a large file
 * is loaded on opening.
 */
#include "models/runtime/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::models::runtime::safetensors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string le64(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// A file in the layout: header length, the header padded to 8, the data.
std::string layout(std::string header, const std::string& data) {
  // Pads as save_file does: the 5 characters of "{nope" get 3 spaces, and a length of 8 gets none.
  // The length field counts the padding.
  header.append((8 - header.size() % 8) % 8, ' ');
  return le64(header.size()) + header + data;
}

template <typename T>
std::string bytes_of(std::initializer_list<T> values) {
  std::string out;
  // Copies the values in the host's own byte order, so the fixtures match the layout on a
  // little-endian machine.
  for (const T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

template <typename T>
std::vector<T> values_of(const TensorView& view) {
  // The view's size must be a multiple of sizeof(T): the division rounds down while the copy takes
  // every byte. Copying also avoids reading through a pointer that may not be aligned for T.
  std::vector<T> out(view.data.size() / sizeof(T));
  std::memcpy(out.data(), view.data.data(), view.data.size());
  return out;
}

class Safetensors : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_.path() / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned. An existing file of that name is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::TempDir dir_{"twk-safetensors-"};
};

TEST_F(Safetensors, FixtureReadsBackAndWritesTheSameBytes) {
  // The offsets follow from the sizes: two floats end at 8, three 16-bit values at 14 and one byte
  // at 15. Entry "d" has a zero in its shape, so it starts and ends at 15, the very end of the
  // data.
  const std::string fixture = layout(
      R"({"__metadata__":{"format":"pt","note":"näher"},)"
      R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
      R"("b":{"dtype":"I16","shape":[1,3],"data_offsets":[8,14]},)"
      R"("c":{"dtype":"BOOL","shape":[],"data_offsets":[14,15]},)"
      R"("d":{"dtype":"BF16","shape":[0,4],"data_offsets":[15,15]}})",
      bytes_of<float>({1.5f, -2.0f}) + bytes_of<std::int16_t>({1, -2, 300}) + "\x01");
  const std::filesystem::path path = write("fixture.safetensors", fixture);

  const SafeOpen file = safe_open(path);
  EXPECT_THAT(file.keys(), ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(file.metadata(), (Metadata{{"format", "pt"}, {"note", "näher"}}));
  const TensorView a = file.get("a");
  EXPECT_EQ(a.dtype, Dtype::F32);
  EXPECT_THAT(a.shape, ElementsAre(2));
  EXPECT_THAT(values_of<float>(a), ElementsAre(1.5f, -2.0f));
  const TensorView b = file.get("b");
  EXPECT_EQ(b.dtype, Dtype::I16);
  EXPECT_THAT(b.shape, ElementsAre(1, 3));
  EXPECT_THAT(values_of<std::int16_t>(b), ElementsAre(1, -2, 300));
  // An empty shape is a scalar, which still holds one element.
  EXPECT_TRUE(file.get("c").shape.empty());
  EXPECT_THAT(values_of<std::uint8_t>(file.get("c")), ElementsAre(1));
  EXPECT_EQ(file.get("d").data.size(), 0u);
  EXPECT_THROW(file.get("e"), KeyError);

  const std::map<std::string, Tensor> loaded = load_file(path);
  std::map<std::string, TensorView> views;
  // The views point into the tensors of loaded, which therefore has to outlive the save.
  for (const auto& [name, tensor] : loaded) views.emplace(name, tensor.view());
  const std::filesystem::path copy = dir_.path() / "copy.safetensors";
  save_file(views, copy, file.metadata());
  // Equality holds to the byte only because the fixture is already in the writer's form: metadata
  // first, entries in name order, the same key order within an entry, and no spaces between JSON
  // tokens.
  EXPECT_EQ(fs::read_file(copy), fixture);
}

TEST_F(Safetensors, EveryDtypeCodeAndSize) {
  const std::vector<std::pair<std::string, std::size_t>> codes = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},   {"F8_E5M2", 1}, {"F8_E4M3", 1},
      {"I16", 2},  {"U16", 2}, {"F16", 2},  {"BF16", 2},    {"I32", 4},
      {"U32", 4},  {"F32", 4}, {"F64", 8},  {"I64", 8},     {"U64", 8}};
  for (const auto& [code, size] : codes) {
    const std::optional<Dtype> dtype = dtype_from_code(code);
    ASSERT_TRUE(dtype) << code;
    EXPECT_EQ(dtype_code(*dtype), code);
    EXPECT_EQ(element_size(*dtype), size) << code;
  }
  // Codes are matched exactly, including case.
  EXPECT_FALSE(dtype_from_code("f32"));
}

TEST_F(Safetensors, BadInputIsRefusedNamingFileAndEntry) {
  const std::string f32 = R"("dtype":"F32","shape":[1])";
  struct Case {
    std::string what;
    std::string bytes;
    std::string text;
  };
  // Where input breaks more than one rule, the expected text depends on the order of checks. The
  // 200000000 header also runs past its 10-byte file, but the limit is tested first. The 18 bytes
  // in the next case are the 8 of the length plus 10 of text.
  const std::vector<Case> cases = {
      {"shorter than 8 bytes", "abcd", "4 bytes is too short for a safetensors file"},
      {"header over 100 MB", le64(200'000'000) + "{}",
       "header length 200000000 is over the limit of 100000000 bytes"},
      {"shorter than its header", le64(100) + "{}        ",
       "header length 100 runs past the end of the file (18 bytes)"},
      {"header not JSON", layout("{nope", ""), "the header is not JSON ("},
      {"header a list", layout("[1, 2]", ""), "the header is not a JSON object"},
      {"entry not an object", layout(R"({"a":5})", ""), "entry 'a' is not an object"},
      {"unknown dtype", layout(R"({"a":{"dtype":"F7","shape":[1],"data_offsets":[0,1]}})", "x"),
       "entry 'a' has an unknown dtype 'F7'"},
      {"duplicate name",
       layout(R"({"a":{)" + f32 + R"(,"data_offsets":[0,4]},"a":{)" + f32 +
                  R"(,"data_offsets":[4,8]}})",
              std::string(8, '\0')),
       "entry 'a' appears twice in the header"},
      {"overlapping offsets",
       layout(R"({"a":{)" + f32 + R"(,"data_offsets":[0,4]},"b":{)" + f32 +
                  R"(,"data_offsets":[2,6]}})",
              std::string(6, '\0')),
       "entries 'a' and 'b' overlap in the data"},
      {"a gap",
       layout(R"({"a":{)" + f32 + R"(,"data_offsets":[0,4]},"b":{)" + f32 +
                  R"(,"data_offsets":[8,12]}})",
              std::string(12, '\0')),
       "the data has a gap before entry 'b' (bytes 4 to 8)"},
      {"data after the last entry", layout(R"({"a":{)" + f32 + R"(,"data_offsets":[0,4]}})",
                                           std::string(8, '\0')),
       "the data has 4 bytes after the last entry"},
      {"past the data",
       layout(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", std::string(4, '\0')),
       "entry 'a' ends at byte 8 of the data, past its end (4 bytes)"},
      {"offsets against shape",
       layout(R"({"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,12]}})",
              std::string(12, '\0')),
       "entry 'a' holds 12 bytes but shape [2, 2] of F32 needs 16"},
      {"shape overflowing",
       layout(R"({"a":{"dtype":"F64","shape":[4294967296,4294967296],"data_offsets":[0,8]}})",
              std::string(8, '\0')),
       "needs more than 2^64"},
      {"negative shape",
       layout(R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,0]}})", ""),
       "entry 'a' has a shape that is not a list of whole numbers: [-1]"},
      {"reversed offsets",
       layout(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[4,0]}})", ""),
       "entry 'a' has data_offsets that are not [begin, end] with begin <= end"},
      {"metadata value not a text", layout(R"({"__metadata__":{"k":1}})", ""),
       "__metadata__ entry 'k' is not a text"},
      {"metadata not an object", layout(R"({"__metadata__":"k"})", ""),
       "__metadata__ is not an object of texts"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = write("bad.safetensors", c.bytes);
    // Only ValueError is caught, so another exception type fails the test. ADD_FAILURE does not
    // return, so the remaining cases still run when a bad file is accepted.
    try {
      safe_open(path);
      ADD_FAILURE() << c.what;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), StartsWith(path.string() + ": ")) << c.what;
      EXPECT_THAT(e.what(), HasSubstr(c.text)) << c.what;
    }
  }
  EXPECT_THROW(safe_open(dir_.path() / "missing.safetensors"), FileNotFoundError);
}

TEST_F(Safetensors, SaveRefusesBadEntriesAndKeepsTheOldFile) {
  // The old content need not be a valid file, since it is only compared as text afterwards.
  const std::filesystem::path path = write("w.safetensors", "old");
  const std::string four(4, '\0');
  // A view of the string's bytes, not a copy, so the string must stay alive through the saves
  // below.
  const auto bytes = std::as_bytes(std::span(four));
  try {
    save_file({{"w", {Dtype::F32, {2}, bytes}}}, path);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), path.string() + ": entry 'w' holds 4 bytes but shape [2] of F32 needs 8");
  }
  // The shape fits the 4 bytes exactly, which leaves the reserved name as the only reason to
  // refuse.
  EXPECT_THROW(save_file({{"__metadata__", {Dtype::U8, {4}, bytes}}}, path), ValueError);
  EXPECT_EQ(fs::read_file(path), "old");
  // The same bytes with shape [1] are accepted and replace the old content.
  save_file({{"w", {Dtype::F32, {1}, bytes}}}, path);
  EXPECT_EQ(safe_open(path).get("w").shape, std::vector<std::int64_t>{1});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary left behind
}

TEST_F(Safetensors, HeaderOfALargeFileIsReadWithoutItsData) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  // The header promises 1 GiB of data that is not there yet; growing the file below makes the
  // sizes agree.
  const std::filesystem::path path = write(
      "big.safetensors",
      layout(R"({"big":{"dtype":"U8","shape":[1073741824],"data_offsets":[0,1073741824]}})", ""));
  std::filesystem::resize_file(path, std::filesystem::file_size(path) + GiB);  // sparse

  const SafeOpen file = safe_open(path);
  EXPECT_THAT(file.keys(), ElementsAre("big"));
  const TensorView big = file.get("big");
  ASSERT_EQ(big.data.size(), GiB);
  // Pages of the data brought into memory: at most the read-around of the header's page.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // mincore needs a page-aligned address, so this rounds up to the next page. The header pads to
  // 80 bytes and the data begins at byte 88, so with 4096-byte pages the count starts at byte 4096
  // of the mapping.
  const auto begin = (reinterpret_cast<std::uintptr_t>(big.data.data()) + page - 1) / page * page;
  // One page fewer than the data holds, because rounding the start up could otherwise push the
  // range past the end of the mapping.
  const std::size_t pages = (GiB - page) / page;
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(begin), pages * page, resident.data()), 0);
  std::size_t touched = 0;
  // The lowest bit of each byte from mincore tells whether that page is in memory.
  for (const unsigned char r : resident) touched += r & 1;
  // The limit is 16 MiB, or 4096 pages of 4096 bytes, which leaves room for read-ahead yet is far
  // below the 1 GiB that reading the data would bring in.
  EXPECT_LT(touched * page, std::size_t{16} << 20);
}

}  // namespace
}  // namespace twk::models::runtime::safetensors
