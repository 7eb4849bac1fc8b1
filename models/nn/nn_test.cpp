/*
 * Checks the module tree and the initialiser table, mostly on the small tree that small_tree
 * builds afresh for each test. Handles to tensors are often taken before an operation and examined
 * after it, which shows whether a tensor kept its identity or was replaced. The slots, the
 * per-class moves and the initialiser table are shared by the whole process, so a test that
 * changes one puts it back before it ends.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "models/nn/init.hpp"
#include "models/nn/module.hpp"
#include "models/runtime/torch/tensors.hpp"

namespace twk::models::nn {
namespace {

namespace tensors = runtime::tensors;

std::vector<std::string> names_of(const std::vector<std::pair<std::string, Tensor>>& named) {
  std::vector<std::string> out;
  for (const auto& [name, tensor] : named) out.push_back(name);
  return out;
}

// root: weight; block (Block): proj, bias, buffer running; head: weight.
std::shared_ptr<Module> small_tree() {
  // The fills are chosen for easy sums: the root weight adds up to 4, and running holds 0, 1, 2.
  // Only bias is registered without a gradient.
  auto root = std::make_shared<Module>("Root");
  root->register_parameter("weight", at::ones({2, 2}));
  auto block = root->register_module("block", std::make_shared<Module>("Block"));
  block->register_parameter("proj", at::full({3}, 2.0));
  block->register_parameter("bias", at::zeros({3}), false);
  block->register_buffer("running", at::arange(3, at::kFloat));
  auto head = root->register_module("head", std::make_shared<Module>("Head"));
  head->register_parameter("weight", at::ones({1}));
  return root;
}

TEST(Module, EntriesKeepTheirOrderAndAreReplacedInPlace) {
  Module module("M");
  module.register_parameter("a", at::zeros({1}));
  module.register_parameter("b", at::zeros({1}));
  // Setting a held name again must keep its place, hence "a" before "b" below, while the shape and
  // gradient flag come from the new tensor.
  module.register_parameter("a", at::ones({2}), false);
  EXPECT_EQ(names_of(module.named_parameters()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(module.parameters_map().find("a")->size(0), 2);
  EXPECT_FALSE(module.parameters_map().find("a")->requires_grad());
  EXPECT_TRUE(module.parameters_map().find("b")->requires_grad());
  EXPECT_THROW(module.register_parameter("x.y", at::zeros({1})), ValueError);
}

TEST(Module, DottedNamesListEachTensorAndModuleOnce) {
  auto root = small_tree();
  // A tied weight and a child held twice.
  root->child("head").register_parameter("tied", *root->parameters_map().find("weight"));
  // Registered last, "again" comes after "block" in the walk, so the shared child and its tensors
  // appear under "block" alone.
  root->register_module("again", root->children_map().find("block")->get()->shared_from_this());
  EXPECT_EQ(names_of(root->named_parameters()),
            (std::vector<std::string>{"weight", "block.proj", "block.bias", "head.weight"}));
  EXPECT_EQ(names_of(root->named_buffers()), (std::vector<std::string>{"block.running"}));
  std::vector<std::string> paths;
  for (const auto& [path, module] : root->named_modules()) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"", "block", "head"}));
  EXPECT_THROW(root->child("nothing"), RuntimeError);
}

TEST(Module, StrictLoadRefusesListingMissingAndUnexpectedKeysAndChangesNothing) {
  auto root = small_tree();
  // One known name, one stray and four absent, so both lists in the message are filled. The absent
  // buffer comes after the absent parameters although "head" follows "block" in the tree.
  const StateDict state = {{"weight", at::zeros({2, 2})}, {"extra.one", at::zeros({1})}};
  try {
    root->load_state_dict(state);
    FAIL() << "a strict load with missing keys passed";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Error(s) in loading state_dict for Root: Missing key(s): ['block.proj', "
                 "'block.bias', 'head.weight', 'block.running']. Unexpected key(s): "
                 "['extra.one'].");
  }
  // Still the four ones; had "weight" been loaded before the refusal, the sum would be 0.
  EXPECT_EQ(root->parameters_map().find("weight")->sum().item<float>(), 4.0f);
}

TEST(Module, LoadCopiesOrAssignsAndReportsWhatDidNotMatch) {
  auto root = small_tree();
  // Shares its TensorImpl with the module's entry, so a copying load shows through it.
  const Tensor held = *root->parameters_map().find("weight");
  const Tensor given = at::full({2, 2}, 7.0);
  const StateDict state = {{"weight", given}, {"block.running", at::full({3}, 5.0)},
                           {"stray", at::zeros({1})}};
  const LoadResult copied = root->load_state_dict(state, /*strict=*/false);
  EXPECT_EQ(copied.missing_keys, (std::vector<std::string>{"block.proj", "block.bias", "head.weight"}));
  EXPECT_EQ(copied.unexpected_keys, (std::vector<std::string>{"stray"}));
  EXPECT_EQ(root->parameters_map().find("weight")->unsafeGetTensorImpl(), held.unsafeGetTensorImpl());
  // Four elements of 7 read through the old handle, so the values were written into the existing
  // tensor.
  EXPECT_EQ(held.sum().item<float>(), 28.0f);
  EXPECT_EQ(root->child("block").buffers_map().find("running")->sum().item<float>(), 15.0f);

  // The same state again, now adopted. Equal data pointers below mean nothing was copied, and the
  // gradient flag must have come from the model's parameter, as given was made without one.
  root->load_state_dict(state, false, /*assign=*/true);
  const Tensor adopted = *root->parameters_map().find("weight");
  EXPECT_EQ(adopted.storage().data_ptr().get(), given.storage().data_ptr().get());
  EXPECT_TRUE(adopted.requires_grad());

  // Turning strict off forgives names, not shapes: [3] does not fit [2, 2].
  EXPECT_THROW(root->load_state_dict({{"weight", at::zeros({3})}}, false), RuntimeError);
}

TEST(Module, SlotsAreReplaceableAndPutBack) {
  const Slots saved = slots();
  std::vector<std::string> registered;
  // The lambda holds registered by reference, so it must be out of the slot before this test
  // returns.
  slots().register_parameter = [&](Module& module, const std::string& name, Tensor tensor,
                                   bool grad) {
    registered.push_back(module.type_name() + "." + name);
    // A meta tensor has shape and dtype but no storage, so the tree is built without memory for
    // its parameters.
    default_register_parameter(module, name, at::empty(tensor.sizes(), tensor.options().device(at::kMeta)), grad);
  };
  // The caller's assign flag is dropped and adoption forced, as a meta parameter has no storage to
  // copy into.
  slots().load_state_dict = [](Module& module, const StateDict& state, bool strict, bool) {
    return default_load_state_dict(module, state, strict, /*assign=*/true);
  };
  auto root = small_tree();
  // Block's buffer running is absent, since register_buffer does not pass through the slot.
  EXPECT_EQ(registered, (std::vector<std::string>{"Root.weight", "Block.proj", "Block.bias", "Head.weight"}));
  EXPECT_TRUE(root->parameters_map().find("weight")->is_meta());
  const Tensor given = at::ones({2, 2});
  // Called without assign, yet the parameter stops being meta, which only the replaced load slot
  // can bring about.
  root->load_state_dict({{"weight", given}}, false);
  EXPECT_FALSE(root->parameters_map().find("weight")->is_meta());
  slots() = saved;
  Module plain("Plain");
  plain.register_parameter("w", at::ones({1}));
  EXPECT_FALSE(plain.parameters_map().find("w")->is_meta());
  // Still four after Plain's registration, so the recording lambda is no longer reached.
  EXPECT_EQ(registered.size(), 4u);
}

TEST(Module, ConversionKeepsParameterIdentityAndReplacesBuffers) {
  auto root = small_tree();
  const Tensor weight = *root->parameters_map().find("weight");
  const Tensor running = *root->child("block").buffers_map().find("running");
  // A change of dtype makes a new tensor, so this runs the branch of apply_conversion that swaps
  // the data.
  root->apply_conversion([](const Tensor& t) { return t.to(at::kDouble); });
  EXPECT_EQ(root->parameters_map().find("weight")->unsafeGetTensorImpl(), weight.unsafeGetTensorImpl());
  EXPECT_EQ(weight.scalar_type(), at::kDouble);
  EXPECT_TRUE(weight.requires_grad());
  const Tensor now = *root->child("block").buffers_map().find("running");
  // The handle running keeps the old buffer alive, so its address cannot be reused and the
  // comparison is sound.
  EXPECT_NE(now.unsafeGetTensorImpl(), running.unsafeGetTensorImpl());
  EXPECT_EQ(now.scalar_type(), at::kDouble);
}

TEST(Module, ToMovesThroughTheCardLayerUnlessTheClassHasItsOwnMove) {
  auto root = small_tree();
  const Tensor weight = *root->parameters_map().find("weight");
  // A move that does nothing pins Head's tensors where they are. The entry goes right after the
  // first move, so the later move to "cpu" takes the default path for each module.
  class_to_slots()["Head"] = [](Module&, std::string_view) {};
  root->to("cuda");
  class_to_slots().erase("Head");
  EXPECT_TRUE(tensors::is_card(weight));
  EXPECT_EQ(root->parameters_map().find("weight")->unsafeGetTensorImpl(), weight.unsafeGetTensorImpl());
  EXPECT_TRUE(tensors::is_card(*root->child("block").buffers_map().find("running")));
  EXPECT_FALSE(tensors::is_card(*root->child("head").parameters_map().find("weight")));
  root->to("cpu");
  EXPECT_FALSE(tensors::is_card(weight));
  // The values survive the round trip: four ones, read through the handle taken before either
  // move.
  EXPECT_FLOAT_EQ(weight.sum().item<float>(), 4.0f);
}

TEST(Module, EvalReachesEveryModuleAndTheMemoIsOptional) {
  auto root = small_tree();
  EXPECT_TRUE(root->child("head").is_training());
  root->eval();
  EXPECT_FALSE(root->child("head").is_training());
  EXPECT_FALSE(root->cache().has_value());
  root->cache().emplace();
  (*root->cache())["grid"] = at::zeros({1});
  EXPECT_EQ(root->cache()->size(), 1u);
}

TEST(Init, TableHoldsTheNamedInitialisersAndRefusesAnAbsentOne) {
  for (const char* name : {"trunc_normal_", "normal_", "uniform_", "kaiming_uniform_",
                           "kaiming_normal_", "xavier_uniform_", "xavier_normal_", "orthogonal_",
                           "zeros_", "ones_"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(init::table().contains(name));
    // The fill of 99 lies far outside what the default arguments yield, so an initialiser that
    // left its tensor untouched would fail the check.
    const Tensor filled = init::apply(name, at::full({6, 4}, 99.0));
    EXPECT_LT(filled.abs().max().item<float>(), 99.0f);
    // A shape-only build calls the initialisers too, so each must accept a tensor without storage
    // and leave it meta.
    const Tensor meta = at::empty({6, 4}, at::TensorOptions().device(at::kMeta));
    EXPECT_TRUE(init::apply(name, meta).is_meta());
  }
  const init::Initialiser saved = init::table()["normal_"];
  // The key stays while its function is emptied, which is a different case from the absent name
  // tried at the end.
  init::table()["normal_"] = nullptr;
  try {
    init::apply("normal_", at::zeros({1}));
    FAIL() << "an empty slot ran";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "the weight initialiser 'normal_' is not available");
  }
  init::table()["normal_"] = saved;
  EXPECT_THROW(init::apply("no_such_", at::zeros({1})), RuntimeError);
}

TEST(Init, TruncatedNormalStaysWithinItsBounds) {
  at::manual_seed(3);
  const Tensor t = init::trunc_normal_(at::empty({20000}), {.mean = 0.0, .std = 1.0, .a = -0.5, .b = 0.5});
  EXPECT_GE(t.min().item<float>(), -0.5f);
  EXPECT_LE(t.max().item<float>(), 0.5f);
  // A normal of deviation 1 cut to [-0.5, 0.5] is nearly flat, with a deviation of about 0.28. The
  // bound catches a fill that keeps within the limits by bunching around one value.
  EXPECT_GT(t.std().item<float>(), 0.2f);
  // With 4 rows and 6 columns only the rows can be orthonormal, so the product taken is q times
  // its transpose, compared with the 4 by 4 identity.
  const Tensor q = init::orthogonal_(at::empty({4, 6}), {});
  EXPECT_TRUE(at::allclose(at::matmul(q, q.t()), at::eye(4), 1e-4, 1e-5));
}

}  // namespace
}  // namespace twk::models::nn
