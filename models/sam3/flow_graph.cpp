#include "models/sam3/flow_graph.hpp"

#include <algorithm>
#include <limits>

namespace twk::models::sam3::classical {
namespace {

constexpr int TERMINAL = -2;
constexpr int ORPHAN = -3;
constexpr int UNREACHED = std::numeric_limits<int>::max();

}  // namespace

FlowGraph::FlowGraph(int nodes, int edges) : nodes_(static_cast<std::size_t>(nodes)) {
  arcs_.reserve(2 * static_cast<std::size_t>(edges));
}

void FlowGraph::add_terminal(int i, double source, double sink) {
  // Flow through both terminal arcs of a node is pushed at once: only the
  // difference is left to find.
  flow_ += std::min(source, sink);
  nodes_[i].terminal += source - sink;
}

void FlowGraph::add_edge(int i, int j, double forward, double backward) {
  const int at = static_cast<int>(arcs_.size());
  arcs_.push_back({j, nodes_[i].first, forward});
  arcs_.push_back({i, nodes_[j].first, backward});
  nodes_[i].first = at;
  nodes_[j].first = at + 1;
}

// Whether `arc` (leaving a node of `tree`) can carry flow the tree's way: away
// from the source in the source's tree, towards the sink in the sink's.
bool FlowGraph::carries(int arc, Tree tree) const {
  return (tree == SOURCE ? arcs_[arc].residual : arcs_[arc ^ 1].residual) > 0;
}

void FlowGraph::activate(int i) {
  if (nodes_[i].queued) return;
  nodes_[i].queued = true;
  active_.push_back(i);
}

// Grows node i's tree by its free neighbours; answers an arc from the source's
// tree to the sink's where the trees meet, else -1.
int FlowGraph::grow(int i) {
  Node& node = nodes_[i];
  for (int a = node.first; a != -1; a = arcs_[a].next) {
    if (!carries(a, node.tree)) continue;
    const int j = arcs_[a].head;
    Node& next = nodes_[j];
    if (next.tree == FREE) {
      next.tree = node.tree;
      next.parent = a ^ 1;
      next.stamp = node.stamp;
      next.dist = node.dist + 1;
      activate(j);
    } else if (next.tree != node.tree) {
      return node.tree == SOURCE ? a : a ^ 1;
    } else if (next.stamp <= node.stamp && next.dist > node.dist) {
      // A shorter way to the terminal keeps the trees shallow.
      next.parent = a ^ 1;
      next.stamp = node.stamp;
      next.dist = node.dist + 1;
    }
  }
  return -1;
}

void FlowGraph::orphan(int i) {
  nodes_[i].parent = ORPHAN;
  orphans_.push_back(i);
}

// Pushes the bottleneck along source -> ... -> tail(bridge) -> head(bridge) -> ... -> sink.
void FlowGraph::augment(int bridge) {
  const int to = arcs_[bridge].head;
  const int from = arcs_[bridge ^ 1].head;
  double least = arcs_[bridge].residual;
  int i = from;
  for (; nodes_[i].parent != TERMINAL; i = arcs_[nodes_[i].parent].head) {
    least = std::min(least, arcs_[nodes_[i].parent ^ 1].residual);
  }
  least = std::min(least, nodes_[i].terminal);
  for (i = to; nodes_[i].parent != TERMINAL; i = arcs_[nodes_[i].parent].head) {
    least = std::min(least, arcs_[nodes_[i].parent].residual);
  }
  least = std::min(least, -nodes_[i].terminal);

  arcs_[bridge].residual -= least;
  arcs_[bridge ^ 1].residual += least;
  for (i = from;;) {
    const int a = nodes_[i].parent;
    if (a == TERMINAL) {
      nodes_[i].terminal -= least;
      if (nodes_[i].terminal == 0) orphan(i);
      break;
    }
    const int up = arcs_[a].head;
    arcs_[a ^ 1].residual -= least;
    arcs_[a].residual += least;
    if (arcs_[a ^ 1].residual == 0) orphan(i);
    i = up;
  }
  for (i = to;;) {
    const int a = nodes_[i].parent;
    if (a == TERMINAL) {
      nodes_[i].terminal += least;
      if (nodes_[i].terminal == 0) orphan(i);
      break;
    }
    const int up = arcs_[a].head;
    arcs_[a].residual -= least;
    arcs_[a ^ 1].residual += least;
    if (arcs_[a].residual == 0) orphan(i);
    i = up;
  }
  flow_ += least;
}

// The arcs from node i up to its tree's terminal, or UNREACHED when the way
// runs into an orphan; the nodes on a good way are stamped with the time.
int FlowGraph::origin_distance(int i) {
  int d = 0;
  int at = i;
  for (;;) {
    if (nodes_[at].stamp == time_) {
      d += nodes_[at].dist;
      break;
    }
    const int a = nodes_[at].parent;
    ++d;
    if (a == TERMINAL) {
      nodes_[at].stamp = time_;
      nodes_[at].dist = 1;
      break;
    }
    if (a == ORPHAN) return UNREACHED;
    at = arcs_[a].head;
  }
  for (int dist = d; nodes_[i].stamp != time_; i = arcs_[nodes_[i].parent].head) {
    nodes_[i].stamp = time_;
    nodes_[i].dist = dist--;
  }
  return d;
}

// An orphan takes the neighbour of its own tree nearest the terminal as its
// parent; without one it leaves the tree, and its children become orphans.
void FlowGraph::adopt(int i) {
  Node& node = nodes_[i];
  int best = -1;
  int nearest = UNREACHED;
  for (int a = node.first; a != -1; a = arcs_[a].next) {
    const int j = arcs_[a].head;
    if (nodes_[j].tree != node.tree || !carries(a ^ 1, node.tree)) continue;
    const int d = origin_distance(j);
    if (d < nearest) {
      nearest = d;
      best = a;
    }
  }
  if (best != -1) {
    node.parent = best;
    node.stamp = time_;
    node.dist = nearest + 1;
    return;
  }
  for (int a = node.first; a != -1; a = arcs_[a].next) {
    const int j = arcs_[a].head;
    Node& next = nodes_[j];
    if (next.tree != node.tree) continue;
    if (carries(a ^ 1, node.tree)) activate(j);
    if (next.parent >= 0 && arcs_[next.parent].head == i) orphan(j);
  }
  node.tree = FREE;
}

double FlowGraph::max_flow() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    Node& node = nodes_[i];
    if (node.terminal == 0) continue;
    node.tree = node.terminal > 0 ? SOURCE : SINK;
    node.parent = TERMINAL;
    node.dist = 1;
    activate(static_cast<int>(i));
  }
  int current = -1;
  for (;;) {
    int i = current;
    if (i == -1 || nodes_[i].tree == FREE) {
      i = -1;
      while (next_active_ < active_.size()) {
        const int candidate = active_[next_active_++];
        nodes_[candidate].queued = false;
        if (nodes_[candidate].tree != FREE) {
          i = candidate;
          break;
        }
      }
      if (next_active_ * 2 > active_.size()) {
        active_.erase(active_.begin(), active_.begin() + static_cast<std::ptrdiff_t>(next_active_));
        next_active_ = 0;
      }
      if (i == -1) break;
    }
    current = -1;
    const int bridge = grow(i);
    ++time_;
    if (bridge == -1) continue;
    // The node may meet the other tree again: it is grown once more before the queue.
    current = i;
    augment(bridge);
    while (!orphans_.empty()) {
      const int o = orphans_.back();
      orphans_.pop_back();
      adopt(o);
    }
  }
  return flow_;
}

bool FlowGraph::on_source_side(int i) const { return nodes_[i].tree == SOURCE; }

}  // namespace twk::models::sam3::classical
