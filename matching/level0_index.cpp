#include "matching/level0_index.h"

#include "geometry/clones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace {
// Servers per leaf at most: 16 in general, 8 once the requests gather away
// from most servers (see set_region).
constexpr int kLeafSizeWide = 16;
constexpr int kLeafSizeRegion = 8;
constexpr double kExactLimit = 1125899906842624.0;  // 2^50
constexpr double kUsefulCellExtent = 8.0;           // scaled units across one region cell
constexpr int kCellCount = 64;                      // cells of the request region
// The directions of the directional bounds: eight, 45 degrees apart, each a
// little shorter than a unit vector.
constexpr double kDiag = 0.7071067811;
constexpr double kAxis = 0.9999999999;
// Directions 4 .. 7 are 0 .. 3 reversed, so their projections are the
// negated ones.
constexpr double kDirX[] = {kAxis, kDiag, 0.0, -kDiag, -kAxis, -kDiag, 0.0, kDiag};
constexpr double kDirY[] = {0.0, kDiag, kAxis, kDiag, 0.0, -kDiag, -kAxis, -kDiag};
typedef double V2 __attribute__((vector_size(16)));
inline V2 load2(const double* p) {
    V2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }
inline V2 max2(V2 a, V2 b) { return a > b ? a : b; }
// Relative margin of the directional bounds: far above the rounding error
// of their few operations and of the scaled distance.
constexpr double kDirMargin = 1e-12;
}  // namespace

bool Level0Index::build(const std::vector<Server_np>& servers) {
    count_ = 0;
    region_set_ = false;
    release_region();
    nodes_.clear();
    parent_.clear();
    dir_valid_ = false;
    dir_.clear();
    exact_box_set_ = false;
    coord_extent_ = 0.0;
    dual_extent_ = 0.0;
    const std::size_t n = servers.size();
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        const CoordArray& c = servers[i].point.coords;
        if (c.size() != 2 || !std::isfinite(c[0]) || !std::isfinite(c[1])) return false;
        xs[i] = c[0];
        ys[i] = c[1];
        coord_extent_ = std::max(coord_extent_, std::fabs(c[0]) + std::fabs(c[1]));
    }
    index_.resize(n);
    std::iota(index_.begin(), index_.end(), 0);
    x_by_index_ = std::move(xs);
    y_by_index_ = std::move(ys);
    dual_by_index_.assign(n, 0);
    free_by_index_.assign(n, 1);
    count_ = n;
    build_tree(kLeafSizeWide);
    return true;
}

void Level0Index::build_tree(int leaf_size) {
    ++layout_;
    leaf_size_ = leaf_size;
    const std::size_t n = count_;
    nodes_.clear();
    dir_valid_ = false;
    dir_.clear();
    if (n > 0) {
        nodes_.reserve(2 * (n / static_cast<std::size_t>(leaf_size) + 1));
        nodes_.push_back(Node{});
        build_node(0, 0, static_cast<int>(n));
    }
    // Coordinates, duals and free flags in slot order, for the leaf scans.
    xs_.resize(n);
    ys_.resize(n);
    dual_.resize(n);
    free_.resize(n);
    slot_of_.assign(n, -1);
    free_count_ = 0;
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t i = static_cast<std::size_t>(index_[s]);
        xs_[s] = x_by_index_[i];
        ys_[s] = y_by_index_[i];
        dual_[s] = dual_by_index_[i];
        free_[s] = free_by_index_[i];
        free_count_ += free_[s] ? 1 : 0;
        slot_of_[i] = static_cast<int>(s);
    }
    leaf_of_.assign(n, -1);
    parent_.assign(nodes_.size(), -1);
    for (std::size_t k = 0; k < nodes_.size(); ++k) {
        const Node& nd = nodes_[k];
        if (nd.left < 0) {
            for (int s = nd.begin; s < nd.end; ++s) leaf_of_[static_cast<std::size_t>(s)] = static_cast<int>(k);
        } else {
            parent_[static_cast<std::size_t>(nd.left)] = static_cast<int>(k);
            parent_[static_cast<std::size_t>(nd.right)] = static_cast<int>(k);
        }
    }
    for (std::size_t k = nodes_.size(); k-- > 0;) refresh(static_cast<int>(k));
}

void Level0Index::build_node(int id, int begin, int end) {
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (int s = begin; s < end; ++s) {
        const std::size_t i = static_cast<std::size_t>(index_[static_cast<std::size_t>(s)]);
        x0 = std::min(x0, x_by_index_[i]);
        x1 = std::max(x1, x_by_index_[i]);
        y0 = std::min(y0, y_by_index_[i]);
        y1 = std::max(y1, y_by_index_[i]);
    }
    Node nd;
    nd.x0 = x0;
    nd.x1 = x1;
    nd.y0 = y0;
    nd.y1 = y1;
    nd.begin = begin;
    nd.end = end;
    nd.max_dual_free = kNone;
    nd.max_dual_matched = kNone;
    nd.arg_index_free = INT32_MAX;
    nd.arg_index_matched = INT32_MAX;
    if (end - begin > leaf_size_) {
        const bool split_x = (x1 - x0) >= (y1 - y0);
        const int mid = begin + (end - begin) / 2;
        auto first = index_.begin() + begin, nth = index_.begin() + mid, last = index_.begin() + end;
        if (split_x) {
            std::nth_element(first, nth, last, [this](int a, int b) {
                return x_by_index_[static_cast<std::size_t>(a)] < x_by_index_[static_cast<std::size_t>(b)] ||
                       (x_by_index_[static_cast<std::size_t>(a)] == x_by_index_[static_cast<std::size_t>(b)] && a < b);
            });
        } else {
            std::nth_element(first, nth, last, [this](int a, int b) {
                return y_by_index_[static_cast<std::size_t>(a)] < y_by_index_[static_cast<std::size_t>(b)] ||
                       (y_by_index_[static_cast<std::size_t>(a)] == y_by_index_[static_cast<std::size_t>(b)] && a < b);
            });
        }
        // The two children side by side: a search reads both bounds.
        nd.left = static_cast<int>(nodes_.size());
        nd.right = nd.left + 1;
        nodes_.push_back(Node{});
        nodes_.push_back(Node{});
        build_node(nd.left, begin, mid);
        build_node(nd.right, mid, end);
    }
    nodes_[static_cast<std::size_t>(id)] = nd;
}

namespace {
// Lexicographic maximum of (dual, -index) into (best_dual, best_index).
inline void take_larger(int dual, int index, int& best_dual, int& best_index) {
    if (dual > best_dual || (dual == best_dual && index < best_index)) {
        best_dual = dual;
        best_index = index;
    }
}
}  // namespace

void Level0Index::refresh_summary(int k) {
    Node& nd = nodes_[static_cast<std::size_t>(k)];
    int mdf = kNone, mdm = kNone, aif = INT32_MAX, aim = INT32_MAX;
    double fx0 = INFINITY, fx1 = -INFINITY, fy0 = INFINITY, fy1 = -INFINITY;
    double mx0 = INFINITY, mx1 = -INFINITY, my0 = INFINITY, my1 = -INFINITY;
    if (nd.left < 0) {
        for (int s = nd.begin; s < nd.end; ++s) {
            const std::size_t ss = static_cast<std::size_t>(s);
            if (free_[ss]) {
                take_larger(dual_[ss], index_[ss], mdf, aif);
                fx0 = std::min(fx0, xs_[ss]);
                fx1 = std::max(fx1, xs_[ss]);
                fy0 = std::min(fy0, ys_[ss]);
                fy1 = std::max(fy1, ys_[ss]);
            } else {
                take_larger(dual_[ss], index_[ss], mdm, aim);
                mx0 = std::min(mx0, xs_[ss]);
                mx1 = std::max(mx1, xs_[ss]);
                my0 = std::min(my0, ys_[ss]);
                my1 = std::max(my1, ys_[ss]);
            }
        }
    } else {
        for (int c : {nd.left, nd.right}) {
            const Node& ch = nodes_[static_cast<std::size_t>(c)];
            if (ch.arg_index_free != INT32_MAX) {
                take_larger(ch.max_dual_free, ch.arg_index_free, mdf, aif);
                fx0 = std::min(fx0, ch.fx0);
                fx1 = std::max(fx1, ch.fx1);
                fy0 = std::min(fy0, ch.fy0);
                fy1 = std::max(fy1, ch.fy1);
            }
            if (ch.arg_index_matched != INT32_MAX) {
                take_larger(ch.max_dual_matched, ch.arg_index_matched, mdm, aim);
                mx0 = std::min(mx0, ch.mx0);
                mx1 = std::max(mx1, ch.mx1);
                my0 = std::min(my0, ch.my0);
                my1 = std::max(my1, ch.my1);
            }
        }
    }
    nd.fx0 = fx0;
    nd.fx1 = fx1;
    nd.fy0 = fy0;
    nd.fy1 = fy1;
    nd.mx0 = mx0;
    nd.mx1 = mx1;
    nd.my0 = my0;
    nd.my1 = my1;
    nd.max_dual_free = mdf;
    nd.max_dual_matched = mdm;
    nd.arg_index_free = aif;
    nd.arg_index_matched = aim;
}

void Level0Index::refresh(int k) {
    refresh_summary(k);
    if (dir_valid_) {
        refresh_dir_kind<true>(k);
        refresh_dir_kind<false>(k);
    }
    if (region_valid_) refresh_cells(k);
}

template <bool free_servers>
bool Level0Index::refresh_dir_kind(int k) {
    refresh_work_ += kDirRefreshWork;
    const Node& nd = nodes_[static_cast<std::size_t>(k)];
    // Directions 0, 1 | 2, 3 | 4, 5 | 6, 7.
    const V2 none = {-INFINITY, -INFINITY};
    V2 m0 = none, m1 = none, m2 = none, m3 = none;
    if (nd.left < 0) {
        const V2 alpha = {dir_alpha_, dir_alpha_};
        for (int s = nd.begin; s < nd.end; ++s) {
            const std::size_t ss = static_cast<std::size_t>(s);
            if (static_cast<bool>(free_[ss]) != free_servers) continue;
            const double dual = dual_[ss];
            const V2 y = {dual, dual};
            // The projections on directions 0 .. 3, as <u_d, point>.
            const V2 px = {xs_[ss], xs_[ss]}, py = {ys_[ss], ys_[ss]};
            const V2 p01 = alpha * (V2{kDirX[0], kDirX[1]} * px + V2{kDirY[0], kDirY[1]} * py);
            const V2 p23 = alpha * (V2{kDirX[2], kDirX[3]} * px + V2{kDirY[2], kDirY[3]} * py);
            m0 = max2(m0, p01 + y);
            m1 = max2(m1, p23 + y);
            m2 = max2(m2, y - p01);
            m3 = max2(m3, y - p23);
        }
    } else {
        const DirBounds& a = dir_[static_cast<std::size_t>(nd.left)];
        const DirBounds& b = dir_[static_cast<std::size_t>(nd.right)];
        const double* am = free_servers ? a.free_servers : a.matched;
        const double* bm = free_servers ? b.free_servers : b.matched;
        m0 = max2(load2(am), load2(bm));
        m1 = max2(load2(am + 2), load2(bm + 2));
        m2 = max2(load2(am + 4), load2(bm + 4));
        m3 = max2(load2(am + 6), load2(bm + 6));
    }
    DirBounds& out = dir_[static_cast<std::size_t>(k)];
    double* om = free_servers ? out.free_servers : out.matched;
    const auto differ = (load2(om) != m0) | (load2(om + 2) != m1) | (load2(om + 4) != m2) | (load2(om + 6) != m3);
    const bool changed = (differ[0] | differ[1]) != 0;
    store2(om, m0);
    store2(om + 2, m1);
    store2(om + 4, m2);
    store2(om + 6, m3);
    return changed;
}

void Level0Index::before_search(const Scale& scale) {
    // The work since the last call belongs to the search made then.
    if (dir_phase_ == 0) (dir_use_ ? work_with_ : work_without_) += work_;
    work_ = 0;
    if (region_valid_ && region_for(scale)) {
        // The cell bounds weigh each server's dual against its distance to
        // the request's cell already; directional bounds add nothing there.
        dir_valid_ = false;
        dir_use_ = false;
        return;
    }
    if ((++dir_ticks_ & (kDirWindow - 1)) == 0) adapt_dirs();
    if (dir_wanted_) {
        use_scale(scale);
    } else {
        dir_valid_ = false;
    }
    // While measuring, every second search goes without the bounds, so
    // that both halves see the same mix of searches.
    dir_use_ = dir_wanted_ && (dir_phase_ != 0 || (dir_ticks_ & 1) == 0);
}

void Level0Index::adapt_dirs() {
    // A cycle of kDirCycle windows: the first measures the searches with
    // and without the directional bounds (keeping them up to date counts
    // against them), the rest use whichever did less work.
    if (dir_phase_ == 0) dir_wanted_ = work_with_ + refresh_work_ < work_without_;
    if (++dir_phase_ == kDirCycle) {
        dir_phase_ = 0;
        dir_wanted_ = true;
        work_with_ = work_without_ = refresh_work_ = 0;
    }
}

void Level0Index::use_scale(const Scale& scale) {
    if (dir_valid_ && scale.n == dir_n_ && scale.den == dir_den_) return;
    dir_valid_ = false;
    refresh_work_ += nodes_.size() * kDirRefreshWork;
    const double alpha = (scale.n * 2) / scale.den;
    if (count_ == 0 || !std::isfinite(alpha) || !(alpha >= 0.0) || !(scale.den > 0.0)) return;
    dir_n_ = scale.n;
    dir_den_ = scale.den;
    dir_alpha_ = alpha;
    dir_.assign(nodes_.size(), DirBounds{});
    dir_valid_ = true;
    for (std::size_t k = nodes_.size(); k-- > 0;) {
        refresh_dir_kind<true>(static_cast<int>(k));
        refresh_dir_kind<false>(static_cast<int>(k));
    }
}

Level0Index::DirQuery Level0Index::dir_query(double rx, double ry, const Scale& scale) const {
    DirQuery q;
    if (!dir_use_ || !dir_valid_ || scale.n != dir_n_ || scale.den != dir_den_) return q;
    // Every operand of the bound, and the distance itself, is at most
    // alpha (|r| + coord_extent_) + dual_extent_ in magnitude.
    q.err = kDirMargin * (dir_alpha_ * (coord_extent_ + std::fabs(rx) + std::fabs(ry)) + dual_extent_ + 1.0);
    if (!std::isfinite(q.err)) return q;
    for (int d = 0; d < 4; ++d) {
        q.a[d] = dir_alpha_ * (kDirX[d] * rx + kDirY[d] * ry);
        q.a[d + 4] = -q.a[d];
    }
    q.on = true;
    return q;
}

inline double Level0Index::dir_min_extent2(const Scale& scale) {
    // Over a box less than two scaled units across, the scaled distance
    // varies by at most two, and the box bound is about as tight.
    const double unit = scale.den / (scale.n * 2);
    return 4.0 * unit * unit;
}

inline bool Level0Index::box_spans(double x0, double x1, double y0, double y1, double extent2) {
    const double wx = x1 - x0, wy = y1 - y0;
    return wx * wx + wy * wy >= extent2;
}

inline std::int64_t Level0Index::ceil_bound(double v) {
    v = std::ceil(v);
    if (v != v || v <= -9.2e18) return INT64_MIN;
    if (v >= 9.2e18) return INT64_MAX;
    return static_cast<std::int64_t>(v);
}

inline double Level0Index::dir_bound(const DirQuery& q, const double* m) {
    const V2 w = max2(max2(load2(q.a) - load2(m), load2(q.a + 2) - load2(m + 2)),
                      max2(load2(q.a + 4) - load2(m + 4), load2(q.a + 6) - load2(m + 6)));
    return std::max(w[0], w[1]) - q.err;
}

inline double Level0Index::dir_bound_both(const DirQuery& q, const DirBounds& b) {
    double m[kDirs];
    for (int d = 0; d < kDirs; d += 2) store2(m + d, max2(load2(b.free_servers + d), load2(b.matched + d)));
    return dir_bound(q, m);
}

namespace {
// Lexicographic minimum of (lo, index) into (best_lo, best_index).
inline void take_smaller(std::int64_t lo, int index, std::int64_t& best_lo, int& best_index) {
    const bool take = (lo < best_lo) | ((lo == best_lo) & (index < best_index));
    best_lo = take ? lo : best_lo;
    best_index = take ? index : best_index;
}

// Cell by cell, the lexicographic minimum of two packed (bound, index)
// pairs: the smaller integer.
LX_AVX2_CLONES
void lex_min_cells(const std::int64_t* __restrict a, const std::int64_t* __restrict b,
                   std::int64_t* __restrict out) {
    constexpr int kCount = kCellCount;
    for (int g = 0; g < kCount; ++g) out[g] = std::min(a[g], b[g]);
}

// Cell by cell, the packed pair becomes the lexicographic minimum of itself
// and (sd - dual, index), the bound saturated into the int32 range.
// Branch-free; both clones give the same results.
LX_AVX2_CLONES
void lex_min_cells_server(const std::int16_t* __restrict sd, std::int64_t dual, int index,
                          std::int64_t* __restrict packed) {
    constexpr int kCount = kCellCount;
    for (int g = 0; g < kCount; ++g) {
        const std::int64_t v = std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t{sd[g]} - dual, INT32_MIN),
                                                      INT32_MAX);
        packed[g] = std::min(packed[g], v * 4294967296 + index);
    }
}
}  // namespace

void Level0Index::refresh_cells(int k) {
    refresh_cells_kind<true>(k);
    refresh_cells_kind<false>(k);
}

template <bool free_servers>
void Level0Index::refresh_cells_kind(int k) {
    const Node& nd = nodes_[static_cast<std::size_t>(k)];
    std::vector<CellBounds>& bounds = free_servers ? cell_free_ : cell_matched_;
    CellBounds& out = bounds[static_cast<std::size_t>(k)];
    if (nd.left < 0) {
        for (int g = 0; g < kCells; ++g) out.packed[g] = kNoCell;
        static_assert(kCells == kCellCount, "lex_min_cells_server takes kCellCount cells");
        for (int s = nd.begin; s < nd.end; ++s) {
            const std::size_t ss = static_cast<std::size_t>(s);
            if (static_cast<bool>(free_[ss]) != free_servers) continue;
            lex_min_cells_server(&cell_sd_[ss * kCells], dual_[ss], index_[ss], out.packed);
        }
        return;
    }
    const CellBounds& a = bounds[static_cast<std::size_t>(nd.left)];
    const CellBounds& b = bounds[static_cast<std::size_t>(nd.right)];
    static_assert(kCells == kCellCount, "lex_min_cells takes kCellCount cells");
    lex_min_cells(a.packed, b.packed, out.packed);
}

void Level0Index::release_region() {
    region_valid_ = false;
    // The cell arrays are large (n kCells cell distances): their memory goes
    // back when the region is judged of no use.
    std::vector<std::int16_t>().swap(cell_sd_);
    std::vector<CellBounds>().swap(cell_free_);
    std::vector<CellBounds>().swap(cell_matched_);
}

void Level0Index::set_region(double x0, double x1, double y0, double y1, const Scale& scale) {
    region_valid_ = false;
    searches_since_region_ = 0;
    region_n_ = scale.n;
    region_den_ = scale.den;
    region_set_ = true;
    if (count_ == 0 || !(x0 <= x1) || !(y0 <= y1) || !std::isfinite(x0) || !std::isfinite(x1) ||
        !std::isfinite(y0) || !std::isfinite(y1) || !(scale.den > 0.0) || !std::isfinite(scale.inv_down) ||
        !(scale.n >= 0.0)) {
        release_region();
        return;
    }
    // Per-server cell bounds pay where the requests gather away from most
    // servers: not when many servers lie in or next to the region.
    const double wx = (x1 - x0) / kGrid, wy = (y1 - y0) / kGrid;
    const double mx = std::max(wx, wy);
    std::size_t near = 0;
    for (std::size_t s = 0; s < count_; ++s) {
        if (xs_[s] >= x0 - mx && xs_[s] <= x1 + mx && ys_[s] >= y0 - mx && ys_[s] <= y1 + mx) ++near;
    }
    if (near > count_ / 8) {
        release_region();
        return;
    }
    // Requests that gather so are searched over the finer tree, with or
    // without the cell bounds (its leaves suit the searches among the
    // matched servers around the region).
    if (leaf_size_ != kLeafSizeRegion) build_tree(kLeafSizeRegion);
    // Cells whose own extent spans many scaled units bound no better than
    // the node boxes; the region is then left unused.
    if (!(scale.of(std::sqrt(wx * wx + wy * wy)) <= kUsefulCellExtent)) {
        release_region();
        return;
    }
    for (int i = 0; i <= kGrid; ++i) {
        cell_x_[i] = x0 + (x1 - x0) * (static_cast<double>(i) / kGrid);
        cell_y_[i] = y0 + (y1 - y0) * (static_cast<double>(i) / kGrid);
    }
    cell_x_[kGrid] = x1;
    cell_y_[kGrid] = y1;
    cell_sd_.resize(count_ * kCells);
    // INT16_MAX: a smaller bound is still a bound, and only keys of a few
    // hundred units (the level-0 cap) decide searches.
    constexpr double kCap = 32767.0;
    for (std::size_t s = 0; s < count_; ++s) {
        for (int gy = 0; gy < kGrid; ++gy) {
            for (int gx = 0; gx < kGrid; ++gx) {
                // The gap from the server to the cell per coordinate is at
                // most its gap to any point of the cell, as for node boxes.
                const double d = box_distance(cell_x_[gx], cell_x_[gx + 1], cell_y_[gy], cell_y_[gy + 1], xs_[s], ys_[s]);
                const double b = scale.below(d);
                cell_sd_[s * kCells + static_cast<std::size_t>(gy * kGrid + gx)] =
                    b < kCap ? static_cast<std::int16_t>(b) : std::int16_t{INT16_MAX};
            }
        }
    }
    cell_free_.assign(nodes_.size(), CellBounds{});
    cell_matched_.assign(nodes_.size(), CellBounds{});
    region_valid_ = true;
    for (std::size_t k = nodes_.size(); k-- > 0;) refresh_cells(static_cast<int>(k));
}

bool Level0Index::region_for(const Scale& scale) const {
    return region_set_ && scale.n == region_n_ && scale.den == region_den_;
}

bool Level0Index::region_holds(double x, double y, const Scale& scale) const {
    return region_for(scale) && region_valid_ && x >= cell_x_[0] &&
           x <= cell_x_[kGrid] && y >= cell_y_[0] && y <= cell_y_[kGrid];
}

int Level0Index::cell_of(double x, double y, const Scale& scale) const {
    if (!region_holds(x, y, scale)) return -1;
    int gx = 0, gy = 0;
    while (gx + 1 < kGrid && x > cell_x_[gx + 1]) ++gx;
    while (gy + 1 < kGrid && y > cell_y_[gy + 1]) ++gy;
    return gy * kGrid + gx;
}

bool Level0Index::sync(const AlgorithmState& state) {
    if (state.servers.size() != count_) return false;
    // Sequential in server index order; the slot arrays are written only
    // where a value changed. Many changes: one bottom-up refresh, and the
    // region is dropped (a rebuild sets it again for its scale).
    std::size_t free_count = 0;
    const Server_np* servers = state.servers.data();
    std::vector<int> changed;
    for (std::size_t i = 0; i < count_; ++i) {
        const Server_np& s = servers[i];
        const CoordArray& c = s.point.coords;
        if (c.size() != 2 || c[0] != x_by_index_[i] || c[1] != y_by_index_[i] || s.y.empty()) return false;
        const bool is_free = s.matched_request == -1;
        free_count += is_free ? 1 : 0;
        const int y0 = s.y[0];
        dual_extent_ = std::max(dual_extent_, std::fabs(static_cast<double>(y0)));
        if (y0 != dual_by_index_[i] || is_free != static_cast<bool>(free_by_index_[i])) {
            dual_by_index_[i] = y0;
            free_by_index_[i] = is_free;
            const std::size_t slot = static_cast<std::size_t>(slot_of_[i]);
            free_[slot] = is_free;
            dual_[slot] = y0;
            changed.push_back(static_cast<int>(slot));
        }
    }
    free_count_ = free_count;
    if (changed.size() > count_ / 8) {
        region_valid_ = false;
        region_set_ = false;
        for (std::size_t k = nodes_.size(); k-- > 0;) refresh(static_cast<int>(k));
    } else {
        for (int slot : changed) {
            for (int k = leaf_of_[static_cast<std::size_t>(slot)]; k >= 0; k = parent_[static_cast<std::size_t>(k)]) refresh(k);
        }
    }
    return true;
}

void Level0Index::set_server(int server, int y0, bool is_free) {
    dual_extent_ = std::max(dual_extent_, std::fabs(static_cast<double>(y0)));
    dual_by_index_[static_cast<std::size_t>(server)] = y0;
    free_by_index_[static_cast<std::size_t>(server)] = is_free;
    const std::size_t slot = static_cast<std::size_t>(slot_of_[static_cast<std::size_t>(server)]);
    const bool flag_changed = static_cast<bool>(free_[slot]) != is_free;
    if (flag_changed) {
        free_[slot] = is_free;
        if (is_free) {
            ++free_count_;
        } else {
            --free_count_;
        }
    }
    if (dual_[slot] == y0 && !flag_changed) return;
    dual_[slot] = y0;
    if (!flag_changed) {
        // Only the dual changed: the boxes stay, and only the kind's dual
        // maximum and its index can change on the way up.
        if (is_free) {
            refresh_dual_kind<true>(slot);
        } else {
            refresh_dual_kind<false>(slot);
        }
        return;
    }
    // Once a node's summary comes out unchanged, so do those above it; the
    // cell bounds above may still change.
    bool summary_settled = false;
    for (int k = leaf_of_[slot]; k >= 0; k = parent_[static_cast<std::size_t>(k)]) {
        if (!summary_settled) {
            const Node before = nodes_[static_cast<std::size_t>(k)];
            refresh_summary(k);
            bool dir_changed = false;
            if (dir_valid_) {
                dir_changed = refresh_dir_kind<true>(k);
                dir_changed = refresh_dir_kind<false>(k) || dir_changed;
            }
            const Node& after = nodes_[static_cast<std::size_t>(k)];
            summary_settled = !dir_changed &&
                after.max_dual_free == before.max_dual_free && after.max_dual_matched == before.max_dual_matched &&
                after.arg_index_free == before.arg_index_free && after.arg_index_matched == before.arg_index_matched &&
                after.fx0 == before.fx0 && after.fx1 == before.fx1 && after.fy0 == before.fy0 &&
                after.fy1 == before.fy1 && after.mx0 == before.mx0 && after.mx1 == before.mx1 &&
                after.my0 == before.my0 && after.my1 == before.my1;
        }
        if (!region_valid_) {
            if (summary_settled) break;
            continue;
        }
        refresh_cells(k);
    }
}

template <bool free_servers>
void Level0Index::refresh_dual_kind(std::size_t slot) {
    bool settled = false;
    for (int k = leaf_of_[slot]; k >= 0; k = parent_[static_cast<std::size_t>(k)]) {
        Node& nd = nodes_[static_cast<std::size_t>(k)];
        if (!settled) {
            int md = kNone, arg = INT32_MAX;
            if (nd.left < 0) {
                for (int s = nd.begin; s < nd.end; ++s) {
                    const std::size_t ss = static_cast<std::size_t>(s);
                    if (static_cast<bool>(free_[ss]) == free_servers) take_larger(dual_[ss], index_[ss], md, arg);
                }
            } else {
                for (int c : {nd.left, nd.right}) {
                    const Node& ch = nodes_[static_cast<std::size_t>(c)];
                    if (free_servers) {
                        take_larger(ch.max_dual_free, ch.arg_index_free, md, arg);
                    } else {
                        take_larger(ch.max_dual_matched, ch.arg_index_matched, md, arg);
                    }
                }
            }
            int& node_md = free_servers ? nd.max_dual_free : nd.max_dual_matched;
            int& node_arg = free_servers ? nd.arg_index_free : nd.arg_index_matched;
            const bool dir_changed = dir_valid_ && refresh_dir_kind<free_servers>(k);
            settled = md == node_md && arg == node_arg && !dir_changed;
            node_md = md;
            node_arg = arg;
        }
        if (!region_valid_) {
            if (settled) return;
            continue;
        }
        refresh_cells_kind<free_servers>(k);
    }
}

namespace {
// sqrt(dx^2 + dy^2) with the operations of Point_np::distance in its order;
// monotone in |dx| and in |dy|.
inline double planar_norm(double dx, double dy) {
    double sum = 0.0;
    sum = dx * dx + sum;
    sum = dy * dy + sum;
    return std::sqrt(sum);
}
}  // namespace

inline double Level0Index::point_distance(int slot, double rx, double ry) const {
    // Exactly Point_np::distance from the server to the request.
    return planar_norm(xs_[static_cast<std::size_t>(slot)] - rx, ys_[static_cast<std::size_t>(slot)] - ry);
}

inline double Level0Index::box_distance(double x0, double x1, double y0, double y1, double rx, double ry) {
    // Per coordinate the gap to the box is at most the gap to any point in it
    // (subtraction rounds monotonically), so the result is at most the
    // distance to any point in the box.
    const double dx = rx < x0 ? x0 - rx : (rx > x1 ? rx - x1 : 0.0);
    const double dy = ry < y0 ? y0 - ry : (ry > y1 ? ry - y1 : 0.0);
    return planar_norm(dx, dy);
}

inline double Level0Index::far_corner_distance(double x0, double x1, double y0, double y1, double rx, double ry) {
    // Per coordinate the gap to the farther side is at least the gap to any
    // point in the box (subtraction rounds monotonically), so the result is
    // at least the distance, computed as for a server, to any point in it.
    return planar_norm(std::max(std::fabs(x0 - rx), std::fabs(x1 - rx)),
                       std::max(std::fabs(y0 - ry), std::fabs(y1 - ry)));
}

inline double Level0Index::lower_bound(const Node& nd, double rx, double ry) const {
    return box_distance(nd.x0, nd.x1, nd.y0, nd.y1, rx, ry);
}

bool Level0Index::exact_for(const Point_np& r, const Scale& scale) const {
    if (r.coords.size() != 2 || count_ == 0) return false;
    const double rx = r.coords[0], ry = r.coords[1];
    if (!std::isfinite(rx) || !std::isfinite(ry)) return false;
    const Node& root = nodes_[0];
    // den > 0 and finite also makes Scale::below a valid bound.
    const auto exact = [&](double upper) {
        return upper >= 0.0 && upper < kExactLimit && scale.den > 0.0 && std::isfinite(scale.den) &&
               std::isfinite(scale.inv_down) && scale.n >= 0.0;
    };
    // From a point of the servers' box, every gap to a farther side is at
    // most the box's width (subtraction rounds monotonically): one check per
    // scale covers every request inside the box.
    if (rx >= root.x0 && rx <= root.x1 && ry >= root.y0 && ry <= root.y1) {
        if (!exact_box_set_ || exact_box_n_ != scale.n || exact_box_den_ != scale.den) {
            exact_box_set_ = true;
            exact_box_n_ = scale.n;
            exact_box_den_ = scale.den;
            exact_box_ = exact(scale.of(planar_norm(root.x1 - root.x0, root.y1 - root.y0)));
        }
        if (exact_box_) return true;
    }
    return exact(scale.of(far_corner_distance(root.x0, root.x1, root.y0, root.y1, rx, ry)));
}

inline std::int64_t Level0Index::key(int slot, double rx, double ry, const Scale& scale) const {
    return static_cast<std::int64_t>(scale.of(point_distance(slot, rx, ry))) - dual_[static_cast<std::size_t>(slot)];
}

inline std::int64_t Level0Index::cell_lower_bound(int k, int cell) const {
    return cell_bound_of(std::min(cell_free_[static_cast<std::size_t>(k)].packed[cell],
                                  cell_matched_[static_cast<std::size_t>(k)].packed[cell]));
}

inline std::int64_t Level0Index::key_bound(int max_dual, double box_distance, const Scale& scale) const {
    return static_cast<std::int64_t>(scale.below(box_distance)) - max_dual;
}

inline std::int64_t Level0Index::key_bound(const Node& nd, double box_distance, const Scale& scale) const {
    return key_bound(std::max(nd.max_dual_free, nd.max_dual_matched), box_distance, scale);
}

void Level0Index::push_children(const Node& nd, double rx, double ry, int* stack, double* stack_d,
                                int& top) const {
    // Nearer child on top of the stack.
    const double dl = lower_bound(nodes_[static_cast<std::size_t>(nd.left)], rx, ry);
    const double dr = lower_bound(nodes_[static_cast<std::size_t>(nd.right)], rx, ry);
    if (dl <= dr) {
        stack[top] = nd.right;
        stack_d[top++] = dr;
        stack[top] = nd.left;
        stack_d[top++] = dl;
    } else {
        stack[top] = nd.left;
        stack_d[top++] = dl;
        stack[top] = nd.right;
        stack_d[top++] = dr;
    }
}

std::int64_t Level0Index::min_key(double rx, double ry, const Scale& scale, std::int64_t cap_key) const {
    std::int64_t best = cap_key;
    const int cell = cell_of(rx, ry, scale);
    int stack[128];
    double stack_d[128];
    int top = 0;
    stack[top] = 0;
    stack_d[top++] = lower_bound(nodes_[0], rx, ry);
    while (top > 0) {
        --top;
        const int k = stack[top];
        const Node& nd = nodes_[static_cast<std::size_t>(k)];
        std::int64_t lb = key_bound(nd, stack_d[top], scale);
        if (cell >= 0) lb = std::max(lb, cell_lower_bound(k, cell));
        if (lb >= best) continue;
        if (nd.left < 0) {
            for (int s = nd.begin; s < nd.end; ++s) {
                best = std::min(best, key(s, rx, ry, scale));
            }
            continue;
        }
        push_children(nd, rx, ry, stack, stack_d, top);
    }
    return best;
}

bool Level0Index::collect(double rx, double ry, const Scale& scale, std::int64_t& limit, std::size_t cap, Near* out,
                          std::size_t& count) const {
    const DirQuery dq = dir_query(rx, ry, scale);
    return dq.on ? collect_kind<true>(rx, ry, scale, dq, limit, cap, out, count)
                 : collect_kind<false>(rx, ry, scale, dq, limit, cap, out, count);
}

template <bool with_dir>
bool Level0Index::collect_kind(double rx, double ry, const Scale& scale, const DirQuery& dq, std::int64_t& limit,
                               std::size_t cap, Near* out, std::size_t& count) const {
    count = 0;
    if (count_ == 0 || cap == 0) return false;
    const int cell = cell_of(rx, ry, scale);
    // Lower bound of the keys below node k: the node box's bound with the
    // larger dual maximum of the two kinds, raised to the cell bound where
    // there is one and to the directional bound over both kinds.
    const double dir_extent2 = dir_min_extent2(scale);
    std::uint64_t work = 0;
    const auto bound = [&](int k) __attribute__((always_inline)) {
        const Node& nd = nodes_[static_cast<std::size_t>(k)];
        std::int64_t lb = key_bound(nd, lower_bound(nd, rx, ry), scale);
        if (cell >= 0) {
            lb = std::max(lb, cell_lower_bound(k, cell));
        }
        if (with_dir && nd.left >= 0 && lb <= limit && box_spans(nd.x0, nd.x1, nd.y0, nd.y1, dir_extent2)) {
            const double v = dir_bound_both(dq, dir_[static_cast<std::size_t>(k)]);
            work += kDirBoundWork;
            if (v > static_cast<double>(lb)) lb = std::max(lb, ceil_bound(v));
        }
        return lb;
    };
    int stack[128];
    std::int64_t stack_lb[128];
    int top = 0;
    stack[top] = 0;
    stack_lb[top++] = bound(0);
    while (top > 0) {
        --top;
        if (stack_lb[top] > limit) continue;
        work += kPopWork;
        const Node& nd = nodes_[static_cast<std::size_t>(stack[top])];
        if (nd.left < 0) {
            for (int s = nd.begin; s < nd.end; ++s) {
                const std::size_t ss = static_cast<std::size_t>(s);
                const double d = point_distance(s, rx, ry);
                // Scale::below is at most the scaled distance: no division
                // for the servers it already rules out.
                if (static_cast<std::int64_t>(scale.below(d)) - dual_[ss] > limit) continue;
                const std::int64_t sd = static_cast<std::int64_t>(scale.of(d));
                const std::int64_t k = sd - dual_[ss];
                if (k > limit) continue;
                if (count == cap) {
                    // Full: lower the limit below the largest key held (or
                    // this one) until there is room; what is dropped lies
                    // above the new limit.
                    std::int64_t top_key = k;
                    for (std::size_t t = 0; t < count; ++t) {
                        top_key = std::max(top_key, std::int64_t{out[t].sd} - dual_[static_cast<std::size_t>(out[t].slot)]);
                    }
                    limit = top_key - 1;
                    std::size_t kept = 0;
                    for (std::size_t t = 0; t < count; ++t) {
                        if (std::int64_t{out[t].sd} - dual_[static_cast<std::size_t>(out[t].slot)] <= limit) out[kept++] = out[t];
                    }
                    count = kept;
                    if (k > limit) continue;
                }
                if (sd > INT32_MAX) {
                    // Not held by a list entry: no list.
                    work_ += work;
                    count = 0;
                    return false;
                }
                out[count++] = Near{static_cast<std::int32_t>(sd), s};
            }
            continue;
        }
        const std::int64_t lb_l = bound(nd.left), lb_r = bound(nd.right);
        if (lb_l <= lb_r) {
            stack[top] = nd.right;
            stack_lb[top++] = lb_r;
            stack[top] = nd.left;
            stack_lb[top++] = lb_l;
        } else {
            stack[top] = nd.left;
            stack_lb[top++] = lb_l;
            stack[top] = nd.right;
            stack_lb[top++] = lb_r;
        }
    }
    work_ += work;
    return count > 0;
}

bool Level0Index::tight_from(const Near* near, std::size_t count, std::int64_t limit, std::int64_t target,
                             TightResult& res) const {
    if (target > limit) return false;
    std::int64_t best = INT64_MAX;
    int free_tight = INT32_MAX, matched_tight = INT32_MAX;
    int free_at_min = INT32_MAX, matched_at_min = INT32_MAX;
    for (std::size_t t = 0; t < count; ++t) {
        // Slots of near servers lie close together: the three reads share
        // cache lines.
        const std::size_t slot = static_cast<std::size_t>(near[t].slot);
        const std::int64_t k = std::int64_t{near[t].sd} - dual_[slot];
        const bool is_free = free_[slot] != 0;
        const int server = index_[slot];
        if (k < best) {
            best = k;
            free_at_min = INT32_MAX;
            matched_at_min = INT32_MAX;
        }
        if (k == best) {
            int& at_min = is_free ? free_at_min : matched_at_min;
            at_min = std::min(at_min, server);
        }
        if (k == target) {
            int& tight = is_free ? free_tight : matched_tight;
            tight = std::min(tight, server);
        }
    }
    // Every server left out has a key above limit.
    if (best > limit) return false;
    res = TightResult{};
    res.min_key = best;
    if (free_tight != INT32_MAX) {
        res.free_tight = free_tight;
        return true;
    }
    res.matched_tight = matched_tight == INT32_MAX ? -1 : matched_tight;
    res.free_at_min = free_at_min == INT32_MAX ? -1 : free_at_min;
    res.matched_at_min = matched_at_min == INT32_MAX ? -1 : matched_at_min;
    return true;
}

void Level0Index::lex_min(bool free_servers, double rx, double ry, const Scale& scale, int cell, const DirQuery& dq,
                          std::int64_t& best_key, int& best_index) const {
    if (free_servers) {
        if (dq.on) {
            lex_min_kind<true, true>(rx, ry, scale, cell, dq, best_key, best_index);
        } else {
            lex_min_kind<true, false>(rx, ry, scale, cell, dq, best_key, best_index);
        }
    } else if (dq.on) {
        lex_min_kind<false, true>(rx, ry, scale, cell, dq, best_key, best_index);
    } else {
        lex_min_kind<false, false>(rx, ry, scale, cell, dq, best_key, best_index);
    }
}

template <bool free_servers>
inline __attribute__((always_inline)) bool Level0Index::flat_scaled_distance(const Node& nd, double rx, double ry, const Scale& scale,
                                       double flat_extent2, std::int64_t& sd) const {
    const double x0 = free_servers ? nd.fx0 : nd.mx0, x1 = free_servers ? nd.fx1 : nd.mx1;
    const double y0 = free_servers ? nd.fy0 : nd.my0, y1 = free_servers ? nd.fy1 : nd.my1;
    const double wx = x1 - x0, wy = y1 - y0;
    if (!(wx * wx + wy * wy < flat_extent2)) return false;
    // Every server of the kind lies in the box, and the scaling rounds
    // monotonically: its scaled distance lies between those of the box's
    // nearest point and of its farthest corner. Scale::below and
    // Scale::above bound both; the quotients are needed only where the
    // bounds leave the comparison open.
    const double dn = box_distance(x0, x1, y0, y1, rx, ry);
    const double df = far_corner_distance(x0, x1, y0, y1, rx, ry);
    const double near_lo = scale.below(dn);
    if (near_lo == scale.above(df)) {
        sd = static_cast<std::int64_t>(near_lo);
        return true;
    }
    if (scale.above(dn) < scale.below(df)) return false;
    const double near = scale.of(dn);
    if (near != scale.of(df)) return false;
    sd = static_cast<std::int64_t>(near);
    return true;
}

template <bool free_servers, bool with_dir>
void Level0Index::lex_min_kind(double rx, double ry, const Scale& scale, int cell, const DirQuery& dq,
                               std::int64_t& best_key, int& best_index) const {
    const auto max_dual = [](const Node& nd) {
        return free_servers ? nd.max_dual_free : nd.max_dual_matched;
    };
    const auto min_index = [](const Node& nd) {
        return free_servers ? nd.arg_index_free : nd.arg_index_matched;
    };
    // Distance to the box of the kind's points below a node that has some.
    const auto lower_bound = [](const Node& nd, double x, double y) {
        return free_servers ? box_distance(nd.fx0, nd.fx1, nd.fy0, nd.fy1, x, y)
                            : box_distance(nd.mx0, nd.mx1, nd.my0, nd.my1, x, y);
    };
    // Lexicographic lower bound of (key, index) over the kind's servers
    // below a node that has some: the largest of the box bound, the cell
    // bound and the directional bound.
    const double dir_extent2 = dir_min_extent2(scale);
    std::uint64_t work = 0;
    const auto bound = [&](int k, std::int64_t& lb, int& arg) __attribute__((always_inline)) {
        const Node& nd = nodes_[static_cast<std::size_t>(k)];
        lb = key_bound(max_dual(nd), lower_bound(nd, rx, ry), scale);
        arg = min_index(nd);
        if (cell >= 0) {
            const CellBounds& cb = (free_servers ? cell_free_ : cell_matched_)[static_cast<std::size_t>(k)];
            const std::int64_t clo = cell_bound_of(cb.packed[cell]);
            const int carg = cell_index_of(cb.packed[cell]);
            if (clo > lb || (clo == lb && carg > arg)) {
                lb = clo;
                arg = carg;
            }
        }
        if (with_dir && nd.left >= 0 && (lb < best_key || (lb == best_key && arg < best_index)) &&
            (free_servers ? box_spans(nd.fx0, nd.fx1, nd.fy0, nd.fy1, dir_extent2)
                          : box_spans(nd.mx0, nd.mx1, nd.my0, nd.my1, dir_extent2))) {
            // A key bound only: a server at that key may have any index.
            const DirBounds& db = dir_[static_cast<std::size_t>(k)];
            const double v = dir_bound(dq, free_servers ? db.free_servers : db.matched);
            work += kDirBoundWork;
            if (v > static_cast<double>(lb)) {
                const std::int64_t dlb = ceil_bound(v);
                if (dlb > lb) {
                    lb = dlb;
                    arg = -1;
                }
            }
        }
    };
    // A node whose kind's box is short in scaled units may hold that kind's
    // servers at a single scaled distance: then its dual maximum and that
    // dual's smallest index give its exact minimum. Checked for boxes under
    // half a scaled unit across (wider ones seldom are, and the check costs
    // two distances).
    const double unit = scale.den / (scale.n * 2);
    const double flat_extent2 = 0.25 * unit * unit;
    int stack[128];
    std::int64_t stack_lb[128];
    int stack_arg[128];
    int top = 0;
    if (min_index(nodes_[0]) == INT32_MAX) return;
    stack[top] = 0;
    bound(0, stack_lb[top], stack_arg[top]);
    ++top;
    while (top > 0) {
        --top;
        const Node& nd = nodes_[static_cast<std::size_t>(stack[top])];
        const std::int64_t lb = stack_lb[top];
        const int arg = stack_arg[top];
        if (lb > best_key || (lb == best_key && arg >= best_index)) continue;
        work += kPopWork;
        std::int64_t flat_sd;
        if (flat_scaled_distance<free_servers>(nd, rx, ry, scale, flat_extent2, flat_sd)) {
            const std::int64_t k = flat_sd - max_dual(nd);
            const int idx = min_index(nd);
            if (k < best_key || (k == best_key && idx < best_index)) {
                best_key = k;
                best_index = idx;
            }
            continue;
        }
        if (nd.left < 0) {
            for (int s = nd.begin; s < nd.end; ++s) {
                const std::size_t ss = static_cast<std::size_t>(s);
                if (static_cast<bool>(free_[ss]) != free_servers) continue;
                // Scale::below rules out most servers without a division.
                const double d = point_distance(s, rx, ry);
                const std::int64_t dual = dual_[ss];
                if (static_cast<std::int64_t>(scale.below(d)) - dual > best_key) continue;
                const std::int64_t k = static_cast<std::int64_t>(scale.of(d)) - dual;
                const int idx = index_[ss];
                if (k < best_key || (k == best_key && idx < best_index)) {
                    best_key = k;
                    best_index = idx;
                }
            }
            continue;
        }
        // The more promising child, by its lower bound, on top.
        const bool has_l = min_index(nodes_[static_cast<std::size_t>(nd.left)]) != INT32_MAX;
        const bool has_r = min_index(nodes_[static_cast<std::size_t>(nd.right)]) != INT32_MAX;
        std::int64_t llb = 0, rlb = 0;
        int la = 0, ra = 0;
        if (has_l) bound(nd.left, llb, la);
        if (has_r) bound(nd.right, rlb, ra);
        const bool left_first = !has_r || (has_l && (llb < rlb || (llb == rlb && la < ra)));
        if (left_first) {
            if (has_r) {
                stack[top] = nd.right;
                stack_lb[top] = rlb;
                stack_arg[top++] = ra;
            }
            stack[top] = nd.left;
            stack_lb[top] = llb;
            stack_arg[top++] = la;
        } else {
            if (has_l) {
                stack[top] = nd.left;
                stack_lb[top] = llb;
                stack_arg[top++] = la;
            }
            stack[top] = nd.right;
            stack_lb[top] = rlb;
            stack_arg[top++] = ra;
        }
    }
    work_ += work;
}

Level0Index::TightResult Level0Index::tight(double rx, double ry, const Scale& scale, std::int64_t target) const {
    // When no key lies below the target, the tight servers are those of the
    // minimum key: the lowest-indexed free one, else the lowest-indexed
    // matched one.
    TightResult res;
    ++searches_since_region_;
    const int cell = cell_of(rx, ry, scale);
    const DirQuery dq = dir_query(rx, ry, scale);
    std::int64_t free_key = INT64_MAX, matched_key = INT64_MAX;
    int free_index = INT32_MAX, matched_index = INT32_MAX;
    if (matched_first_) {
        // A free server wins at an equal key whatever its index, so only
        // free servers at or below the matched minimum matter.
        lex_min(false, rx, ry, scale, cell, dq, matched_key, matched_index);
        if (matched_index != INT32_MAX && matched_key < target) return tight_general(rx, ry, scale, target);
        free_key = matched_key;
        lex_min(true, rx, ry, scale, cell, dq, free_key, free_index);
        if (free_index == INT32_MAX) free_key = INT64_MAX;
    } else {
        lex_min(true, rx, ry, scale, cell, dq, free_key, free_index);
        if (free_index != INT32_MAX && free_key < target) return tight_general(rx, ry, scale, target);
        if (free_index == INT32_MAX || free_key > target) {
            // Only matched servers at or below the free minimum matter.
            matched_key = free_key;
            lex_min(false, rx, ry, scale, cell, dq, matched_key, matched_index);
            if (matched_index == INT32_MAX) matched_key = INT64_MAX;
        }
    }
    const bool has_free = free_index != INT32_MAX;
    const bool has_matched = matched_index != INT32_MAX;
    if (has_free && free_key < target) return tight_general(rx, ry, scale, target);
    // The next search starts with the kind that held the minimum.
    matched_first_ = has_matched && (!has_free || matched_key < free_key);
    if (has_free && free_key == target) {
        res.min_key = free_key;
        res.free_tight = free_index;
        return res;
    }
    if (has_matched && matched_key < target) return tight_general(rx, ry, scale, target);
    res.min_key = has_free && free_key <= matched_key ? free_key : matched_key;
    res.matched_tight = has_matched && matched_key == target ? matched_index : -1;
    res.free_at_min = has_free && free_key == res.min_key ? free_index : -1;
    res.matched_at_min = has_matched && matched_key == res.min_key ? matched_index : -1;
    return res;
}

Level0Index::TightResult Level0Index::tight_general(double rx, double ry, const Scale& scale,
                                                    std::int64_t target) const {
    TightResult res;
    std::int64_t best = INT64_MAX;
    int free_tight = INT32_MAX, matched_tight = INT32_MAX;
    int free_at_min = INT32_MAX, matched_at_min = INT32_MAX;
    int stack[128];
    double stack_d[128];
    int top = 0;
    stack[top] = 0;
    stack_d[top++] = lower_bound(nodes_[0], rx, ry);
    while (top > 0) {
        --top;
        const Node& nd = nodes_[static_cast<std::size_t>(stack[top])];
        const std::int64_t lb = key_bound(nd, stack_d[top], scale);
        if (free_tight != INT32_MAX) {
            // Only a lower-indexed free tight server can still matter.
            if (nd.arg_index_free == INT32_MAX) continue;
            const std::int64_t lb_free = key_bound(nd.max_dual_free, stack_d[top], scale);
            if (lb_free > target || (lb_free == target && nd.arg_index_free >= free_tight)) continue;
        } else if (lb > target && lb > best) {
            continue;
        }
        if (nd.left < 0) {
            for (int s = nd.begin; s < nd.end; ++s) {
                const std::size_t ss = static_cast<std::size_t>(s);
                const std::int64_t k = key(s, rx, ry, scale);
                const int idx = index_[ss];
                if (k < best) {
                    best = k;
                    free_at_min = INT32_MAX;
                    matched_at_min = INT32_MAX;
                }
                if (k == best) {
                    if (free_[ss]) {
                        free_at_min = std::min(free_at_min, idx);
                    } else {
                        matched_at_min = std::min(matched_at_min, idx);
                    }
                }
                if (k == target) {
                    if (free_[ss]) {
                        free_tight = std::min(free_tight, idx);
                    } else {
                        matched_tight = std::min(matched_tight, idx);
                    }
                }
            }
            continue;
        }
        push_children(nd, rx, ry, stack, stack_d, top);
    }
    res.min_key = best;
    res.free_tight = free_tight == INT32_MAX ? -1 : free_tight;
    res.matched_tight = matched_tight == INT32_MAX ? -1 : matched_tight;
    // Complete only when no free tight server was found (the search then
    // visits every server whose key can equal the minimum).
    res.free_at_min = free_at_min == INT32_MAX ? -1 : free_at_min;
    res.matched_at_min = matched_at_min == INT32_MAX ? -1 : matched_at_min;
    return res;
}
