/*
 * Checks the digests, the Base64 conversions and the identifiers against known answers and against
 * the exact error texts. The SHA answers sit in one table that the in-memory tests and the file
 * tests both walk, so hashing a file is held to the same result as hashing its bytes. The file
 * tests run in a fixture that gives a test its own directory, emptied before the test and removed
 * after it. Refusals are compared as whole messages, so rewording an error breaks a test here.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/errors.hpp"

namespace twk::hash {
namespace {

namespace fs = std::filesystem;

struct Vector {
  std::string input, sha1, sha256;
};

// FIPS 180 test vectors.
const std::vector<Vector>& sha_vectors() {
  // Built on first use and shared by reference after that, so the million-byte input is made once
  // per process.
  static const std::vector<Vector> vectors = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return vectors;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name of the test, without its suite, keeps tests of one suite apart; two suites on this
    // fixture with a test of the same name would share a directory.
    dir_ = fs::path(::testing::TempDir()) /
           ("twk_hash_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was killed before TearDown leaves its files behind, and this clears them. A path
    // that does not exist is no error for remove_all.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // Binary mode keeps newline bytes as given. The unnamed stream closes at the end of the
    // statement, so the bytes are in the file before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

TEST(Sha, KnownVectors) {
  for (const auto& v : sha_vectors()) {
    // The size labels a failure, since printing the input could mean a million characters.
    EXPECT_EQ(sha1_hex(v.input), v.sha1) << v.input.size();
    EXPECT_EQ(sha256_hex(v.input), v.sha256) << v.input.size();
  }
}

using ShaFile = TempDir;

// The million-byte vector spans many read chunks.
TEST_F(ShaFile, MatchesTheInMemoryDigests) {
  for (size_t i = 0; i < sha_vectors().size(); ++i) {
    const auto& v = sha_vectors()[i];
    const fs::path path = write("v" + std::to_string(i), v.input);
    EXPECT_EQ(sha1_file_hex(path), v.sha1) << path;
    EXPECT_EQ(sha256_file_hex(path), v.sha256) << path;
  }
}

TEST_F(ShaFile, MissingFileIsFileNotFound) {
  const fs::path path = dir_ / "absent.bin";
  try {
    sha256_file_hex(path);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.what(), "Cannot read '" + path.string() + "': No such file or directory");
  }
}

TEST_F(ShaFile, UnreadableFileIsOSErrorWithItsCode) {
  try {
    // A directory stands for the unreadable file because reading it fails for root too, which a
    // file without read permission would not.
    sha1_file_hex(dir_);
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.what(), "Cannot read '" + dir_.string() + "': Is a directory");
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
    // The handler would also take a type derived from OSError, so the kind is checked by name.
    EXPECT_STREQ(e.kind(), "OSError");
  }
}

TEST(Base64, Rfc4648Vectors) {
  // Lengths 0 to 6 pass through each remainder modulo 3, so no, one and two padding characters all
  // occur.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
  }
}

TEST(Base64, RoundTripsAllBytesAcrossEncodeBlocks) {
  std::string bytes;
  // 7 shares no factor with 256, so the pattern runs through all 256 byte values before it
  // repeats. The length leaves a remainder of 2 modulo 3, so the text ends in one padding
  // character.
  for (int i = 0; bytes.size() < 3 * (1 << 20) + 2; ++i) bytes += static_cast<char>(i * 7 % 256);
  const std::string encoded = base64_encode(bytes);
  EXPECT_EQ(encoded.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(base64_decode(encoded), bytes);  // strict: padding anywhere but the end would fail
  // The explicit length keeps the leading zero byte, at which a plain C string would end. These
  // bytes also bring out both '+' and '/'.
  EXPECT_EQ(base64_encode(std::string("\x00\x01\xfe\xff", 4)), "AAH+/w==");
}

// Python's base64.b64decode(..., validate=True) accepts and refuses the same texts.
TEST(Base64, DecodesWithThePythonStrictRules) {
  EXPECT_EQ(base64_decode("Zh=="), "f");        // unused low bits are ignored
  EXPECT_EQ(base64_decode("Zm9v===="), "foo");  // padding after a whole quad is ignored
  // Nine data characters are two quads and one left over, whose 6 bits cannot fill a byte; that
  // case has its own message, apart from missing padding.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"abc", "Incorrect padding"},
      {"Zm9vYg=", "Incorrect padding"},
      {"a", "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
      {"Zm9vYmFyZ",
       "Invalid base64-encoded string: number of data characters (9) cannot be 1 more than a multiple of 4"},
      {"ab!c", "Only base64 data is allowed"},
      {"Zm9vYmFy\n", "Only base64 data is allowed"},
      {" Zm9v", "Only base64 data is allowed"},
      {"Zm-_", "Only base64 data is allowed"},
      {"=abc", "Leading padding not allowed"},
      {"ab=c", "Discontinuous padding not allowed"},
      {"abc=d", "Excess data after padding"},
      {"ab===", "Excess data after padding"},
  };
  for (const auto& [text, message] : refused) {
    try {
      base64_decode(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message) << text;
    }
  }
}

TEST(Uuid4, VersionAndVariantBitsAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid4_hex();
    // Stops the test here on a wrong length, before characters 12 and 16 are read.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;
    // The variant is the top two bits of this digit, fixed at binary 10, which leaves 8, 9, a and
    // b.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace twk::hash
