// The tree-keeping cut against a plain breadth-first augmenting-path flow on
// random graphs: the same flow value, and a cut whose cost is that value.

#include <gtest/gtest.h>

#include <queue>
#include <random>

#include "models/sam3/flow_graph.hpp"

namespace twk::models::sam3::classical {
namespace {

// Node 0 is the source, node 1 the sink, the others the graph's nodes shifted by two.
using Capacities = std::vector<std::vector<double>>;

// Takes the matrix by value because it uses it up as the residual graph. Each round searches
// breadth first from node 0, pushes the smallest residual along the path found, and stops when
// node 1 can't be reached.
double plain_max_flow(Capacities residual) {
  const std::size_t n = residual.size();
  double total = 0;
  for (;;) {
    std::vector<int> parent(n, -1);
    // The source is its own parent, which marks it as visited; the walks back from the sink end at
    // index 0.
    parent[0] = 0;
    std::queue<std::size_t> queue;
    queue.push(0);
    while (!queue.empty() && parent[1] == -1) {
      const std::size_t at = queue.front();
      queue.pop();
      for (std::size_t next = 0; next < n; ++next) {
        // The small threshold keeps rounding remainders from counting as usable arcs.
        if (parent[next] == -1 && residual[at][next] > 1e-12) parent[next] = static_cast<int>(at), queue.push(next);
      }
    }
    if (parent[1] == -1) return total;
    double least = 1e300;
    for (std::size_t v = 1; v != 0; v = parent[v]) least = std::min(least, residual[parent[v]][v]);
    // Raising the reverse entry lets a later path undo this flow. For source to node 5 and node to
    // sink 3, the push is 3: the forward entries become 2 and 0, the reverse ones 3 each.
    for (std::size_t v = 1; v != 0; v = parent[v]) residual[parent[v]][v] -= least, residual[v][parent[v]] += least;
    total += least;
  }
}

TEST(FlowGraph, FindsThePlainFlowAndACutOfThatCostOnRandomGraphs) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    // Sizes run from 2 to 31 nodes and then start over at trial 30.
    const int nodes = 2 + trial % 30;
    std::uniform_real_distribution<double> capacity(0, 10);
    std::bernoulli_distribution present(0.3);
    Capacities full(nodes + 2, std::vector<double>(nodes + 2, 0));
    FlowGraph graph(nodes, nodes * nodes);
    std::vector<std::tuple<int, int, double, double>> edges;
    for (int i = 0; i < nodes; ++i) {
      // Whole numbers on some trials, so that ties and exact saturation occur.
      const auto draw = [&] { return trial % 2 == 0 ? std::floor(capacity(random)) : capacity(random); };
      // A missing arc is a capacity of 0, so some nodes have no link to either terminal.
      const double source = present(random) ? draw() : 0, sink = present(random) ? draw() : 0;
      graph.add_terminal(i, source, sink);
      full[0][i + 2] += source;
      full[i + 2][1] += sink;
      for (int j = i + 1; j < nodes; ++j) {
        if (!present(random)) continue;
        const double forward = draw(), backward = draw();
        graph.add_edge(i, j, forward, backward);
        edges.emplace_back(i, j, forward, backward);
        // The matrix mirrors every call made on the graph, so both solvers see the same
        // capacities.
        full[i + 2][j + 2] += forward;
        full[j + 2][i + 2] += backward;
      }
    }
    const double expected = plain_max_flow(full);
    const double flow = graph.max_flow();
    EXPECT_NEAR(flow, expected, 1e-6);
    double cut = 0;
    for (int i = 0; i < nodes; ++i) {
      // A node on the source's side pays for its sink arc, any other for its source arc: with
      // source 7 and sink 4 it adds 4 or 7.
      cut += graph.on_source_side(i) ? full[i + 2][1] : full[0][i + 2];
    }
    for (const auto& [i, j, forward, backward] : edges) {
      // Only the direction leading from the source's side to the sink's is cut; the opposite
      // capacity costs nothing.
      if (graph.on_source_side(i) && !graph.on_source_side(j)) cut += forward;
      if (graph.on_source_side(j) && !graph.on_source_side(i)) cut += backward;
    }
    // No cut can cost less than the greatest flow, so equality shows that the partition is a
    // minimum cut.
    EXPECT_NEAR(cut, expected, 1e-6);
  }
}

}  // namespace
}  // namespace twk::models::sam3::classical
