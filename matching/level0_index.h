// Level0Index: a kd-tree over the servers of one matching state, in the plane,
// that answers the level-0 questions of the insertion without touching every
// server: the minimum of key(s) = ceil(n (2 d(s, r)) / (eps omega)) - y0(s)
// over all servers, and the lowest-indexed free and matched servers whose key
// equals a given value. Each node keeps, apart for its free and for its
// matched servers, the bounding box of their points, the largest level-0 dual
// and the smallest index of a server with that dual, so that
//   key(s) >= scaled(lower bound of d over the box) - max dual
// bounds (key, index) in lexicographic order and prunes whole subtrees, ties
// included; the rounding steps are monotone, so the bound never exceeds a key
// computed the plain way, and every key is computed the plain way. Where the
// requests gather in a small region away from most servers, per-server
// bounds to the cells of that region bound the nodes more tightly; where the
// high duals lie far from the request, directional bounds (see DirBounds)
// do.
// Cost: build O(n log n); sync O(n); set_server O(log n) (times the cell
// count while a region is in use); queries visit only the nodes whose bound
// is below the best (key, index) found so far. collect() lists the servers
// up to a key limit, from which tight_from() answers later searches for the
// same request without the tree.
// The index owns copies of the server coordinates; it does not own the state.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "matching/records.h"

class Level0Index {
public:
    // Rebuilds the tree over the two-coordinate points of `servers`.
    // Returns false (and leaves the index empty) if a point is not
    // two-dimensional or not finite.
    bool build(const std::vector<Server_np>& servers);

    // Makes the index mirror the state's level-0 duals and free flags.
    // Returns false if the state's server points are not exactly the indexed
    // ones (or a dual vector is empty); the index is then unusable for it.
    bool sync(const AlgorithmState& state);

    // One server's level-0 dual or free flag changed.
    void set_server(int server, int y0, bool is_free);

    bool empty() const { return count_ == 0; }
    std::size_t free_count() const { return free_count_; }
    std::size_t size() const { return count_; }

    // Constants of the level-0 scaled distance: n (number of the matcher's
    // servers, as a double), eps and omega.
    struct Scale {
        Scale(double n_, double eps_, double omega_)
            : n(n_),
              den(eps_ * omega_),
              inv_down((1.0 / den) * (1.0 - 0x1p-50)),
              inv_up((1.0 / den) * (1.0 + 0x1p-50)) {}
        double n;
        double den;  // eps * omega
        // 1 / den made smaller by 2^-50 relative: (n (2 d)) inv_down rounds
        // to at most the rounded quotient (n (2 d)) / den.
        double inv_down;
        // 1 / den made larger by 2^-50 relative: where it and the product
        // are normal doubles, (n (2 d)) inv_up rounds to at least that
        // quotient.
        double inv_up;
        double of(double d) const { return std::ceil((n * (2 * d)) / den); }
        // At most of(d) for d >= 0 (with n >= 0 and den > 0 finite), without
        // a division; for bounds only.
        double below(double d) const {
            const double q = (n * (2 * d)) * inv_down;
            return q < 1e-300 ? 0.0 : std::ceil(q);
        }
        // At least of(d) for d >= 0 (with n >= 0 and den > 0 finite): of(d)
        // itself where the product leaves the normal range, otherwise
        // without a division; for comparisons only.
        double above(double d) const {
            const double x = n * (2 * d);
            if (x == 0.0 && den > 0.0) return 0.0;
            const double q = x * inv_up;
            if (q >= 1e-300 && q < 0x1p52 && inv_up >= 1e-300 && inv_up < 0x1p1000) return std::ceil(q);
            return of(d);
        }
    };

    // Request region: a box cut into kGrid x kGrid cells, and for every
    // server and cell a lower bound of the scaled distance from the server to
    // any point of the cell, for one Scale. A search for a request inside a
    // cell then bounds each node by the smallest of those bounds minus the
    // dual, server by server, besides the bound from the node's box. Cost
    // O(n kGrid^2). The tree has leaves of up to 16 servers, fewer levels to
    // go down; the first box away from most servers (at most n / 8 of them
    // in or next to it) rebuilds it with leaves of up to 8 (O(n log n), a
    // new slot order, see layout()), which suit the searches around such
    // a box, with the cell bounds or before they are of use.
    void set_region(double x0, double x1, double y0, double y1, const Scale& scale);
    // True if set_region ran for this scale (the region may be unused: cells
    // that span many scaled units are not kept).
    bool region_for(const Scale& scale) const;
    // True if the region was set for this scale and its box contains (x, y).
    bool region_holds(double x, double y, const Scale& scale) const;
    // Level-0 searches answered since the region was last set.
    std::size_t searches_since_region() const { return searches_since_region_; }

    // Makes the directional bounds (see DirBounds) those of `scale`,
    // recomputing them when the scale changed. Searches at another scale
    // bound without them.
    void use_scale(const Scale& scale);
    // Called before each level-0 search at `scale`: uses and keeps the
    // directional bounds only while they save work. In the first window of
    // kDirWindow calls of each cycle, every second search goes without
    // them; their work (nodes visited, bounds computed, nodes refreshed)
    // decides whether the rest of the cycle keeps them. While a request
    // region is in use for the scale, they are not kept. The choice changes
    // which nodes a search visits, never its answer.
    void before_search(const Scale& scale);

    // True if every scaled distance from r to the indexed points stays below
    // 2^50, so that keys, slacks and the tight test are exact in 64-bit ints.
    bool exact_for(const Point_np& r, const Scale& scale) const;

    // Minimum key over all servers; stops early once the minimum is known to
    // be at or below `floor_key` (the caller caps its result there).
    std::int64_t min_key(double rx, double ry, const Scale& scale, std::int64_t floor_key) const;

    struct TightResult {
        std::int64_t min_key = INT64_MAX;  // exact minimum key (when no free tight server)
        int free_tight = -1;               // lowest-indexed free server with key == target
        int matched_tight = -1;            // lowest-indexed matched server with key == target
        // When free_tight is -1: the lowest-indexed free and matched servers
        // whose key equals min_key (-1 if none), that is, the answer of the
        // same search once the request's dual has been raised to min_key + 1.
        int free_at_min = -1;
        int matched_at_min = -1;
    };
    // The level-0 admissible-edge search for a request at (rx, ry) whose
    // level-0 dual is y: target = y - 1. Two lexicographic searches, over the
    // free and then over the matched servers, each pruned by its own bound
    // and by the smallest index below a node; when some key lies below the
    // target, one search over all servers.
    TightResult tight(double rx, double ry, const Scale& scale, std::int64_t target) const;

    // Counts the changes of the slot order: by build, and by set_region
    // when it rebuilds the tree with smaller leaves. Slots stay valid
    // while it stays the same.
    std::uint64_t layout() const { return layout_; }

    // A server (by its slot in the index, valid while layout() stays the
    // same) and its level-0 scaled distance to a request: its key is sd
    // minus the server's current dual.
    struct Near {
        std::int32_t sd;
        std::int32_t slot;
    };
    // The server index held in a slot.
    int server_of_slot(std::int32_t slot) const { return index_[static_cast<std::size_t>(slot)]; }
    // Writes to out[0 .. count) every server whose key for a request at
    // (rx, ry) is at most `limit`, lowering `limit` (to below the largest
    // key held) as often as needed to keep at most `cap` of them; false if
    // none is left or a scaled distance to hold exceeds INT32_MAX. While no level-0 dual rises, keys only grow, so the
    // list keeps holding every server whose key is at most `limit`.
    bool collect(double rx, double ry, const Scale& scale, std::int64_t& limit, std::size_t cap, Near* out,
                 std::size_t& count) const;
    // The answer of tight() for the request the list was taken for, from a
    // list that holds every server whose key is at most `limit`: min_key,
    // free_tight, and (when free_tight is -1) matched_tight, free_at_min and
    // matched_at_min, each over all servers. False when the list does not
    // decide them: the minimum key or the target lies above `limit`.
    bool tight_from(const Near* near, std::size_t count, std::int64_t limit, std::int64_t target,
                    TightResult& res) const;

private:
    // Laid out for the searches: the first cache line holds all that a
    // search over the matched servers reads, and the free servers' dual
    // and index; the second the free servers' box and the whole box.
    struct alignas(64) Node {
        int left = -1, right = -1;
        int begin, end;          // range in the permuted arrays
        // Largest level-0 dual below, and the smallest index of a server
        // with that dual, over the free and over the matched servers (dual
        // kNone and index INT32_MAX without such servers). Every server s of
        // the kind below has key(s) > bound, or key(s) >= bound and an index
        // at least that smallest index: a lower bound of (key, index) taken
        // in lexicographic order.
        int max_dual_matched, arg_index_matched;
        // Bounding boxes of the matched and of the free points below
        // (meaningful only where the kind has a server).
        double mx0, mx1, my0, my1;
        int max_dual_free, arg_index_free;
        double fx0, fx1, fy0, fy1;
        double x0, x1, y0, y1;   // bounding box of the points below
    };
    static double box_distance(double x0, double x1, double y0, double y1, double rx, double ry);
    // At least the distance from (rx, ry) to any point of the box, as
    // point_distance computes it.
    static double far_corner_distance(double x0, double x1, double y0, double y1, double rx, double ry);
    static constexpr int kNone = INT32_MIN;
    static constexpr int kGrid = 8;
    static constexpr int kCells = kGrid * kGrid;
    // Per node, over the free (or the matched) servers below, for each
    // cell: the lexicographic minimum of (cell bound - dual, server index),
    // kNoCell without such servers. A pair is packed into one int64 as
    // bound * 2^32 + index (indices are at least 0), so that the integer
    // order is the lexicographic one and a cell is one 8-byte read; the
    // bound is saturated into the int32 range, which keeps it a lower bound.
    struct alignas(64) CellBounds {
        std::int64_t packed[kCells];
    };
    static constexpr std::int64_t kNoCell = std::int64_t{INT32_MAX} * 4294967296 + INT32_MAX;
    static std::int64_t cell_bound_of(std::int64_t packed) { return packed >> 32; }
    static int cell_index_of(std::int64_t packed) { return static_cast<int>(packed & 0xffffffff); }
    // Directional bounds. For a unit vector u (one of kDirs, shortened a
    // little so that |u| < 1), d(s, r) >= <u, r - s>, so for every server s
    // of a kind below a node
    //   key(s) >= alpha <u, r> - (alpha <u, s> + dual(s)),  alpha = 2 n / den,
    // and the node keeps, per kind and direction, the largest
    // alpha <u, s> + dual(s). Unlike the box bound, this weighs each
    // server's dual against its own position: a high dual far from the
    // request no longer hides that the near servers' duals are low.
    static constexpr int kDirs = 8;
    struct alignas(64) DirBounds {
        double free_servers[kDirs];  // -infinity without free servers
        double matched[kDirs];       // -infinity without matched servers
    };
    // The query side of one search: alpha <u, r> per direction, and a
    // margin above every rounding error of the bound's arithmetic.
    struct DirQuery {
        bool on = false;
        alignas(32) double a[kDirs];
        double err;
    };
    DirQuery dir_query(double rx, double ry, const Scale& scale) const;
    // The largest a - m over the directions, less err: at most every key
    // of the servers that `m` summarizes (the caller rounds it up).
    static double dir_bound(const DirQuery& q, const double* m);
    // The same over both kinds.
    static double dir_bound_both(const DirQuery& q, const DirBounds& b);
    // ceil(v) as an int64, saturated (INT64_MIN for a NaN).
    static std::int64_t ceil_bound(double v);
    // Squared width below which a box is not worth a directional bound, and
    // whether a box reaches it.
    static double dir_min_extent2(const Scale& scale);
    static bool box_spans(double x0, double x1, double y0, double y1, double extent2);
    // Recomputes the kind's maxima at a node from its servers or children;
    // true if they changed.
    template <bool free_servers>
    bool refresh_dir_kind(int node);
    void refresh_cells(int node);
    // The region out of use, and its cell arrays released.
    void release_region();
    // The cell bounds of one kind only.
    template <bool free_servers>
    void refresh_cells_kind(int node);
    // The cell holding (x, y), -1 if none (or no region for the scale).
    int cell_of(double x, double y, const Scale& scale) const;
    // Lexicographic minimum of (key, server index) over the free (or the
    // matched) servers, among those below (bound_key, bound_index); the
    // pair is left unchanged when there is none. Uses the directional
    // bounds when dq is on.
    void lex_min(bool free_servers, double rx, double ry, const Scale& scale, int cell, const DirQuery& dq,
                 std::int64_t& best_key,
                 int& best_index) const;
    // True (and the distance in sd) when every server of the kind below
    // the node lies at one scaled distance from (rx, ry); checked only for
    // boxes whose squared diagonal is below flat_extent2.
    template <bool free_servers>
    bool flat_scaled_distance(const Node& nd, double rx, double ry, const Scale& scale, double flat_extent2,
                              std::int64_t& sd) const;
    // lex_min for one kind, with the directional bounds of dq or without.
    template <bool free_servers, bool with_dir>
    void lex_min_kind(double rx, double ry, const Scale& scale, int cell, const DirQuery& dq,
                      std::int64_t& best_key, int& best_index) const;
    template <bool with_dir>
    bool collect_kind(double rx, double ry, const Scale& scale, const DirQuery& dq, std::int64_t& limit,
                      std::size_t cap, Near* out, std::size_t& count) const;
    TightResult tight_general(double rx, double ry, const Scale& scale, std::int64_t target) const;
    // Fills node `id` (already allocated) for the slots [begin, end); the
    // children of a node are allocated together, after it.
    void build_node(int id, int begin, int end);
    // The tree over the indexed servers anew, with at most `leaf_size`
    // servers a leaf: nodes, slot order and slot arrays from the arrays by
    // server index (duals and free flags kept), every summary refreshed;
    // the directional bounds are dropped.
    void build_tree(int leaf_size);
    int leaf_size_ = 0;
    std::uint64_t layout_ = 0;
    void refresh(int node);          // summary, and cell bounds while the region is in use
    void refresh_summary(int node);  // dual maxima, index minima and boxes from below
    // After a change of the dual alone of the server in `slot` (of the
    // kind): its dual maximum and index minimum up to the root, and the
    // kind's cell bounds while the region is in use.
    template <bool free_servers>
    void refresh_dual_kind(std::size_t slot);
    double lower_bound(const Node& nd, double rx, double ry) const;
    void push_children(const Node& nd, double rx, double ry, int* stack, double* stack_d, int& top) const;
    double point_distance(int slot, double rx, double ry) const;
    // The key of the server in `slot`, and the lower bound of the keys below
    // a node whose box lies box_distance away.
    std::int64_t key(int slot, double rx, double ry, const Scale& scale) const;
    std::int64_t key_bound(const Node& nd, double box_distance, const Scale& scale) const;
    std::int64_t key_bound(int max_dual, double box_distance, const Scale& scale) const;
    // Lower bound of the keys of every server below node k for a request in
    // `cell` (a cell of the region in use).
    std::int64_t cell_lower_bound(int k, int cell) const;

    std::size_t count_ = 0;
    std::size_t free_count_ = 0;
    std::vector<Node> nodes_;
    std::vector<int> parent_;    // parent node of each node, -1 at the root
    std::vector<int> leaf_of_;   // leaf node of each slot
    std::vector<double> xs_, ys_;  // coordinates of each slot
    std::vector<int> index_;     // server index of each slot
    std::vector<int> slot_of_;   // slot of each server index
    std::vector<int> dual_;      // level-0 dual of each slot
    std::vector<char> free_;     // free flag of each slot
    // The same by server index, for a sequential sync.
    std::vector<double> x_by_index_, y_by_index_;
    std::vector<int> dual_by_index_;
    std::vector<char> free_by_index_;
    // Directional bounds of every node, valid for dir_n_, dir_den_ when
    // dir_valid_.
    std::vector<DirBounds> dir_;
    bool dir_valid_ = false;
    double dir_n_ = 0.0, dir_den_ = 0.0, dir_alpha_ = 0.0;
    double coord_extent_ = 0.0;    // largest |x| + |y| of a server
    double dual_extent_ = 0.0;     // at least the largest |dual| ever indexed
    // The request region (see set_region).
    bool region_set_ = false;    // set_region ran for region_n_, region_den_
    bool region_valid_ = false;  // ... and the cells are in use
    double region_n_ = 0.0, region_den_ = 0.0;
    double cell_x_[kGrid + 1] = {}, cell_y_[kGrid + 1] = {};
    std::vector<std::int16_t> cell_sd_;   // slot * kCells + cell, saturated at INT16_MAX
    std::vector<CellBounds> cell_free_, cell_matched_;  // per node
    mutable std::size_t searches_since_region_ = 0;
    // exact_for() for every point of the root box at one scale.
    mutable bool exact_box_set_ = false, exact_box_ = false;
    mutable double exact_box_n_ = 0.0, exact_box_den_ = 0.0;
    // tight() searches the matched servers first while the last minimum
    // was a matched server's (the order changes the cost, not the answer).
    mutable bool matched_first_ = false;
    // Work of the searches and refreshes since the last window, in units
    // of about one directional bound (a node visit is kPopWork).
    static constexpr std::uint64_t kPopWork = 4, kDirBoundWork = 1, kDirRefreshWork = 1;
    static constexpr std::uint64_t kDirWindow = 4096;
    static constexpr int kDirCycle = 16;
    mutable std::uint64_t work_ = 0;
    // Work of the measuring window's searches with and without the bounds,
    // and of keeping them up to date.
    std::uint64_t work_with_ = 0, work_without_ = 0, refresh_work_ = 0;
    std::uint64_t dir_ticks_ = 0;
    int dir_phase_ = 0;       // window of the cycle; 0 measures
    bool dir_wanted_ = true;  // the bounds are kept up to date
    bool dir_use_ = true;     // ... and the next search uses them
    void adapt_dirs();
};
