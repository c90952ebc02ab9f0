#include "eval/optimum/auction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "geometry/cancel.h"
#include "geometry/clones.h"

namespace optimum {

namespace {

// The servers are kept in blocks of kBlock and groups of kBlock blocks; a
// lower bound of a block's or a group's values lets a scan skip it whole.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kGroup = kBlock * kBlock;

// The servers of smallest value d + price for one request at its last full
// scan, and a floor under the value of every other server: prices never
// fall, so that floor stays valid until the request scans again. The
// server whose value was the floor is kept too: with the list's servers it
// bounds the next scan's selection from above.
struct BidList {
    static constexpr int kSize = 16;
    int server[kSize];
    double distance[kSize];
    int size = 0;
    double floor = INFINITY;
    int floor_server = -1;
};

// The kSize + 1 smallest (value, server) pairs among the values offered,
// in increasing order, ties by server index, whatever the order in which
// the values come. bound: no server of value above it can be among them
// (at least kSize + 1 servers have a value at most bound); cutoff() is the
// largest value a server may have and still enter.
struct Smallest {
    static constexpr int K1 = BidList::kSize + 1;
    double val[K1];
    int srv[K1];
    int count = 0;
    double bound = INFINITY;

    double cutoff() const { return count == K1 ? std::min(val[K1 - 1], bound) : bound; }
    void offer(double v, int s) {
        if (!(v <= cutoff())) return;
        if (count == K1 && !(v < val[K1 - 1] || s < srv[K1 - 1])) return;
        int j = count < K1 ? count++ : K1 - 1;
        while (j > 0 && (val[j - 1] > v || (val[j - 1] == v && srv[j - 1] > s))) {
            val[j] = val[j - 1];
            srv[j] = srv[j - 1];
            --j;
        }
        val[j] = v;
        srv[j] = s;
    }
};

// val[i] = |(sx[i], sy[i]) - (x, y)| + price[i] for i in [begin, end), and
// block_min[j] the smallest of the j-th kBlock values of the range. The
// same doubles as the value of one server computed alone (no contraction).
LX_AVX2_CLONES
void value_block_scan(const double* __restrict sx, const double* __restrict sy,
                      const double* __restrict price, double* __restrict val,
                      double* __restrict block_min, std::size_t begin, std::size_t end, double x,
                      double y) {
    for (std::size_t b = begin; b < end; b += kBlock) {
        const std::size_t e = std::min(end, b + kBlock);
        double m = INFINITY;
#pragma omp simd reduction(min : m)
        for (std::size_t s = b; s < e; ++s) {
            const double dx = sx[s] - x, dy = sy[s] - y;
            const double v = std::sqrt(dx * dx + dy * dy) + price[s];
            val[s] = v;
            m = v < m ? v : m;
        }
        block_min[(b - begin) / kBlock] = m;
    }
}

// The smallest and the largest of v[b, e), e > b.
double lowest(const std::vector<double>& v, std::size_t b, std::size_t e) {
    return *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(b),
                             v.begin() + static_cast<std::ptrdiff_t>(e));
}
double highest(const std::vector<double>& v, std::size_t b, std::size_t e) {
    return *std::max_element(v.begin() + static_cast<std::ptrdiff_t>(b),
                             v.begin() + static_cast<std::ptrdiff_t>(e));
}

// Lower bounds of the values of far servers for a request r at offset
// v = r - c from the reference point c. With g_s = (c - s) / |c - s|,
// |r - s|^2 = a^2 + b for a = |c - s| + <v, g_s> and b = (v x g_s)^2 >= 0;
// for a > 0, |r - s| - a = b / (|r - s| + a) >= b / (2 (|c - s| + V)) for
// any V >= |v|. So |r - s| + price >= w + <v, g_s> + (v x g_s)^2 h_s with
// w = |c - s| + price and h_s = 1 / (2 (|c - s| + V)). A block whose
// servers have w >= wmin, h_s >= h and g in the box [gxlo, gxhi] x
// [gylo, gyhi] has no value below wmin + min <v, g> + h min (v x g)^2,
// both minima over the box (at its corners, the second 0 where v x g
// changes sign in it). Every bound is lowered by a margin that covers the
// rounding of the bound and of the values (a few tens of units in the last
// place of the bound plus |v|; 2^-40 relative is far above it). vlen: at
// least |v|.
LX_AVX2_CLONES
void block_lower_bounds(const double* __restrict wmin, const double* __restrict h,
                        const double* __restrict gxlo, const double* __restrict gxhi,
                        const double* __restrict gylo, const double* __restrict gyhi,
                        double* __restrict bound, std::size_t begin, std::size_t end, double vx,
                        double vy, double vlen) {
#pragma omp simd
    for (std::size_t j = begin; j < end; ++j) {
        const double ax = vx * gxlo[j], bx = vx * gxhi[j];
        const double ay = vy * gylo[j], by = vy * gyhi[j];
        // v x g = vx gy - vy gx at the four corners of the box.
        const double c1 = vx * gylo[j] - vy * gxlo[j], c2 = vx * gylo[j] - vy * gxhi[j];
        const double c3 = vx * gyhi[j] - vy * gxlo[j], c4 = vx * gyhi[j] - vy * gxhi[j];
        const double lo = std::min(std::min(c1, c2), std::min(c3, c4));
        const double hi = std::max(std::max(c1, c2), std::max(c3, c4));
        const double cross = lo > 0.0 ? lo : hi < 0.0 ? -hi : 0.0;
        const double l = wmin[j] + ((ax < bx ? ax : bx) + (ay < by ? ay : by)) +
                         h[j] * (cross * cross);
        bound[j] = l - 0x1p-40 * ((l < 0.0 ? -l : l) + vlen);
    }
}

// The same bound per far server: low[i - begin] for [begin, end).
LX_AVX2_CLONES
void server_lower_bounds(const double* __restrict w, const double* __restrict h,
                         const double* __restrict gx, const double* __restrict gy,
                         double* __restrict low, std::size_t begin, std::size_t end, double vx,
                         double vy, double vlen) {
#pragma omp simd
    for (std::size_t i = begin; i < end; ++i) {
        const double cross = vx * gy[i] - vy * gx[i];
        const double l =
            w[i] + (vx * gx[i] + vy * gy[i]) + h[i] * (cross * cross);
        low[i - begin] = l - 0x1p-40 * ((l < 0.0 ? -l : l) + vlen);
    }
}

// The unit vectors e_k of the near servers' directional bounds.
constexpr int kDirections = 8;
const double kDirection[kDirections][2] = {
    {1.0, 0.0},
    {0.70710678118654752, 0.70710678118654752},
    {0.0, 1.0},
    {-0.70710678118654752, 0.70710678118654752},
    {-1.0, 0.0},
    {-0.70710678118654752, -0.70710678118654752},
    {0.0, -1.0},
    {0.70710678118654752, -0.70710678118654752}};

// Lower bounds of the values of blocks of near servers for a request at
// r = (x, y), the larger of two: the distance from r to the block's box
// plus its smallest price, and, for each direction e_k, the block's
// smallest price - <e_k, s> (m[k stride + j]) plus <e_k, r>, since
// |r - s| >= <e_k, r - s> for a unit e_k. Prices that grow along a
// direction, as the auction's do when one side of the plane is dearer,
// make the second tight where the first is not. Each is lowered by 2^-40
// times its magnitude plus 4 cmax (cmax: at least |x| + |y| of every server
// and request), far above the rounding of the bounds and values.
LX_AVX2_CLONES
void box_lower_bounds(const double* __restrict pmin, const double* __restrict xlo,
                      const double* __restrict xhi, const double* __restrict ylo,
                      const double* __restrict yhi, const double* __restrict m,
                      std::size_t stride, double* __restrict bound, std::size_t begin,
                      std::size_t end, double x, double y, double cmax) {
    double er[kDirections];
    for (int k = 0; k < kDirections; ++k) er[k] = kDirection[k][0] * x + kDirection[k][1] * y;
#pragma omp simd
    for (std::size_t j = begin; j < end; ++j) {
        const double ex = std::max(std::max(xlo[j] - x, x - xhi[j]), 0.0);
        const double ey = std::max(std::max(ylo[j] - y, y - yhi[j]), 0.0);
        double l = std::sqrt(ex * ex + ey * ey) + pmin[j];
        for (int k = 0; k < kDirections; ++k) l = std::max(l, m[k * stride + j] + er[k]);
        bound[j] = l - 0x1p-40 * ((l < 0.0 ? -l : l) + 4.0 * cmax);
    }
}

// Scans of all servers for one request at a time. The servers are split
// into far ones (more than kFar times the requests' radius from the
// requests' centre c), kept in blocks of neighbouring directions from c,
// and near ones, kept in blocks along a Z-order curve. A scan computes
// values only in the groups and blocks whose bound (above) does not
// exclude them, and of far servers only where their own bound does not;
// the selection is exactly that of computing every value.
// Parts of the servers go to threads and their selections are merged: the
// lists are the same whatever the number of threads.
class ServerScan {
public:
    ServerScan(const std::vector<double>& sx, const std::vector<double>& sy,
               const std::vector<double>& rx, const std::vector<double>& ry, std::size_t k,
               const std::vector<double>& price, int threads)
        : threads_(std::max(1, threads)) {
        const std::size_t n = sx.size();
        double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
        for (std::size_t r = 0; r < k; ++r) {
            lo[0] = std::min(lo[0], rx[r]);
            hi[0] = std::max(hi[0], rx[r]);
            lo[1] = std::min(lo[1], ry[r]);
            hi[1] = std::max(hi[1], ry[r]);
        }
        cx_ = k > 0 ? lo[0] + (hi[0] - lo[0]) / 2.0 : 0.0;
        cy_ = k > 0 ? lo[1] + (hi[1] - lo[1]) / 2.0 : 0.0;
        double radius = 0.0, vmax = 0.0;
        for (std::size_t r = 0; r < k; ++r) {
            radius = std::max(radius, std::hypot(rx[r] - cx_, ry[r] - cy_));
            vmax = std::max(vmax, std::fabs(rx[r] - cx_) + std::fabs(ry[r] - cy_));
        }
        vmax *= 1.0 + 0x1p-40;  // at least every |v| as the scans compute it
        for (std::size_t r = 0; r < k; ++r) cmax_ = std::max(cmax_, std::fabs(rx[r]) + std::fabs(ry[r]));
        // Far servers in increasing direction from c (ties by index).
        std::vector<std::pair<double, int>> far;
        pos_.resize(n);
        for (std::size_t s = 0; s < n; ++s) {
            const double dx = cx_ - sx[s], dy = cy_ - sy[s];
            const double d = std::sqrt(dx * dx + dy * dy);
            if (d > kFar * radius && d > 0.0) {
                far.emplace_back(std::atan2(dy, dx), static_cast<int>(s));
            } else {
                pos_[s] = static_cast<int>(near_.index.size());
                near_.index.push_back(static_cast<int>(s));
                near_.sx.push_back(sx[s]);
                near_.sy.push_back(sy[s]);
                near_.price.push_back(price[s]);
            }
        }
        std::sort(far.begin(), far.end());
        for (const auto& [angle, s] : far) {
            const double dx = cx_ - sx[s], dy = cy_ - sy[s];
            const double d = std::sqrt(dx * dx + dy * dy);
            pos_[s] = -1 - static_cast<int>(far_.index.size());
            far_.index.push_back(s);
            far_.sx.push_back(sx[s]);
            far_.sy.push_back(sy[s]);
            far_.price.push_back(price[s]);
            far_.dc.push_back(d);
            far_.w.push_back(d + price[s]);
            far_.gx.push_back(dx / d);
            far_.gy.push_back(dy / d);
            far_.h.push_back(1.0 / (2.0 * (d + vmax)));
        }
        const std::size_t nf = far_.index.size(), fblocks = (nf + kBlock - 1) / kBlock;
        for (std::vector<double>* v : {&far_block_.wmin, &far_block_.h, &far_block_.gxlo,
                                       &far_block_.gxhi, &far_block_.gylo, &far_block_.gyhi,
                                       &far_bound_})
            v->resize(fblocks);
        for (std::size_t j = 0; j < fblocks; ++j) {
            const std::size_t b = j * kBlock, e = std::min(nf, b + kBlock);
            far_block_.h[j] = lowest(far_.h, b, e);
            far_block_.gxlo[j] = lowest(far_.gx, b, e);
            far_block_.gxhi[j] = highest(far_.gx, b, e);
            far_block_.gylo[j] = lowest(far_.gy, b, e);
            far_block_.gyhi[j] = highest(far_.gy, b, e);
            update_far_block(j);
        }
        const std::size_t fsupers = (fblocks + kBlock - 1) / kBlock;
        for (std::vector<double>* v : {&far_super_.wmin, &far_super_.h, &far_super_.gxlo,
                                       &far_super_.gxhi, &far_super_.gylo, &far_super_.gyhi,
                                       &far_super_bound_})
            v->resize(fsupers);
        for (std::size_t J = 0; J < fsupers; ++J) {
            const std::size_t b = J * kBlock, e = std::min(fblocks, b + kBlock);
            far_super_.h[J] = lowest(far_block_.h, b, e);
            far_super_.gxlo[J] = lowest(far_block_.gxlo, b, e);
            far_super_.gxhi[J] = highest(far_block_.gxhi, b, e);
            far_super_.gylo[J] = lowest(far_block_.gylo, b, e);
            far_super_.gyhi[J] = highest(far_block_.gyhi, b, e);
            update_far_group(J);
        }
        // Near servers along a Z-order curve (ties by index), so that a
        // block's box is small.
        std::vector<int> near(near_.index);
        const std::vector<std::uint64_t> key = z_keys(sx, sy, near);
        std::vector<std::size_t> order(near.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return key[a] < key[b] || (key[a] == key[b] && near[a] < near[b]);
        });
        near_ = Servers();
        for (std::size_t i : order) {
            const int s = near[i];
            pos_[static_cast<std::size_t>(s)] = static_cast<int>(near_.index.size());
            near_.index.push_back(s);
            cmax_ = std::max(cmax_, std::fabs(sx[s]) + std::fabs(sy[s]));
            near_.sx.push_back(sx[s]);
            near_.sy.push_back(sy[s]);
            near_.price.push_back(price[s]);
        }
        const std::size_t nn = near_.index.size(), nblocks = (nn + kBlock - 1) / kBlock;
        for (std::vector<double>* v : {&near_block_.pmin, &near_block_.xlo, &near_block_.xhi,
                                       &near_block_.ylo, &near_block_.yhi, &near_bound_})
            v->resize(nblocks);
        near_block_.m.resize(kDirections * nblocks);
        near_.proj.resize(kDirections * nn);
        for (int k = 0; k < kDirections; ++k)
            for (std::size_t i = 0; i < nn; ++i)
                near_.proj[k * nn + i] = kDirection[k][0] * near_.sx[i] + kDirection[k][1] * near_.sy[i];
        for (std::size_t j = 0; j < nblocks; ++j) {
            const std::size_t b = j * kBlock, e = std::min(nn, b + kBlock);
            near_block_.xlo[j] = lowest(near_.sx, b, e);
            near_block_.xhi[j] = highest(near_.sx, b, e);
            near_block_.ylo[j] = lowest(near_.sy, b, e);
            near_block_.yhi[j] = highest(near_.sy, b, e);
            update_near_block(j);
        }
        const std::size_t nsupers = (nblocks + kBlock - 1) / kBlock;
        for (std::vector<double>* v : {&near_super_.pmin, &near_super_.xlo, &near_super_.xhi,
                                       &near_super_.ylo, &near_super_.yhi, &near_super_bound_})
            v->resize(nsupers);
        near_super_.m.resize(kDirections * nsupers);
        for (std::size_t J = 0; J < nsupers; ++J) {
            const std::size_t b = J * kBlock, e = std::min(nblocks, b + kBlock);
            near_super_.xlo[J] = lowest(near_block_.xlo, b, e);
            near_super_.xhi[J] = highest(near_block_.xhi, b, e);
            near_super_.ylo[J] = lowest(near_block_.ylo, b, e);
            near_super_.yhi[J] = highest(near_block_.yhi, b, e);
            update_near_group(J);
        }
        parts_ = threads_ > 1 ? std::max<std::size_t>(1, std::min<std::size_t>(64, n / kMinPart))
                              : 1;
        part_.resize(parts_);
    }

    // The price of server s is now p (prices only rise).
    void set_price(int s, double p) {
        const int i = pos_[static_cast<std::size_t>(s)];
        if (i >= 0) {
            near_.price[static_cast<std::size_t>(i)] = p;
            update_near_block(static_cast<std::size_t>(i) / kBlock);
        } else {
            const std::size_t f = static_cast<std::size_t>(-1 - i);
            far_.price[f] = p;
            far_.w[f] = far_.dc[f] + p;
            update_far_block(f / kBlock);
        }
    }

    // The kSize + 1 smallest values for the request at (x, y), ties by
    // server index; `bound` is at least the (kSize + 1)-th smallest value.
    Smallest select(double x, double y, double bound) {
        const std::size_t nn = near_.index.size(), nf = far_.index.size();
        if (parts_ == 1) {
            Smallest sel;
            sel.bound = bound;
            evaluated_ += scan_part(x, y, 0, nn, 0, nf, sel);
            return sel;
        }
        const std::size_t parts = parts_;
        // Part boundaries at multiples of kGroup in both arrays.
        const std::size_t nb = (nn + kGroup - 1) / kGroup, fb = (nf + kGroup - 1) / kGroup;
        long long evaluated = 0;
#pragma omp parallel for num_threads(threads_) schedule(static) reduction(+ : evaluated)
        for (std::size_t b = 0; b < parts; ++b) {
            Smallest& sel = part_[b];
            sel = Smallest();
            sel.bound = bound;
            const std::size_t n0 = std::min(nn, nb * b / parts * kGroup),
                              n1 = std::min(nn, nb * (b + 1) / parts * kGroup);
            const std::size_t f0 = std::min(nf, fb * b / parts * kGroup),
                              f1 = std::min(nf, fb * (b + 1) / parts * kGroup);
            evaluated += scan_part(x, y, n0, n1, f0, f1, sel);
        }
        evaluated_ += evaluated;
        Smallest all;
        all.bound = bound;
        for (std::size_t b = 0; b < parts; ++b)
            for (int j = 0; j < part_[b].count; ++j) all.offer(part_[b].val[j], part_[b].srv[j]);
        return all;
    }

    // Refills `list` for the request at (x, y) under the current prices.
    void refill(double x, double y, BidList& list) {
        constexpr int K = BidList::kSize;
        // The old list's servers and its floor server: if there are
        // kSize + 1 of them, their largest value now bounds the selection.
        double bound = INFINITY;
        if (list.size == K && list.floor_server >= 0) {
            bound = value(list.floor_server, x, y);
            for (int i = 0; i < K; ++i) bound = std::max(bound, value(list.server[i], x, y));
        }
        const Smallest sel = select(x, y, bound);
        list.size = std::min(sel.count, K);
        for (int i = 0; i < list.size; ++i) {
            const int s = sel.srv[i];
            const auto [set, j] = locate(s);
            const double dx = set->sx[j] - x, dy = set->sy[j] - y;
            list.server[i] = s;
            list.distance[i] = std::sqrt(dx * dx + dy * dy);
        }
        list.floor = sel.count == K + 1 ? sel.val[K] : INFINITY;
        list.floor_server = sel.count == K + 1 ? sel.srv[K] : -1;
    }

    // Values computed, over all scans.
    long long evaluated() const { return evaluated_; }

private:
    static constexpr std::size_t kMinPart = 8192;  // servers per part, at least
    static constexpr double kFar = 8.0;
    struct Servers {
        std::vector<int> index;
        std::vector<double> sx, sy, price;
        // far: |c - s|, |c - s| + price, (c - s) / |c - s|, 1 / (2 (|c - s| + V))
        std::vector<double> dc, w, gx, gy, h;
        std::vector<double> proj;  // near: <e_k, s> at [k size + i]
    };
    struct FarBlocks {  // w >= wmin, h_s >= h and g_s in a box
        std::vector<double> wmin, h, gxlo, gxhi, gylo, gyhi;
    };
    struct NearBlocks {  // price >= pmin, s in a box, price - <e_k, s> >= m[k blocks + j]
        std::vector<double> pmin, xlo, xhi, ylo, yhi, m;
    };

    // Z-order keys of the servers `which` over their bounding box
    // (coordinates quantised to 16 bits).
    static std::vector<std::uint64_t> z_keys(const std::vector<double>& sx,
                                             const std::vector<double>& sy,
                                             const std::vector<int>& which) {
        double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
        for (int s : which) {
            lo[0] = std::min(lo[0], sx[s]);
            hi[0] = std::max(hi[0], sx[s]);
            lo[1] = std::min(lo[1], sy[s]);
            hi[1] = std::max(hi[1], sy[s]);
        }
        auto quantise = [](double v, double l, double h) {
            const double f = h > l ? (v - l) / (h - l) : 0.0;
            return static_cast<std::uint32_t>(std::clamp(f, 0.0, 1.0) * 65535.0);
        };
        std::vector<std::uint64_t> key(which.size());
        for (std::size_t i = 0; i < which.size(); ++i) {
            const std::uint32_t a = quantise(sx[which[i]], lo[0], hi[0]);
            const std::uint32_t b = quantise(sy[which[i]], lo[1], hi[1]);
            std::uint64_t m = 0;
            for (int bit = 0; bit < 16; ++bit)
                m |= (std::uint64_t((a >> bit) & 1u) << (2 * bit)) |
                     (std::uint64_t((b >> bit) & 1u) << (2 * bit + 1));
            key[i] = m;
        }
        return key;
    }

    std::pair<const Servers*, std::size_t> locate(int s) const {
        const int i = pos_[static_cast<std::size_t>(s)];
        return i >= 0 ? std::make_pair(&near_, static_cast<std::size_t>(i))
                      : std::make_pair(&far_, static_cast<std::size_t>(-1 - i));
    }
    double value(int s, double x, double y) const {
        const auto [set, j] = locate(s);
        const double dx = set->sx[j] - x, dy = set->sy[j] - y;
        return std::sqrt(dx * dx + dy * dy) + set->price[j];
    }
    // The smallest w (far) or price (near) of block j, and of its group
    // once the groups exist.
    // The price-dependent minima of block j and of the group that holds it
    // (a group not made yet is left to the constructor).
    void update_far_block(std::size_t j) {
        const std::size_t b = j * kBlock, e = std::min(far_.w.size(), b + kBlock);
        far_block_.wmin[j] = lowest(far_.w, b, e);
        update_far_group(j / kBlock);
    }
    void update_far_group(std::size_t J) {
        if (J >= far_super_.wmin.size()) return;
        const std::size_t gb = J * kBlock, ge = std::min(far_block_.wmin.size(), gb + kBlock);
        far_super_.wmin[J] = lowest(far_block_.wmin, gb, ge);
    }
    void update_near_block(std::size_t j) {
        const std::size_t b = j * kBlock, e = std::min(near_.price.size(), b + kBlock);
        const std::size_t nn = near_.price.size(), blocks = near_block_.pmin.size();
        near_block_.pmin[j] = lowest(near_.price, b, e);
        for (int k = 0; k < kDirections; ++k) {
            double low = INFINITY;
            for (std::size_t i = b; i < e; ++i)
                low = std::min(low, near_.price[i] - near_.proj[k * nn + i]);
            near_block_.m[k * blocks + j] = low;
        }
        update_near_group(j / kBlock);
    }
    void update_near_group(std::size_t J) {
        const std::size_t blocks = near_block_.pmin.size(), groups = near_super_.pmin.size();
        if (J >= groups) return;
        const std::size_t gb = J * kBlock, ge = std::min(blocks, gb + kBlock);
        near_super_.pmin[J] = lowest(near_block_.pmin, gb, ge);
        for (int k = 0; k < kDirections; ++k)
            near_super_.m[k * groups + J] = lowest(near_block_.m, k * blocks + gb, k * blocks + ge);
    }

    // Offers the near servers [n0, n1) and the far servers [f0, f1) (both
    // ranges starting at a multiple of kGroup) to sel, skipping the groups,
    // blocks and far servers whose lower bound is above sel's cutoff. Groups
    // and blocks go in increasing order of their bounds, so that the cutoff
    // falls early and the rest is skipped. Returns how many values it
    // computed.
    long long scan_part(double x, double y, std::size_t n0, std::size_t n1, std::size_t f0,
                        std::size_t f1, Smallest& sel) {
        long long evaluated = 0;
        const double vx = x - cx_, vy = y - cy_;
        const double vlen = std::fabs(vx) + std::fabs(vy);
        // Groups: (bound, index), far ones marked by an index past the near ones.
        std::vector<std::pair<double, std::size_t>>& groups = groups_scratch();
        groups.clear();
        const std::size_t nJ0 = n0 / kGroup, nJ1 = n1 > n0 ? (n1 + kGroup - 1) / kGroup : nJ0;
        const std::size_t fJ0 = f0 / kGroup, fJ1 = f1 > f0 ? (f1 + kGroup - 1) / kGroup : fJ0;
        const std::size_t far_mark = near_super_.pmin.size();
        if (nJ1 > nJ0) {
            box_lower_bounds(near_super_.pmin.data(), near_super_.xlo.data(),
                             near_super_.xhi.data(), near_super_.ylo.data(),
                             near_super_.yhi.data(), near_super_.m.data(),
                             near_super_.pmin.size(), near_super_bound_.data(), nJ0, nJ1, x, y,
                             cmax_);
            for (std::size_t J = nJ0; J < nJ1; ++J)
                if (near_super_bound_[J] <= sel.cutoff())
                    groups.emplace_back(near_super_bound_[J], J);
        }
        if (fJ1 > fJ0) {
            block_lower_bounds(far_super_.wmin.data(), far_super_.h.data(),
                               far_super_.gxlo.data(), far_super_.gxhi.data(),
                               far_super_.gylo.data(), far_super_.gyhi.data(),
                               far_super_bound_.data(), fJ0, fJ1, vx, vy, vlen);
            for (std::size_t J = fJ0; J < fJ1; ++J)
                if (far_super_bound_[J] <= sel.cutoff())
                    groups.emplace_back(far_super_bound_[J], far_mark + J);
        }
        std::sort(groups.begin(), groups.end());
        std::pair<double, std::size_t> blocks[kBlock];
        double val[kBlock], low[kBlock], bmin = 0.0;
        for (const auto& [group_bound, g] : groups) {
            if (!(group_bound <= sel.cutoff())) break;
            const bool far = g >= far_mark;
            const std::size_t J = far ? g - far_mark : g;
            const std::size_t end = far ? f1 : n1;
            const std::size_t jb = J * kBlock,
                              je = std::min((end + kBlock - 1) / kBlock, jb + kBlock);
            if (far)
                block_lower_bounds(far_block_.wmin.data(), far_block_.h.data(),
                                   far_block_.gxlo.data(), far_block_.gxhi.data(),
                                   far_block_.gylo.data(), far_block_.gyhi.data(),
                                   far_bound_.data(), jb, je, vx, vy, vlen);
            else
                box_lower_bounds(near_block_.pmin.data(), near_block_.xlo.data(),
                                 near_block_.xhi.data(), near_block_.ylo.data(),
                                 near_block_.yhi.data(), near_block_.m.data(),
                                 near_block_.pmin.size(), near_bound_.data(), jb, je, x, y,
                                 cmax_);
            const std::vector<double>& bound = far ? far_bound_ : near_bound_;
            int count = 0;
            for (std::size_t j = jb; j < je; ++j)
                if (bound[j] <= sel.cutoff()) blocks[count++] = {bound[j], j};
            std::sort(blocks, blocks + count);
            for (int q = 0; q < count; ++q) {
                if (!(blocks[q].first <= sel.cutoff())) break;
                const std::size_t b = blocks[q].second * kBlock, e = std::min(end, b + kBlock);
                if (!far) {
                    value_block_scan(near_.sx.data() + b, near_.sy.data() + b,
                                     near_.price.data() + b, val, &bmin, 0, e - b, x, y);
                    evaluated += static_cast<long long>(e - b);
                    if (!(bmin <= sel.cutoff())) continue;
                    for (std::size_t i = b; i < e; ++i) sel.offer(val[i - b], near_.index[i]);
                    continue;
                }
                server_lower_bounds(far_.w.data(), far_.h.data(), far_.gx.data(), far_.gy.data(),
                                    low, b, e, vx, vy, vlen);
                for (std::size_t i = b; i < e; ++i) {
                    if (!(low[i - b] <= sel.cutoff())) continue;
                    const double dx = far_.sx[i] - x, dy = far_.sy[i] - y;
                    sel.offer(std::sqrt(dx * dx + dy * dy) + far_.price[i], far_.index[i]);
                    ++evaluated;
                }
            }
        }
        return evaluated;
    }

    // Scratch for the groups of one part: one vector per thread.
    std::vector<std::pair<double, std::size_t>>& groups_scratch() {
        thread_local std::vector<std::pair<double, std::size_t>> groups;
        return groups;
    }

    double cx_ = 0.0, cy_ = 0.0;
    double cmax_ = 0.0;  // at least |x| + |y| of every near server and request
    std::vector<int> pos_;  // near: index in near_; far: -1 - index in far_
    Servers near_, far_;
    FarBlocks far_block_, far_super_;    // blocks of kBlock servers, groups of kBlock blocks
    NearBlocks near_block_, near_super_;
    std::vector<double> far_bound_, near_bound_, far_super_bound_, near_super_bound_;
    int threads_;
    std::size_t parts_ = 1;
    std::vector<Smallest> part_;
    long long evaluated_ = 0;
};

// The best and second-best value d + price over a list (second INFINITY for
// a single entry), and the best entry's server.
void list_best(const BidList& list, const std::vector<double>& price, double& best,
               double& second, int& server) {
    best = second = INFINITY;
    server = -1;
    for (int i = 0; i < list.size; ++i) {
        const double v = list.distance[i] + price[list.server[i]];
        if (v < best) {
            second = best;
            best = v;
            server = list.server[i];
        } else if (v < second) {
            second = v;
        }
    }
}

}  // namespace

ScanSelections scan_selections(const std::vector<double>& sx, const std::vector<double>& sy,
                               const std::vector<double>& rx, const std::vector<double>& ry,
                               std::size_t k, const std::vector<double>& price,
                               const std::vector<double>& raised, double x, double y,
                               int threads) {
    ServerScan scan(sx, sy, rx, ry, k, price, threads);
    BidList list;
    ScanSelections out;
    const auto selection = [&list] {
        std::vector<int> servers(list.server, list.server + list.size);
        if (list.floor_server >= 0) servers.push_back(list.floor_server);
        return servers;
    };
    scan.refill(x, y, list);
    out.first = selection();
    for (std::size_t s = 0; s < raised.size(); ++s)
        if (raised[s] != price[s]) scan.set_price(static_cast<int>(s), raised[s]);
    scan.refill(x, y, list);
    out.second = selection();
    return out;
}

AuctionResult auction(const std::vector<double>& sx, const std::vector<double>& sy,
                      const std::vector<double>& rx, const std::vector<double>& ry,
                      std::size_t k, double eps_start, double eps_final, int threads,
                      const AuctionStart* start,
                      const std::function<void(const std::string&)>& progress) {
    const std::size_t n = sx.size();
    AuctionResult a;
    a.price = start != nullptr ? start->price : std::vector<double>(n, 0.0);
    a.partner.assign(k, -1);
    std::vector<int> owner(n, -1), todo;
    std::vector<BidList> lists(k);
    ServerScan scan(sx, sy, rx, ry, k, a.price, threads);
    double eps = std::max(eps_start, eps_final);
    std::vector<double> slack;
    if (start != nullptr) {
        slack.resize(k);
        for (std::size_t r = 0; r < k; ++r) {
            throw_if_cancelled();
            scan.refill(rx[r], ry[r], lists[r]);
            ++a.scans;
            const int s = start->partner[r];
            double best = 0.0, second = 0.0;
            int top = -1;
            list_best(lists[r], a.price, best, second, top);
            if (s < 0) {
                slack[r] = INFINITY;
                continue;
            }
            const double dx = sx[s] - rx[r], dy = sy[s] - ry[r];
            slack[r] = std::sqrt(dx * dx + dy * dy) + a.price[s] - best;
        }
        std::vector<double> sorted = slack;
        const std::size_t q = std::min(k - 1, k * 9 / 10);
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(q),
                         sorted.end());
        eps = std::max(std::min(sorted[q], eps), eps_final);
    }
    for (bool first_phase = true;; first_phase = false) {
        std::fill(owner.begin(), owner.end(), -1);
        std::fill(a.partner.begin(), a.partner.end(), -1);
        todo.clear();
        for (std::size_t r = k; r-- > 0;) {
            if (first_phase && start != nullptr) {
                const int s = start->partner[r];
                if (s >= 0 && owner[s] < 0 && slack[r] <= eps) {
                    owner[s] = static_cast<int>(r);
                    a.partner[r] = s;
                    continue;
                }
            }
            todo.push_back(static_cast<int>(r));
        }
        const long long phase_bids = a.bids;
        while (!todo.empty()) {
            throw_if_cancelled();
            const int r = todo.back();
            todo.pop_back();
            BidList& list = lists[r];
            double best = INFINITY, second = INFINITY;
            int s = -1;
            list_best(list, a.price, best, second, s);
            if (!(list.size > 0 && best <= list.floor)) {
                scan.refill(rx[r], ry[r], list);
                ++a.scans;
                list_best(list, a.price, best, second, s);
            }
            second = std::min(second, list.floor);
            if (!(second < INFINITY)) second = best;  // a single server
            ++a.bids;
            a.price[s] += (second - best) + eps;
            scan.set_price(s, a.price[s]);
            if (owner[s] >= 0) {
                a.partner[owner[s]] = -1;
                todo.push_back(owner[s]);
            }
            owner[s] = r;
            a.partner[r] = s;
            if (progress && (a.bids & 0xffff) == 0) {
                char e[32];
                std::snprintf(e, sizeof e, "%.3g", eps);
                progress("auction phase " + std::to_string(a.phases + 1) + ", epsilon " + e +
                         ": " + std::to_string(todo.size()) +
                         " requests bidding, " + std::to_string(a.bids - phase_bids) +
                         " bids this phase");
            }
        }
        ++a.phases;
        if (progress)
            progress("auction phase " + std::to_string(a.phases) + ": " +
                     std::to_string(scan.evaluated()) + " values computed in " +
                     std::to_string(a.scans) + " scans of " + std::to_string(n) + " servers");
        if (eps <= eps_final) break;
        eps = std::max(eps / 5.0, eps_final);
    }
    return a;
}

}  // namespace optimum
