"""An isolation forest as plain arrays, scored with one walk down each tree
per event.

scikit-learn's ``IsolationForest`` grows the trees (``fit_forest``); this
module keeps only what scoring needs, per node: the two children, the
feature and threshold of a split, and the number of fitting events that
reached it. An event's score is that of ``score_samples``: the mean over the
trees of the depth of its leaf plus the expected depth of the unbuilt
subtree below it, c(n) for a leaf n fitting events reached. That sum is
fixed per leaf, so it is computed once, for all trees at once, at load
(``values``).

Scoring is native (libnetfeat_forest.so, through ctypes): the trees are
packed once, each in pre-order at 16 bytes a node (the threshold as the
largest float not above it, which a float row value passes exactly when it
passes the double), the leaf values beside them, and one call walks every
distinct row of a batch down every tree, going where scikit-learn's
``Tree.apply`` goes. scikit-learn 1.2's ``score_samples``
builds a sparse decision path per tree and chunk to count the depth, and
even its ``apply`` alone is a call, a validation and a copy of the rows per
tree; numba would compile the loop in every process (each Dask worker) and
is a large dependency. The native walk is built with the libraries and
found as they are.

The arrays are the whole of a fitted forest: a model file holds them, and a
Forest rebuilt from them scores exactly as the forest they came from.
"""
import numpy as np

_LEAF = -1
# One node of a tree packed for the native walk (netfeat_forest_node): the
# threshold (as a float), column and children of a split; a leaf's value is
# in an array beside the nodes.
_NODE = np.dtype([("threshold", "<f4"), ("feature", "<i4"), ("child", "<i4", (2,))], align=True)  # 16 bytes, as in C


def average_path_length(n):
    """c(n): the expected depth of an unsuccessful search in a binary search
    tree of n keys, as scikit-learn computes it (0 for n <= 1, 1 for n = 2)."""
    n = np.asarray(n, dtype=np.float64)
    out = np.zeros(n.shape)
    two = n == 2
    big = n > 2
    out[two] = 1.0
    m = n[big]
    out[big] = 2.0 * (np.log(m - 1.0) + np.euler_gamma) - 2.0 * (m - 1.0) / m
    return out


def node_depths(left, right, roots=(0,)):
    """The depth of every node (a root 0) of trees laid end to end, from
    their children arrays (numbered in the whole array, -1 at a leaf) and
    the trees' roots: level by level from the roots, all trees at once. A
    node no walk reaches keeps depth 0."""
    depth = np.zeros(len(left), dtype=np.float64)
    level = np.asarray(roots, dtype=np.int64)
    d = 0.0
    while len(level):
        level = level[left[level] != _LEAF]
        level = np.concatenate([left[level], right[level]])
        d += 1.0
        depth[level] = d
    return depth


def _narrow(a):
    """An integer array as 32-bit integers where its values fit."""
    return a.astype(np.int32) if len(a) and -2**31 <= a.min() and a.max() < 2**31 else a


class ForestError(ValueError):
    """The arrays do not describe a forest that can be scored."""


class Forest:
    """The trees of an isolation forest, as arrays laid end to end.

    Args:
        nodes: the number of nodes of each tree.
        left, right: each node's children, numbered within its tree (-1 at a leaf).
        feature: the column a node splits on (-1 at a leaf), of ``n_features``.
        threshold: an event goes left where its value, as float32, is <= it.
        samples: the fitting events that reached each node.
        max_samples: the events each tree was grown on (the score's scale).
        n_features: the columns an event has.
    """

    ARRAYS = ("nodes", "left", "right", "feature", "threshold", "samples")
    _NARROW = ("left", "right", "feature", "samples")  # integers stored as 32 bits where they fit

    def __init__(self, nodes, left, right, feature, threshold, samples, max_samples, n_features):
        self.nodes = np.asarray(nodes, dtype=np.int64)
        self.left = np.asarray(left, dtype=np.int64)
        self.right = np.asarray(right, dtype=np.int64)
        self.feature = np.asarray(feature, dtype=np.int64)
        self.threshold = np.asarray(threshold, dtype=np.float64)
        self.samples = np.asarray(samples, dtype=np.int64)
        self.max_samples = int(max_samples)
        self.n_features = int(n_features)
        self.offsets = np.concatenate([[0], np.cumsum(self.nodes)]).astype(np.int64)
        base = self._check()
        # Each leaf's value: its depth plus the expected depth below it,
        # for all trees in one pass (children renumbered in the whole array).
        split = self.left != _LEAF
        left = np.where(split, self.left + base, _LEAF)
        right = np.where(split, self.right + base, _LEAF)
        self.values = node_depths(left, right, self.offsets[:-1])
        self.values[~split] += average_path_length(self.samples[~split])  # a split's value is never read
        self.scale = len(self.nodes) * float(average_path_length(self.max_samples))
        self._nodes = None
        self._packed()  # refuses arrays that are not trees (a node reached twice or never)

    def _check(self):
        """Refuses arrays that would score wrongly or walk forever: every
        split has two children after it in its tree, every leaf none, and a
        split's column exists (that each node is reached once is checked
        when the trees are packed). Returns the offset of each node's tree."""
        n = len(self.left)
        if self.nodes.ndim != 1 or len(self.nodes) == 0 or (self.nodes < 1).any():
            raise ForestError("a forest needs at least one tree of at least one node")
        if int(self.nodes.sum()) != n or any(len(a) != n for a in (self.right, self.feature, self.threshold,
                                                                  self.samples)):
            raise ForestError("the node arrays differ in length from the trees' node counts")
        if self.max_samples < 1 or self.n_features < 1:
            raise ForestError("a forest needs at least one fitting event and one column")
        base = np.repeat(self.offsets[:-1], self.nodes)
        leaf = self.left == _LEAF
        if not np.array_equal(leaf, self.right == _LEAF):
            raise ForestError("a node has one child")
        split = ~leaf
        index = (np.arange(n) - base)[split]
        size = np.repeat(self.nodes, self.nodes)[split]
        for child in (self.left[split], self.right[split]):
            if ((child <= index) | (child >= size)).any():
                raise ForestError("a node's child lies outside its tree or before it")
        feature = self.feature[split]
        if ((feature < 0) | (feature >= self.n_features)).any():
            raise ForestError("a split names a column the forest does not have")
        if (self.samples < 0).any() or not np.isfinite(self.threshold[split]).all():
            raise ForestError("a node has a negative count or a threshold that is not a number")
        return base

    @classmethod
    def from_sklearn(cls, forest):
        """The arrays of a fitted sklearn.ensemble.IsolationForest (columns
        numbered as in the rows it was fitted on)."""
        n_features = int(forest.n_features_in_)
        parts = {name: [] for name in cls.ARRAYS}
        for estimator, columns in zip(forest.estimators_, forest.estimators_features_):
            tree = estimator.tree_
            feature = np.asarray(tree.feature, dtype=np.int64)
            split = feature >= 0
            # A tree grown on a subset of the columns numbers them within it.
            if forest._max_features != n_features:
                feature = np.where(split, np.asarray(columns)[np.maximum(feature, 0)], _LEAF)
            else:
                feature = np.where(split, feature, _LEAF)
            parts["nodes"].append([tree.node_count])
            parts["left"].append(tree.children_left)
            parts["right"].append(tree.children_right)
            parts["feature"].append(feature)
            parts["threshold"].append(np.where(split, tree.threshold, 0.0))
            parts["samples"].append(tree.n_node_samples)
        arrays = {name: np.concatenate(parts[name]) for name in cls.ARRAYS}
        return cls(max_samples=forest.max_samples_, n_features=n_features, **arrays)

    def arrays(self):
        """The forest as named arrays and numbers (what a model file holds)."""
        out = {name: getattr(self, name) for name in self.ARRAYS}
        # Node numbers, columns and counts are written as 32-bit integers
        # where they fit (they are read back as 64-bit ones): a smaller file.
        for name in self._NARROW:
            out[name] = _narrow(out[name])
        return out, {"max_samples": self.max_samples, "n_features": self.n_features}

    def _packed(self):
        """The trees packed for the native walk (see netfeat_forest_pack):
        each in pre-order, the leaf values beside them; and each tree's depth."""
        if self._nodes is None:
            from . import _library

            lib = _library.forest()
            arrays = [np.ascontiguousarray(a, dtype=np.int64) for a in (self.nodes, self.left, self.right,
                                                                         self.feature)]
            threshold = np.ascontiguousarray(self.threshold, dtype=np.float64)
            values = np.ascontiguousarray(self.values, dtype=np.float64)
            out = np.empty(len(self.left), dtype=_NODE)
            leaf_values = np.empty(len(self.left), dtype=np.float64)
            depths = np.empty(len(self.nodes), dtype=np.int64)
            if lib.netfeat_forest_pack(len(self.nodes), *(a.ctypes.data for a in arrays), threshold.ctypes.data,
                                       values.ctypes.data, self.n_features, out.ctypes.data,
                                       leaf_values.ctypes.data, depths.ctypes.data) != 0:
                raise ForestError("the trees could not be packed: a node is not part of a tree")
            self._nodes = (out, leaf_values, depths)
        return self._nodes

    def __getstate__(self):
        # The packed trees are a cache: they are made again where needed.
        # Node numbers, columns and counts travel as 32-bit integers where
        # they fit (a third less to send to a cluster's workers and back).
        state = dict(self.__dict__)
        state["_nodes"] = None
        for name in self._NARROW:
            state[name] = _narrow(state[name])
        return state

    def __setstate__(self, state):
        for name in self._NARROW:
            state[name] = np.asarray(state[name], dtype=np.int64)
        self.__dict__.update(state)

    def score(self, rows):
        """The isolation score of each row, -score_samples of scikit-learn:
        2 ** -(mean leaf depth / c(max_samples)), in (0, 1], higher is more
        isolated. ``rows`` is events x n_features."""
        from . import _library

        x = np.ascontiguousarray(rows, dtype=np.float32)
        if x.ndim != 2 or x.shape[1] != self.n_features:
            raise ValueError("rows must have %d columns, not shape %s" % (self.n_features, x.shape))
        if self.scale == 0:
            return np.full(len(x), 0.5)
        nodes, leaf_values, tree_depths = self._packed()
        depths = np.empty(len(x))
        _library.forest().netfeat_forest_depths(nodes.ctypes.data, leaf_values.ctypes.data,
                                                self.offsets.ctypes.data, tree_depths.ctypes.data, len(self.nodes),
                                                x.ctypes.data, len(x), x.shape[1], depths.ctypes.data)
        return 2.0 ** (-depths / self.scale)


def fit_forest(rows, trees, tree_sample, seed):
    """Grows an isolation forest with scikit-learn on ``rows`` (events x
    features, already scaled) and returns it as a Forest."""
    from sklearn.ensemble import IsolationForest

    model = IsolationForest(n_estimators=trees, max_samples=min(tree_sample, len(rows)), random_state=seed)
    model.fit(rows)
    return Forest.from_sklearn(model), model
