#pragma once
// A minimum s-t cut by augmenting paths on two search trees that are kept
// between augmentations (Boykov and Kolmogorov's method), for the image
// head's pin cut: on picture grids it finds the cut far faster than fresh
// breadth-first searches, since most paths share their trees.

#include <vector>

namespace twk::models::sam3::classical {

class FlowGraph {
 public:
  // Room for `edges` edges is made at once.
  FlowGraph(int nodes, int edges);

  // Capacities from the source to node `i` and from it to the sink; they add up.
  void add_terminal(int i, double source, double sink);
  // An edge between `i` and `j`: `forward` from i to j, `backward` from j to i.
  void add_edge(int i, int j, double forward, double backward);
  // Pushes the greatest flow and answers its value (the cut's cost).
  double max_flow();
  // After max_flow: whether node `i` falls on the source's side of the cut.
  bool on_source_side(int i) const;

 private:
  enum Tree : unsigned char { FREE, SOURCE, SINK };
  struct Node {
    int first = -1;   // the node's first arc
    int parent = -1;  // the arc to its parent in its tree, or TERMINAL / ORPHAN
    int stamp = 0;    // when `dist` was last known good
    int dist = 0;     // arcs to the tree's terminal
    double terminal = 0;  // residual to the sink when negative, from the source when positive
    Tree tree = FREE;
    bool queued = false;
  };
  struct Arc {
    int head;
    int next;
    double residual;
  };

  bool carries(int arc, Tree tree) const;
  void activate(int i);
  int grow(int i);
  void augment(int bridge);
  void orphan(int i);
  int origin_distance(int i);
  void adopt(int i);

  std::vector<Node> nodes_;
  std::vector<Arc> arcs_;
  std::vector<int> active_;
  std::size_t next_active_ = 0;
  std::vector<int> orphans_;
  int time_ = 0;
  double flow_ = 0;
};

}  // namespace twk::models::sam3::classical
