// The isolation forest's walk, for the Python package's scorer (netfeat.forest).
//
// A forest arrives as the arrays netfeat.forest.Forest holds (per node: the
// children, the split's column and threshold, and the leaf's value, its
// depth plus the expected depth below it). netfeat_forest_pack lays each
// tree out in pre-order, 16 bytes a node, the leaf values beside them;
// netfeat_forest_depths then sums, for each row, the value of its leaf in
// every tree. The walk goes where scikit-learn's Tree.apply does (the row's
// value as a float32, widened to a double, against the double threshold,
// left when it is less or equal, a NaN right), comparing floats: each
// threshold is packed as the largest float not above it.
//
// Written by hand because no library walks a forest stored this way: numba
// would compile the same loop in every process, scikit-learn's apply is one
// call per tree (a Python round trip and a copy of the rows each time).
#include "forest/forest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace {

// Rows go down a tree in groups of kGroup, level by level: the walks of a
// group are independent, so the processor overlaps their loads instead of
// waiting on each node in turn, and every step is the same branch-free
// choice of a child (a leaf is its own child on both sides, so a row that
// reached its leaf stays there for the tree's remaining levels).
constexpr std::size_t kGroup = 16;
// A block of rows goes down one tree after the other, so that the tree's
// nodes are in the cache for all of its rows, and the rows for all trees.
constexpr std::size_t kBlock = 4096;

// Adds the value of the leaf each of G rows reaches in `tree` to `depths`.
// The group stops at the level where all its rows are at their leaves.
template <std::size_t G>
inline void walk(const netfeat_forest_node* tree, const double* values, std::int64_t levels,
                 const float* rows, std::size_t n_features, double* depths) {
    std::int32_t at[G] = {};
    for (std::int64_t level = 0; level < levels; ++level) {
        bool moved = false;
        for (std::size_t r = 0; r < G; ++r) {
            const netfeat_forest_node& n = tree[at[r]];
            // Right unless the value is <= the threshold (a NaN goes right).
            const float x = rows[r * n_features + static_cast<std::size_t>(n.feature)];
            const std::int32_t next = n.child[!(x <= n.threshold)];
            moved |= next != at[r];
            at[r] = next;
        }
        if (!moved)
            break;
    }
    for (std::size_t r = 0; r < G; ++r)
        depths[r] += values[at[r]];
}

// The largest float not above `threshold`: for a float x, x <= it exactly
// when x, widened, is <= threshold.
float float_threshold(double threshold) {
    float f = static_cast<float>(threshold);
    if (static_cast<double>(f) > threshold)
        f = std::nextafter(f, -INFINITY);
    return f;
}

// Packs one tree in pre-order from `out[0]`; returns its depth (the most
// steps from the root to a leaf), or -1 if the arrays are not a tree.
std::int64_t pack_tree(std::int64_t size, const std::int64_t* left, const std::int64_t* right,
                       const std::int64_t* feature, const double* threshold, const double* value,
                       std::int64_t n_features, netfeat_forest_node* out, double* values_out) {
    std::vector<char> seen(static_cast<std::size_t>(size), 0);
    struct Visit {
        std::int64_t node;    // in the given numbering
        std::int64_t parent;  // the packed split whose child it is, or -1
        int side;             // 0 left, 1 right
        std::int64_t depth;
    };
    std::vector<Visit> stack{{0, -1, 0, 0}};
    std::int64_t next = 0;
    std::int64_t deepest = 0;
    while (!stack.empty()) {
        const Visit v = stack.back();
        stack.pop_back();
        if (v.node < 0 || v.node >= size || seen[static_cast<std::size_t>(v.node)])
            return -1;
        seen[static_cast<std::size_t>(v.node)] = 1;
        const auto at = static_cast<std::int32_t>(next++);
        if (v.parent >= 0)
            out[v.parent].child[v.side] = at;
        netfeat_forest_node& n = out[at];
        if (left[v.node] < 0 && right[v.node] < 0) {
            n.threshold = 0.0f;
            values_out[at] = value[v.node];
            n.feature = 0;
            n.child[0] = n.child[1] = at;
            deepest = std::max(deepest, v.depth);
            continue;
        }
        if (feature[v.node] < 0 || feature[v.node] >= n_features)
            return -1;
        n.threshold = float_threshold(threshold[v.node]);
        values_out[at] = 0.0;
        n.feature = static_cast<std::int32_t>(feature[v.node]);
        stack.push_back({right[v.node], at, 1, v.depth + 1});
        stack.push_back({left[v.node], at, 0, v.depth + 1});
    }
    return next == size ? deepest : -1;
}

struct Forest {
    const netfeat_forest_node* nodes;
    const double* values;
    const std::int64_t* offsets;
    const std::int64_t* depths;
    std::size_t trees;
};

// depths[r] = the sum of the leaf values row r reaches over the trees.
void walk_rows(const Forest& forest, const float* rows, std::size_t n_rows, std::size_t n_features,
               double* depths) {
    std::fill(depths, depths + n_rows, 0.0);
    for (std::size_t block = 0; block < n_rows; block += kBlock) {
        const std::size_t end = std::min(n_rows, block + kBlock);
        for (std::size_t t = 0; t < forest.trees; ++t) {
            const netfeat_forest_node* tree = forest.nodes + forest.offsets[t];
            const double* values = forest.values + forest.offsets[t];
            const std::int64_t levels = forest.depths[t];
            std::size_t r = block;
            for (; r + kGroup <= end; r += kGroup) {
                walk<kGroup>(tree, values, levels, rows + r * n_features, n_features, depths + r);
            }
            for (; r < end; ++r)
                walk<1>(tree, values, levels, rows + r * n_features, n_features, depths + r);
        }
    }
}

}  // namespace

extern "C" {

int netfeat_forest_pack(std::size_t trees, const std::int64_t* nodes, const std::int64_t* left,
                        const std::int64_t* right, const std::int64_t* feature,
                        const double* threshold, const double* value, std::int64_t n_features,
                        netfeat_forest_node* out, double* values_out, std::int64_t* depths) {
    std::int64_t offset = 0;
    for (std::size_t t = 0; t < trees; ++t) {
        const std::int64_t size = nodes[t];
        if (size < 1 || size > INT32_MAX)
            return -1;
        depths[t] =
            pack_tree(size, left + offset, right + offset, feature + offset, threshold + offset,
                      value + offset, n_features, out + offset, values_out + offset);
        if (depths[t] < 0)
            return -1;
        offset += size;
    }
    return 0;
}

void netfeat_forest_depths(const netfeat_forest_node* nodes, const double* values,
                           const std::int64_t* offsets, const std::int64_t* tree_depths,
                           std::size_t trees, const float* rows, std::size_t n_rows,
                           std::size_t n_features, double* depths) {
    const Forest forest{nodes, values, offsets, tree_depths, trees};
    // Events with the same row (the same bytes) reach the same leaves: each
    // distinct row walks the trees once. Many protocols' rows are a few
    // lengths with few values, so most repeat; numbering the distinct rows
    // costs a hash per row, little beside a walk.
    const std::size_t width = n_features * sizeof(float);
    std::size_t slots = 16;
    while (slots < 2 * n_rows)
        slots <<= 1;
    constexpr std::size_t kEmpty = SIZE_MAX;
    std::vector<std::size_t> table(slots, kEmpty);  // a distinct row's number, by hash
    std::vector<std::size_t> first;                 // each distinct row's first event
    std::vector<std::size_t> which(n_rows);         // each event's distinct row
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::string_view key(reinterpret_cast<const char*>(rows + r * n_features), width);
        std::size_t slot = std::hash<std::string_view>{}(key) & (slots - 1);
        for (;; slot = (slot + 1) & (slots - 1)) {
            const std::size_t d = table[slot];
            if (d == kEmpty) {
                table[slot] = which[r] = first.size();
                first.push_back(r);
                break;
            }
            if (std::memcmp(rows + first[d] * n_features, key.data(), width) == 0) {
                which[r] = d;
                break;
            }
        }
    }
    if (first.size() == n_rows) {
        walk_rows(forest, rows, n_rows, n_features, depths);
        return;
    }
    std::vector<float> distinct(first.size() * n_features);
    for (std::size_t d = 0; d < first.size(); ++d) {
        std::memcpy(distinct.data() + d * n_features, rows + first[d] * n_features, width);
    }
    std::vector<double> sums(first.size());
    walk_rows(forest, distinct.data(), first.size(), n_features, sums.data());
    for (std::size_t r = 0; r < n_rows; ++r)
        depths[r] = sums[which[r]];
}

}  // extern "C"
