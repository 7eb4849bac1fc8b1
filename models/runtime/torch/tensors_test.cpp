/*
 * Checks the tensor helpers against a simulated card of 1 MiB, so no GPU is needed. The
 * CardTensors fixture sets the card up through environment variables and clears the copy counters
 * before each of its tests, which cover moves, refusals, autocast and file round trips. The card's
 * memory figures and the census show what a move really did. The error text and type name tests
 * use no card and run without the fixture.
 */
#include "models/runtime/torch/tensors.hpp"

#include <ATen/ATen.h>
#include <ATen/autocast_mode.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "models/runtime/card.hpp"

namespace twk::models::runtime::tensors {
namespace {

constexpr std::int64_t KiB = 1024;

class CardTensors : public ::testing::Test {
 protected:
  // 1024 KiB, or 1048576 bytes, is room enough for the 64 KiB tensors below and too little for the
  // 2 MiB request.
  void SetUp() override { use("1", std::to_string(1024 * KiB)); }
  void TearDown() override {
    ::unsetenv("TARNWICK_SIMULATED_CARD");
    ::unsetenv("TARNWICK_SIMULATED_CARD_BYTES");
    // The reset follows the unsetting, so that this fixture's card is not left behind for the
    // tests that run after it.
    runtime::testing::reset_card();
  }
  static void use(const char* on, const std::string& bytes) {
    ::setenv("TARNWICK_SIMULATED_CARD", on, 1);
    ::setenv("TARNWICK_SIMULATED_CARD_BYTES", bytes.c_str(), 1);
    // The reset has to follow the new variables for the card to take them up. Clearing the census
    // makes its counts start from this call.
    runtime::testing::reset_card();
    reset_census();
  }
};

TEST_F(CardTensors, AMovedTensorCountsItsBytesUntilItsLastReferenceGoes) {
  const at::Tensor host = at::arange(64 * 256, at::kFloat).reshape({64, 256});  // 64 KiB
  {
    const at::Tensor on_card = to_device(host, "cuda");
    EXPECT_TRUE(is_card(on_card));
    EXPECT_EQ(tensors::device_of(on_card), "cuda");
    EXPECT_FALSE(is_card(host));
    EXPECT_EQ(tensors::device_of(host), "cpu");
    // 16384 floats of 4 bytes are 65536 bytes, already a multiple of the card's 512-byte granule,
    // so rounding adds nothing.
    EXPECT_EQ(memory_allocated(), 64 * KiB);
    ASSERT_EQ(live_blocks().size(), 1u);
    EXPECT_EQ(live_blocks()[0].address, on_card.data_ptr());
    EXPECT_TRUE(to_device(on_card, "cuda").is_same(on_card));
    EXPECT_TRUE(to_device(host, "cpu").is_same(host));
    const at::Tensor kept = on_card.view({256, 64});  // a second reference to the storage
    EXPECT_TRUE(is_card(kept));
  }
  EXPECT_EQ(memory_allocated(), 0);
  // The last reference went with the scope, yet the block's size stays reserved for a later
  // request of the same size.
  EXPECT_EQ(memory_reserved(), 64 * KiB);

  reset_census();
  const at::Tensor back = to_device(to_device(host, "cuda"), "cpu");
  EXPECT_FALSE(is_card(back));
  EXPECT_TRUE(at::equal(back, host));
  const Census counted = census();
  EXPECT_EQ(counted.to_card_copies, 1);
  EXPECT_EQ(counted.to_host_copies, 1);
  // The one host allocation is the copy back: host is contiguous already and is read in place on
  // its way to the card.
  EXPECT_EQ(counted.host_allocations, 1);
  EXPECT_EQ(counted.to_host_bytes, 64 * KiB);

  // A strided view is made contiguous on the host on its way: one more allocation.
  const at::Tensor turned = to_device(host.t(), "cuda");
  EXPECT_TRUE(at::equal(turned, host.t()));
  // The census was not cleared in between, so this is the 1 from the round trip plus the
  // contiguous copy.
  EXPECT_EQ(census().host_allocations, 2);
}

TEST_F(CardTensors, NoRoomNoCardAndUnknownDevices) {
  try {
    to_device(at::zeros({2 * 1024 * KiB}, at::kByte), "cuda");
    FAIL();
  } catch (const OutOfMemoryError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("CUDA out of memory. Tried to allocate 2.00 MiB"));
  }
  EXPECT_THROW(to_device(at::zeros({1}), "mps"), ValueError);
  use("off", "1024");
  try {
    to_device(at::zeros({1}), "cuda");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "no CUDA device is available");
  }
  // use() cleared the counters, so this covers the attempt without a card: it threw before
  // to_device counts a copy.
  EXPECT_EQ(census().to_card_copies, 0);
}

TEST(ErrorText, ALibTorchFailureIsSaidWithoutItsCppFrameList) {
  // Stays empty if nothing is thrown, and the frame check after the block then fails the test.
  std::string raised;
  try {
    // Far past any memory: LibTorch's own allocator refuses it.
    (void)at::empty({std::int64_t{1} << 60}, at::kByte);
  } catch (const std::exception& e) {
    raised = e.what();
    const std::string said = error_text(e);
    EXPECT_THAT(said, ::testing::HasSubstr("alloc"));
    EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("Exception raised from")));
    EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("frame #")));
  }
  // LibTorch's own text carries the frame list this cuts; whether it opens
  // with "Exception raised from" depends on where LibTorch failed.
  EXPECT_THAT(raised, ::testing::HasSubstr("frame #"));
  // The same text taken over by another failure is cut the same way.
  EXPECT_EQ(error_text(RuntimeError("no room\nException raised from f at a.cpp:1 (most recent call first):\nframe #0: f")),
            "no room");
  EXPECT_EQ(error_text(RuntimeError("plain text")), "plain text");
}

TEST(TensorTypes, NamesAndSizes) {
  const std::vector<std::tuple<c10::ScalarType, std::string, std::size_t>> cases = {
      {at::kFloat, "float32", 4}, {at::kHalf, "float16", 2},  {at::kBFloat16, "bfloat16", 2},
      {at::kDouble, "float64", 8}, {at::kLong, "int64", 8},   {at::kInt, "int32", 4},
      {at::kShort, "int16", 2},   {at::kChar, "int8", 1},     {at::kByte, "uint8", 1},
      {at::kBool, "bool", 1},     {at::kComplexFloat, "complex64", 8}};
  for (const auto& [type, name, size] : cases) {
    EXPECT_EQ(dtype_name(type), name);
    EXPECT_EQ(element_size(type), size) << name;
  }
}

TEST_F(CardTensors, AutocastOnTheProcessorButNotOnTheSimulatedCard) {
  {
    const Autocast scope("cpu", at::kBFloat16);
    EXPECT_TRUE(at::autocast::is_cpu_enabled());
    EXPECT_EQ(at::autocast::get_autocast_cpu_dtype(), at::kBFloat16);
    const at::Tensor a = at::ones({4, 4});
    // Matrix multiplication is among the operations autocast runs in lower precision, so two
    // float32 inputs give a bfloat16 product.
    EXPECT_EQ(at::mm(a, a).scalar_type(), at::kBFloat16);
  }
  EXPECT_FALSE(at::autocast::is_cpu_enabled());
  {
    const Autocast scope("cuda", at::kHalf);
    EXPECT_FALSE(at::autocast::is_enabled());
    EXPECT_FALSE(at::autocast::is_cpu_enabled());
  }
}

TEST_F(CardTensors, SafetensorsRoundTrip) {
  const fs::TempDir dir("twk-tensors-");
  const std::filesystem::path path = dir.path() / "w.safetensors";
  // Between them the entries bring a bool, a 64-bit integer, a tensor in card memory and a
  // transposed one, whose elements save_file has to put in row order first.
  const std::map<std::string, at::Tensor> tensors = {
      {"bias", at::tensor({1, 0, 1}).to(at::kBool)},
      {"index", at::arange(6, at::kLong).reshape({2, 3})},
      {"weight", to_device(at::rand({3, 5}), "cuda")},
      {"scale", at::rand({2, 3}).to(at::kBFloat16).t()}};
  save_file(tensors, path, {{"format", "pt"}});
  const std::map<std::string, at::Tensor> loaded = load_file(path);
  ASSERT_EQ(loaded.size(), tensors.size());
  for (const auto& [name, tensor] : tensors) {
    const at::Tensor& back = loaded.at(name);
    EXPECT_EQ(back.scalar_type(), tensor.scalar_type()) << name;
    EXPECT_FALSE(is_card(back));
    EXPECT_TRUE(at::equal(back, to_device(tensor, "cpu"))) << name;
  }
  EXPECT_EQ(safetensors::safe_open(path).metadata().at("format"), "pt");

  // Two U16 values of 2 bytes each: a type that safetensors can write but scalar_type has no match
  // for.
  const std::string two(4, '\0');
  safetensors::save_file({{"counts", {safetensors::Dtype::U16, {2}, std::as_bytes(std::span(two))}}},
                         path);
  try {
    load_file(path);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(),
              path.string() + ": entry 'counts' is U16, which this LibTorch has no type for");
  }
  try {
    save_file({{"z", at::zeros({2}, at::kComplexFloat)}}, path);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(),
              path.string() + ": entry 'z' is complex64, which safetensors has no code for");
  }
}

}  // namespace
}  // namespace twk::models::runtime::tensors
