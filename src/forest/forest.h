// libnetfeat_forest.so: the isolation forest's walk for the Python package
// (netfeat.forest loads it with ctypes; no other host uses it).
#ifndef NETFEAT_FOREST_FOREST_H
#define NETFEAT_FOREST_FOREST_H

#include <cstddef>
#include <cstdint>

#define NETFEAT_FOREST_API __attribute__((visibility("default")))

extern "C" {

// One node of a packed tree: at a split, the threshold, the column and the
// two children (the left one is the next node); at a leaf, itself as both
// children (its column 0, never compared to any effect) and its value in
// the value array beside the nodes, at its own number. The threshold is the
// largest float not above the split's double threshold: a float row value
// is at most the one exactly when it is at most the other, so the walk
// compares floats as scikit-learn compares the widened value to the double.
struct netfeat_forest_node {
    float threshold;
    std::int32_t feature;
    std::int32_t child[2];
};

// Packs `trees` trees laid end to end (nodes[t] nodes each; children
// numbered within the tree, -1 at a leaf) into `out` (as many nodes), each
// tree in pre-order, the leaves' values into `values_out` (as many; 0 at a
// split), and writes each tree's depth (the most steps from its
// root to a leaf) to depths[t]. Returns 0, or -1 for arrays that are not
// trees (a child outside its tree, a node reached twice or never, a split
// on a column outside [0, n_features)), `out` then undefined.
NETFEAT_FOREST_API int netfeat_forest_pack(std::size_t trees, const std::int64_t* nodes,
                                           const std::int64_t* left, const std::int64_t* right,
                                           const std::int64_t* feature, const double* threshold,
                                           const double* value, std::int64_t n_features,
                                           netfeat_forest_node* out, double* values_out,
                                           std::int64_t* depths);

// depths[r] = the sum over the packed trees (tree t starts at offsets[t] and
// is tree_depths[t] deep) of the value of the leaf row r reaches; rows is
// n_rows x n_features, row-major.
NETFEAT_FOREST_API void netfeat_forest_depths(const netfeat_forest_node* nodes,
                                              const double* values, const std::int64_t* offsets,
                                              const std::int64_t* tree_depths, std::size_t trees,
                                              const float* rows, std::size_t n_rows,
                                              std::size_t n_features, double* depths);
}

#endif
