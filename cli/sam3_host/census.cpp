/*
 * Attributes the card's live tensor memory to owners and writes it out as log lines.
 * ObjectGraph::add fills nodes and tracked together, census_lines walks tracked and skips storages
 * it has already met, and owner_of climbs the referrer indexes from each remaining tensor to name
 * the type that holds it. Sizes are gathered by type name, so two objects of one type share a
 * line.
 */
#include "cli/sam3_host/census.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace twk::sam3_host {
namespace {

constexpr double MIB = 1048576.0;
constexpr int HOPS = 4;
constexpr std::size_t TOP_OWNERS = 8;

using Kind = CensusNode::Kind;

// Follows the first usable referrer at each hop and never goes back to try a second one. A tensor
// in a map in a tuple in a model takes three hops and gives the model's type name; four maps in a
// row use up the hops and read "unreferenced". The bound also ends a cycle of maps.
std::string owner_of(const ObjectGraph& graph, std::size_t tensor) {
  std::size_t current = tensor;
  for (int hop = 0; hop < HOPS; ++hop) {
    const CensusNode& node = graph.nodes[current];
    const auto first = std::find_if(node.referrers.begin(), node.referrers.end(), [&](std::size_t r) {
      const Kind kind = graph.nodes[r].kind;
      return kind != Kind::List && kind != Kind::Set;
    });
    if (first == node.referrers.end()) break;
    const CensusNode& referrer = graph.nodes[*first];
    if (referrer.kind != Kind::Map && referrer.kind != Kind::Tuple) return referrer.type_name;
    current = *first;
  }
  return "unreferenced";
}

}  // namespace

// Referrers are indexes, so they stay valid while nodes grows, but erasing or reordering nodes
// would break them.
std::size_t ObjectGraph::add(CensusNode node, std::optional<std::size_t> referrer) {
  if (referrer) node.referrers.push_back(*referrer);
  nodes.push_back(std::move(node));
  tracked.push_back(nodes.size() - 1);
  return nodes.size() - 1;
}

std::vector<std::string> census_lines(const ObjectGraph& graph, std::string_view label,
                                      const std::function<double()>& elapsed) {
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> owners;
  std::set<std::uintptr_t> seen;
  for (const std::size_t index : graph.tracked) {
    const CensusNode& node = graph.nodes[index];
    if (node.kind != Kind::Tensor || !node.on_card) continue;
    if (!seen.insert(node.storage).second) continue;
    const std::string owner = owner_of(graph, index);
    auto held = std::find_if(owners.begin(), owners.end(), [&](const auto& o) { return o.first == owner; });
    if (held == owners.end()) held = owners.insert(owners.end(), {owner, {}});
    held->second.push_back(node.bytes);
  }
  const auto sum = [](const std::vector<std::int64_t>& sizes) {
    std::int64_t total = 0;
    for (const std::int64_t size : sizes) total += size;
    return total;
  };
  std::int64_t total = 0;
  for (const auto& [owner, sizes] : owners) total += sum(sizes);
  // The total covers every owner, so with more than eight of them the lines below can add up to
  // less.
  std::vector<std::string> lines = {fmt::format("[VRAM CENSUS] {}: {:.2f}GB live in {} tensor(s), took {:.2f}s",
                                                label, static_cast<double>(total) / GIB, seen.size(),
                                                elapsed())};
  // Stable, so owners of equal size keep the order in which the walk met them.
  std::stable_sort(owners.begin(), owners.end(),
                   [&](const auto& a, const auto& b) { return sum(a.second) > sum(b.second); });
  for (std::size_t i = 0; i < owners.size() && i < TOP_OWNERS; ++i) {
    lines.push_back(fmt::format("[VRAM CENSUS]   {:<34} {:9.1f} MB  x{}", owners[i].first,
                                static_cast<double>(sum(owners[i].second)) / MIB, owners[i].second.size()));
  }
  return lines;
}

}  // namespace twk::sam3_host
