#pragma once
// The card-memory census: which owner holds the card's live tensors. It runs
// on an object graph (the objects that may hold tensors, each with those that
// refer to it in a stable order), so its attribution rules are the same for
// the host's own graph and for a test's fixture graph.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twk::sam3_host {

struct CensusNode {
  enum class Kind { Tensor, Map, Tuple, List, Set, Other };
  Kind kind = Kind::Other;
  std::string type_name;
  // Tensors only: on the card, its storage's data address, and its own extent in bytes.
  bool on_card = false;
  std::uintptr_t storage = 0;
  std::int64_t bytes = 0;
  std::vector<std::size_t> referrers;  // indexes into ObjectGraph::nodes
};

struct ObjectGraph {
  std::vector<CensusNode> nodes;
  // The walk's order: every node that is looked at (all of them, as a rule).
  std::vector<std::size_t> tracked;
  // Appends a node (referred to by `referrer` unless none) and returns its index.
  std::size_t add(CensusNode node, std::optional<std::size_t> referrer = std::nullopt);
};

// The summary line and up to eight owner lines, each without the host's tag:
// every card storage counted once (as the first tensor met on it), its owner
// the type of the first referrer that is no map or tuple within four hops
// (lists and sets left out), else "unreferenced". `elapsed` gives the seconds
// taken, read while the summary is written.
std::vector<std::string> census_lines(const ObjectGraph& graph, std::string_view label,
                                      const std::function<double()>& elapsed);

}  // namespace twk::sam3_host
