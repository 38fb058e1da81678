// The isolation forest's walk, for the Python package's scorer (netfeat.forest).
//
// A forest arrives as the arrays netfeat.forest.Forest holds (per node: the
// children, the split's column and threshold, and the leaf's value, its
// depth plus the expected depth below it). netfeat_forest_pack lays each
// tree out in pre-order, 16 bytes a node, so that a split's left child is
// the next node and one walk touches few cache lines; netfeat_forest_depths
// then sums, for each row, the value of its leaf in every tree. The walk
// compares as scikit-learn's Tree.apply does: the row's value as a float32,
// widened to a double, against the double threshold, going left when it is
// less or equal (a NaN goes right).
//
// Written by hand because no library walks a forest stored this way: numba
// would compile the same loop in every process, scikit-learn's apply is one
// call per tree (a Python round trip and a copy of the rows each time).
#include "forest/forest.h"

#include <algorithm>
#include <vector>

namespace {

// Rows are walked in blocks, one tree at a time over the block, so that a
// tree's upper levels stay in the cache while the block goes down it.
constexpr std::size_t kBlock = 256;

bool pack_tree(std::int64_t size, const std::int64_t* left, const std::int64_t* right,
               const std::int64_t* feature, const double* threshold, const double* value,
               std::int64_t n_features, netfeat_forest_node* out) {
    std::vector<char> seen(static_cast<std::size_t>(size), 0);
    // (node, the packed split whose right child it is, or -1)
    std::vector<std::pair<std::int64_t, std::int64_t>> stack{{0, -1}};
    std::int64_t next = 0;
    while (!stack.empty()) {
        auto [node, parent] = stack.back();
        stack.pop_back();
        if (node < 0 || node >= size || seen[static_cast<std::size_t>(node)])
            return false;
        seen[static_cast<std::size_t>(node)] = 1;
        const std::int64_t at = next++;
        if (parent >= 0)
            out[parent].right = static_cast<std::int32_t>(at);
        netfeat_forest_node& n = out[at];
        if (left[node] < 0 && right[node] < 0) {
            n.value = value[node];
            n.feature = -1;
            n.right = 0;
            continue;
        }
        if (feature[node] < 0 || feature[node] >= n_features)
            return false;
        n.value = threshold[node];
        n.feature = static_cast<std::int32_t>(feature[node]);
        stack.push_back({right[node], at});
        stack.push_back({left[node], -1});  // walked next: the left child follows its split
    }
    return next == size;
}

}  // namespace

extern "C" {

int netfeat_forest_pack(std::size_t trees, const std::int64_t* nodes, const std::int64_t* left,
                        const std::int64_t* right, const std::int64_t* feature,
                        const double* threshold, const double* value, std::int64_t n_features,
                        netfeat_forest_node* out) {
    std::int64_t offset = 0;
    for (std::size_t t = 0; t < trees; ++t) {
        const std::int64_t size = nodes[t];
        if (size < 1 || size > INT32_MAX)
            return -1;
        if (!pack_tree(size, left + offset, right + offset, feature + offset, threshold + offset,
                       value + offset, n_features, out + offset)) {
            return -1;
        }
        offset += size;
    }
    return 0;
}

void netfeat_forest_depths(const netfeat_forest_node* nodes, const std::int64_t* offsets,
                           std::size_t trees, const float* rows, std::size_t n_rows,
                           std::size_t n_features, double* depths) {
    std::fill(depths, depths + n_rows, 0.0);
    for (std::size_t lo = 0; lo < n_rows; lo += kBlock) {
        const std::size_t hi = std::min(n_rows, lo + kBlock);
        for (std::size_t t = 0; t < trees; ++t) {
            const netfeat_forest_node* tree = nodes + offsets[t];
            for (std::size_t r = lo; r < hi; ++r) {
                const float* row = rows + r * n_features;
                std::int32_t i = 0;
                while (tree[i].feature >= 0) {
                    const netfeat_forest_node& n = tree[i];
                    i = static_cast<double>(row[n.feature]) <= n.value ? i + 1 : n.right;
                }
                depths[r] += tree[i].value;
            }
        }
    }
}

}  // extern "C"
