#include "matching/online_dynamic_matching.h"

#include "geometry/cancel.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "geometry/format.h"
#include "matching/int_arith.h"

using lx_int::clamp_int;
using lx_int::trunc_i64;
using lx_int::trunc_int;

PromotionPastLastLevel::PromotionPastLastLevel(const Point_np& p)
    : std::runtime_error("Request promoted past the last level: " + format_coords(p)), point(p) {}

OnlineDynamicMatching::OnlineDynamicMatching(int dim_, double delta_, double coord_min_,
                                             double coord_max_)
    : dim(dim_), delta(delta_) {
    eps = 0.2;
    // A = ceil(log3(2 / (9 delta) - 1)), the logarithm taken as ln / ln 3.
    const double arg = 2.0 / (delta * 9.0) - 1.0;
    int A = 0;
    if (arg > 0.0) {
        const double a = std::ceil(std::log(arg) / 1.0986122886681098);
        if (std::isfinite(a) && a >= -1.0) A = trunc_int(a);
    }
    const int B = std::max(1, trunc_int(std::floor(1.0 / eps)));
    L = std::min(A, B);
    coord_min = coord_min_;
    coord_max = coord_max_;
}

void OnlineDynamicMatching::add_server(const Point_np& point) { servers.emplace_back(point, L); }

double OnlineDynamicMatching::phi(int a) const { return (2 * delta) * std::pow(3, a); }

double OnlineDynamicMatching::level_divisor_formula(int a) const {
    return std::pow(static_cast<double>(servers.size()), phi(a)) * (2 * std::pow(1 + eps, 2));
}

double OnlineDynamicMatching::y_max_formula(int a) const {
    return std::pow(static_cast<double>(servers.size()), phi(a)) * (25.0 / eps);
}

void OnlineDynamicMatching::refresh_level_constants() const {
    const double n = static_cast<double>(servers.size());
    if (n == constants_n_ && delta == constants_delta_ && eps == constants_eps_ && L == constants_L_) return;
    level_divisor_.clear();
    level_cap_.clear();
    for (int a = 0; a <= L + 1; ++a) {
        level_divisor_.push_back(level_divisor_formula(a));
        level_cap_.push_back(y_max_formula(a));
    }
    constants_n_ = n;
    constants_delta_ = delta;
    constants_eps_ = eps;
    constants_L_ = L;
}

double OnlineDynamicMatching::y_max(int a) const {
    refresh_level_constants();
    if (a >= 0 && static_cast<std::size_t>(a) < level_cap_.size()) return level_cap_[static_cast<std::size_t>(a)];
    return y_max_formula(a);
}

double OnlineDynamicMatching::scaled_distance(int level, const Point_np& server_point,
                                              const Point_np& request_point, double w) const {
    refresh_level_constants();
    const double n = static_cast<double>(servers.size());
    double sd = std::ceil((n * (2 * server_point.distance(request_point))) / (eps * w));
    for (int a = 1; a <= level; ++a) {
        const double divisor = static_cast<std::size_t>(a - 1) < level_divisor_.size()
                                   ? level_divisor_[static_cast<std::size_t>(a - 1)]
                                   : level_divisor_formula(a - 1);
        sd = std::ceil(sd / divisor);
    }
    return sd;
}

Edge_np OnlineDynamicMatching::find_admissible_edge(AlgorithmState& state, int request_index,
                                                    int level) {
    ++searches;
    const int j = level;
    const Request_np& r = state.requests[static_cast<std::size_t>(request_index)];
    const int ry = r.y[static_cast<std::size_t>(j)];
    // scaled_distance(j, server, request, omega) with its constants taken
    // once: the same operations in the same order, so the same doubles.
    refresh_level_constants();
    const double n = static_cast<double>(servers.size());
    const double den = eps * state.omega;
    const CoordArray& rc = r.point.coords;
    int candidate = -1;
    double min_slack = INF_np;
    for (std::size_t i = 0; i < state.servers.size(); ++i) {
        const Server_np& s = state.servers[i];
        const CoordArray& sc = s.point.coords;
        double d;
        if (sc.size() == 2 && rc.size() == 2) {
            const double dx = sc[0] - rc[0];
            const double dy = sc[1] - rc[1];
            double sum = 0.0;
            sum = dx * dx + sum;
            sum = dy * dy + sum;
            d = std::sqrt(sum);
        } else {
            d = s.point.distance(r.point);
        }
        double sd = std::ceil((n * (2 * d)) / den);
        for (int a = 1; a <= j; ++a) {
            const double divisor = static_cast<std::size_t>(a - 1) < level_divisor_.size()
                                       ? level_divisor_[static_cast<std::size_t>(a - 1)]
                                       : level_divisor_formula(a - 1);
            sd = std::ceil(sd / divisor);
        }
        const int sy = s.y[static_cast<std::size_t>(j)];
        const bool is_free = s.matched_request == -1;
        const bool eligible =
            is_free || state.requests[static_cast<std::size_t>(s.matched_request)].level >= j;
        if (eligible) {
            const double slack = (sd - ry) - sy;
            if (slack < min_slack) min_slack = slack;
        }
        const bool tight = static_cast<double>(std::int64_t{sy} + ry) == sd + 1.0;
        if (tight && is_free) return Edge_np(static_cast<int>(i), request_index);
        if (tight && !is_free && eligible && candidate == -1) candidate = static_cast<int>(i);
    }
    return Edge_np(candidate, trunc_int(min_slack));
}

void OnlineDynamicMatching::report_no_free_server(const Point_np& point) {
    std::fprintf(stderr, "No free server for request: %s\n", format_coords(point).c_str());
    std::fflush(stderr);
}

int OnlineDynamicMatching::starting_dual_plain(const AlgorithmState& state, const Point_np& point) const {
    int y0 = trunc_int(y_max(0));
    for (const Server_np& s : state.servers) {
        const std::int64_t t = trunc_i64(scaled_distance(0, s.point, point, state.omega)) + 1 - s.y[0];
        if (t < y0) y0 = clamp_int(t);
    }
    return y0;
}

void OnlineDynamicMatching::insert_plain(AlgorithmState& state, const Point_np& point) {
    const bool has_free = std::any_of(state.servers.begin(), state.servers.end(),
                                      [](const Server_np& s) { return s.matched_request == -1; });
    if (!has_free) {
        report_no_free_server(point);
        return;
    }

    const int k = static_cast<int>(state.requests.size());
    state.add_request(Request_np(point, L));
    int cur = k;
    state.requests.back().y[0] = starting_dual_plain(state, point);

    int j = 0;
    while (cur != -1) {
        Request_np& R = state.requests[static_cast<std::size_t>(cur)];
        if (promote_if_capped(R, j)) continue;
        int& ry = R.y[static_cast<std::size_t>(j)];
        const Edge_np e = find_admissible_edge(state, cur, j);
        if (e.server_index == -1) {
            ry = clamp_int(std::int64_t{ry} + e.value + 1);
            continue;
        }
        take_server(state, e.server_index, cur, j);
    }
}

bool OnlineDynamicMatching::promote_if_capped(Request_np& R, int& j) {
    int& ry = R.y[static_cast<std::size_t>(j)];
    const double cap = y_max(j);
    // A dual saturated at the int maximum counts as having reached its cap.
    if (!(static_cast<double>(ry) >= cap || ry == lx_int::kIntMax)) return false;
    ry = trunc_int(cap);
    j = j + 1;
    if (j == L + 2) {
        throw PromotionPastLastLevel(R.point);
    }
    R.level = j;
    return true;
}

void OnlineDynamicMatching::take_server(AlgorithmState& state, int server, int& cur, int& j) {
    Server_np& s = state.servers[static_cast<std::size_t>(server)];
    int& sy = s.y[static_cast<std::size_t>(j)];
    sy = clamp_int(std::int64_t{sy} - 1);
    if (s.matched_request == -1) {
        s.matched_request = cur;
        cur = -1;
    } else {
        const int prev = s.matched_request;
        s.matched_request = cur;
        cur = prev;
        j = state.requests[static_cast<std::size_t>(prev)].level;
    }
}

void OnlineDynamicMatching::initialize_solutions() {
    states.clear();
    states.emplace_back(servers, 1.0);
    states.emplace_back(servers, 1.0);
    // A state holds at most one request per server: room for them all from
    // the start, so that no request list is copied while it grows (pages
    // that are never reached are never touched).
    for (AlgorithmState& st : states) st.requests.reserve(servers.size());
    states_changed();
}

double OnlineDynamicMatching::big_phi(int a) const {
    return std::ceil(((std::pow(3, a) - 1.0) / 2.0) * (2 * delta));
}

bool OnlineDynamicMatching::verify_solution(const AlgorithmState& state) const {
    // One pass over the requests: a histogram of levels gives every count of
    // requests at level i or above (exact as doubles).
    constexpr int kMaxHistogram = 64;
    std::int64_t histogram[kMaxHistogram + 1] = {};
    double m = 0.0;
    bool small_levels = true;
    for (const Request_np& r : state.requests) {
        if (static_cast<double>(r.level) > m) m = static_cast<double>(r.level);
        if (r.level > kMaxHistogram) {
            small_levels = false;
        } else if (r.level >= 0) {
            ++histogram[r.level];
        }
    }
    const double N = static_cast<double>(state.servers.size());
    if (!small_levels) {
        for (int i = 0; static_cast<double>(i) <= m; ++i) {
            if (state.get_number_of_requests_level(i) > std::pow(N, 1.0 - big_phi(i))) return false;
        }
        return true;
    }
    const int top = static_cast<int>(m);
    std::int64_t at_or_above = 0;
    double counts[kMaxHistogram + 1];
    for (int i = top; i >= 0; --i) {
        at_or_above += histogram[i];
        counts[i] = static_cast<double>(at_or_above);
    }
    for (int i = 0; i <= top; ++i) {
        if (counts[i] > std::pow(N, 1.0 - big_phi(i))) return false;
    }
    return true;
}

void OnlineDynamicMatching::clean_solution(AlgorithmState& state) {
    forget_near();
    if (!states.empty() && &state == &states[0]) states_changed();
    state.requests.clear();
    for (Server_np& s : state.servers) {
        s.reset_matched_request();
        s.reset_y();
    }
}

bool OnlineDynamicMatching::rebuild_must_fail(const AlgorithmState& committed, const Point_np& point,
                                             double w) const {
    // Why the count decides. Within a rebuild every server dual starts at 0
    // and only falls, a matched server stays matched, and a request takes a
    // server only at its own level, after its dual there was found below the
    // level's cap. So a request still at level 0 at the end holds a server s
    // it took at level 0 with sd0 + 1 = y_r + y_s <= y_r < y_max(0); at most
    // as many requests as there are such servers stay at level 0, and the
    // others count against the quota of level 1.
    // Promotion past L + 1 needs a level-(L + 1) dual at its cap, but every
    // raise sets the dual to the smallest key + 1 over eligible servers, and
    // free servers are eligible with key sdL+1 (duals 0). While at most
    // n - m servers are out of reach, one of the n - m + 1 or more free ones
    // is in reach.
    // Both tests bound each scaled distance through the box of the request
    // points: the nearest and the farthest point of the box, per coordinate.
    // Rounded subtraction, squares, sums, the square root and each rounding
    // of the scaled distance are monotone, so the bounds hold for the doubles
    // the insertions compute.
    const std::size_t n_servers = committed.servers.size();
    const std::size_t m = committed.requests.size() + 1;
    if (m > n_servers) return false;
    const std::size_t dim = point.coords.size();
    const auto usable = [dim](const Point_np& p) {
        if (p.coords.size() != dim) return false;
        for (double c : p.coords) {
            if (!std::isfinite(c)) return false;
        }
        return true;
    };
    if (!usable(point)) return false;
    std::vector<double> lo(point.coords.begin(), point.coords.end()), hi = lo;
    for (const Request_np& r : committed.requests) {
        if (!usable(r.point)) return false;
        for (std::size_t d = 0; d < dim; ++d) {
            lo[d] = std::min(lo[d], r.point.coords[d]);
            hi[d] = std::max(hi[d], r.point.coords[d]);
        }
    }
    const double quota = std::pow(static_cast<double>(n_servers), 1.0 - big_phi(1));
    const double cap0 = y_max(0);
    Point_np near = point;
    std::size_t reachable = 0;
    const auto too_many_leave_level_0 = [&] { return static_cast<double>(m - reachable) > quota; };
    for (const Server_np& s : committed.servers) {
        if (!usable(s.point)) return false;
        for (std::size_t d = 0; d < dim; ++d) near.coords[d] = std::min(std::max(s.point.coords[d], lo[d]), hi[d]);
        if (scaled_distance(0, s.point, near, w) + 1.0 < cap0) {
            ++reachable;
            if (!too_many_leave_level_0()) return false;  // no need to look further
        }
    }
    if (!too_many_leave_level_0()) return false;
    // A dual saturated at the int maximum is promoted too, so a server in
    // reach keeps the dual below both.
    const double cap_top = std::min(y_max(L + 1), static_cast<double>(lx_int::kIntMax));
    Point_np far = point;
    std::size_t out_of_reach = 0;
    for (const Server_np& s : committed.servers) {
        for (std::size_t d = 0; d < dim; ++d) {
            const double c = s.point.coords[d];
            far.coords[d] = std::fabs(c - lo[d]) >= std::fabs(c - hi[d]) ? lo[d] : hi[d];
        }
        if (!(scaled_distance(L + 1, s.point, far, w) + 1.0 < cap_top) && ++out_of_reach > n_servers - m) {
            return false;
        }
    }
    return true;
}

std::vector<Point_np> OnlineDynamicMatching::optimal_server(AlgorithmState& state) {
    std::vector<Point_np> points;
    for (const Server_np& s : state.servers) {
        if (s.matched_request == -1) points.push_back(s.point);
    }
    return points;
}

void OnlineDynamicMatching::match_request(const Point_np& point) {
    if (states.empty()) initialize_solutions();
    time_distance = 0.0;
    time_find_admissible = 0.0;
    time_dual_update = 0.0;
    time_match_request = 0.0;

    // Hand-over: once the committed state has exactly `threshold` free
    // servers, they go to the residual-graph matcher, which serves this and
    // every later request; the level-based states stay frozen from then on.
    if (!switched) {
        const long long free_servers = static_cast<long long>(states[0].servers.size()) -
                                       static_cast<long long>(states[0].requests.size());
        if (free_servers == threshold) {
            metric_matcher.loadServers(optimal_server(states[0]));
            switched = true;
        }
    }
    if (switched) {
        metric_matcher.processRequest(point);
        return;
    }

    AlgorithmState& committed = states[0];
    AlgorithmState& work = states[1];
    if (!index_mirrors_committed_) {
        index_mirrors_committed_ = prepare_index(committed);
        level_count_valid_ = false;
    }
    if (index_mirrors_committed_ && !level_count_valid_) committed_replaced();
    if (!index_mirrors_committed_ || !level_count_valid_ || !committed_quota_holds(level_count_)) {
        index_mirrors_committed_ = false;
        level_count_valid_ = false;
        distance_valid_ = false;
        match_request_plain(point);
        return;
    }

    // First pass straight into the committed state, journaled: on success the
    // same changes are copied into the working copy; on a failed quota the
    // committed state is restored and the rebuild runs in the working copy.
    // Until the end the bookkeeping counts as stale (an insertion may throw).
    index_mirrors_committed_ = false;
    level_count_valid_ = false;
    const bool had_distances = distance_valid_;
    distance_valid_ = false;
    journal_.start(committed);
    committed.set_omega(omega);
    insert_indexed(committed, point, &journal_);
    level_trial_ = level_count_;
    bool counted = true;
    const auto count_level = [&](int level, std::int64_t step) {
        if (level < 0 || static_cast<std::size_t>(level) >= level_trial_.size()) {
            counted = false;
        } else {
            level_trial_[static_cast<std::size_t>(level)] += step;
        }
    };
    for (std::size_t t = 0; t < journal_.requests.size(); ++t) {
        count_level(journal_.request_level[t], -1);
        count_level(committed.requests[static_cast<std::size_t>(journal_.requests[t])].level, 1);
    }
    for (std::size_t k = journal_.requests_before; k < committed.requests.size(); ++k) {
        count_level(committed.requests[k].level, 1);
    }
    if (counted ? committed_quota_holds(level_trial_) : verify_solution(committed)) {
        level_count_.swap(level_trial_);
        level_count_valid_ = counted;
        distance_valid_ = had_distances;
        commit_journal(committed, journal_);
        replay(committed, work, journal_);
        index_mirrors_committed_ = true;
        return;
    }
    undo(committed, journal_);
    work = committed;
    bool indexed = false;
    bool passed = false;
    do {
        omega = 2 * omega;
        clean_solution(work);
        work.set_omega(omega);
        if (rebuild_must_fail(committed, point, omega)) {
            ++rebuilds_skipped;
            continue;
        }
        indexed = prepare_index(work);
        const auto insert = [&](const Point_np& p) {
            if (indexed) {
                insert_indexed(work, p, nullptr);
            } else {
                insert_plain(work, p);
            }
        };
        for (const Request_np& r : committed.requests) {
            throw_if_cancelled();
            insert(r.point);
        }
        insert(point);
        passed = verify_solution(work);
    } while (!passed);
    committed = work;
    // The lists taken in the working copy hold for its copy.
    if (near_state_ == &work) near_state_ = &committed;
    index_mirrors_committed_ = indexed;
    committed_replaced();
}

void OnlineDynamicMatching::states_changed() {
    forget_near();
    index_mirrors_committed_ = false;
    level_count_valid_ = false;
    distance_valid_ = false;
}

void OnlineDynamicMatching::committed_replaced() {
    distance_valid_ = false;
    level_count_valid_ = false;
    if (states.empty()) return;
    level_count_.assign(static_cast<std::size_t>(L) + 2, 0);
    for (const Request_np& r : states[0].requests) {
        if (r.level < 0 || static_cast<std::size_t>(r.level) >= level_count_.size()) return;
        ++level_count_[static_cast<std::size_t>(r.level)];
    }
    level_count_valid_ = true;
}

bool OnlineDynamicMatching::committed_quota_holds(const std::vector<std::int64_t>& level_count) const {
    // verify_solution from the counts: m is the largest level in use (0
    // without requests), and level i holds while the requests at level i or
    // above number at most N^(1 - big_phi(i)).
    int top = 0;
    for (std::size_t i = level_count.size(); i-- > 0;) {
        if (level_count[i] > 0) {
            top = static_cast<int>(i);
            break;
        }
    }
    const double N = static_cast<double>(states[0].servers.size());
    std::int64_t at_or_above = 0;
    for (int i = static_cast<int>(level_count.size()) - 1; i > top; --i) at_or_above += level_count[static_cast<std::size_t>(i)];
    for (int i = top; i >= 0; --i) {
        at_or_above += level_count[static_cast<std::size_t>(i)];
        if (static_cast<double>(at_or_above) > std::pow(N, 1.0 - big_phi(i))) return false;
    }
    return true;
}

void OnlineDynamicMatching::commit_journal(const AlgorithmState& committed, const Journal& jr) {
    if (!distance_valid_ || distance_.size() != committed.servers.size()) {
        distance_valid_ = false;
        return;
    }
    for (int i : jr.servers) {
        const std::size_t k = static_cast<std::size_t>(i);
        const Server_np& s = committed.servers[k];
        const bool matched = s.matched_request != -1;
        distance_[k] =
            matched ? s.point.distance(committed.requests[static_cast<std::size_t>(s.matched_request)].point) : 0.0;
        cost_blocks_[k / kCostBlock].dirty = true;
        cost_supers_[k / (kCostBlock * kCostSuper)].dirty = true;
    }
}

void OnlineDynamicMatching::match_request_plain(const Point_np& point) {
    forget_near();
    AlgorithmState& committed = states[0];
    AlgorithmState& work = states[1];
    work = committed;
    do {
        if (verify_solution(work)) {
            work.set_omega(omega);
        } else {
            omega = 2 * omega;
            clean_solution(work);
            work.set_omega(omega);
            for (std::size_t i = 0; i < committed.requests.size(); ++i) {
                insert_plain(work, committed.requests[i].point);
            }
        }
        insert_plain(work, point);
    } while (!verify_solution(work));
    committed = work;
}

void OnlineDynamicMatching::match_request_in_state(AlgorithmState& state, const Point_np& point) {
    // The index is made to mirror `state`; if that is the committed state, it
    // changes here outside match_request.
    index_mirrors_committed_ = false;
    if (!states.empty() && &state == &states[0]) states_changed();
    if (prepare_index(state)) {
        insert_indexed(state, point, nullptr);
    } else {
        insert_plain(state, point);
    }
}

bool OnlineDynamicMatching::prepare_index(const AlgorithmState& state) {
    forget_near();
    // The level-0 search treats every matched server as eligible, which
    // needs every request level to be at least 0.
    for (const Request_np& r : state.requests) {
        if (r.level < 0) return false;
    }
    if (index_usable_ && index_.size() == state.servers.size() && index_.sync(state)) return true;
    index_usable_ = index_.build(state.servers) && index_.sync(state);
    return index_usable_;
}

void OnlineDynamicMatching::Journal::start(const AlgorithmState& state) {
    servers.clear();
    server_match.clear();
    server_y_at.clear();
    server_y.clear();
    requests.clear();
    request_level.clear();
    request_y_at.clear();
    request_y.clear();
    if (server_mark.size() < state.servers.size()) server_mark.resize(state.servers.size(), 0);
    if (request_mark.size() < state.requests.size()) request_mark.resize(state.requests.size(), 0);
    if (++mark == 0) {
        std::fill(server_mark.begin(), server_mark.end(), 0);
        std::fill(request_mark.begin(), request_mark.end(), 0);
        mark = 1;
    }
    requests_before = state.requests.size();
    omega_before = state.omega;
}

void OnlineDynamicMatching::Journal::touch_server(const AlgorithmState& state, int i) {
    const std::size_t k = static_cast<std::size_t>(i);
    if (server_mark[k] == mark) return;
    server_mark[k] = mark;
    servers.push_back(i);
    const Server_np& s = state.servers[k];
    server_match.push_back(s.matched_request);
    server_y_at.push_back(server_y.size());
    // A few ints: element by element, no call of a general copy.
    for (const int v : s.y) server_y.push_back(v);
}

void OnlineDynamicMatching::Journal::touch_request(const AlgorithmState& state, int i) {
    const std::size_t k = static_cast<std::size_t>(i);
    if (k >= requests_before || request_mark[k] == mark) return;
    request_mark[k] = mark;
    requests.push_back(i);
    const Request_np& r = state.requests[k];
    request_level.push_back(r.level);
    request_y_at.push_back(request_y.size());
    for (const int v : r.y) request_y.push_back(v);
}

void OnlineDynamicMatching::undo(AlgorithmState& state, const Journal& jr) {
    forget_near();
    for (std::size_t t = 0; t < jr.servers.size(); ++t) {
        Server_np& s = state.servers[static_cast<std::size_t>(jr.servers[t])];
        const std::size_t end = t + 1 < jr.servers.size() ? jr.server_y_at[t + 1] : jr.server_y.size();
        s.matched_request = jr.server_match[t];
        s.y.assign(jr.server_y.begin() + static_cast<std::ptrdiff_t>(jr.server_y_at[t]),
                   jr.server_y.begin() + static_cast<std::ptrdiff_t>(end));
        index_.set_server(jr.servers[t], s.y[0], s.matched_request == -1);
    }
    for (std::size_t t = 0; t < jr.requests.size(); ++t) {
        Request_np& r = state.requests[static_cast<std::size_t>(jr.requests[t])];
        const std::size_t end = t + 1 < jr.requests.size() ? jr.request_y_at[t + 1] : jr.request_y.size();
        r.level = jr.request_level[t];
        r.y.assign(jr.request_y.begin() + static_cast<std::ptrdiff_t>(jr.request_y_at[t]),
                   jr.request_y.begin() + static_cast<std::ptrdiff_t>(end));
    }
    state.requests.resize(jr.requests_before);
    state.omega = jr.omega_before;
}

void OnlineDynamicMatching::replay(const AlgorithmState& from, AlgorithmState& to, const Journal& jr) {
    if (to.servers.size() != from.servers.size() || to.requests.size() != jr.requests_before) {
        to = from;
        return;
    }
    // Dual vectors of one length are copied element by element.
    const auto copy_y = [](const DualArray& a, DualArray& b) {
        if (a.size() == b.size()) {
            for (std::size_t t = 0; t < a.size(); ++t) b[t] = a[t];
        } else {
            b = a;
        }
    };
    for (int i : jr.servers) {
        const std::size_t k = static_cast<std::size_t>(i);
        to.servers[k].matched_request = from.servers[k].matched_request;
        copy_y(from.servers[k].y, to.servers[k].y);
    }
    for (int i : jr.requests) {
        const std::size_t k = static_cast<std::size_t>(i);
        copy_y(from.requests[k].y, to.requests[k].y);
        to.requests[k].level = from.requests[k].level;
    }
    for (std::size_t k = jr.requests_before; k < from.requests.size(); ++k) to.requests.push_back(from.requests[k]);
    to.omega = from.omega;
}

void OnlineDynamicMatching::insert_indexed(AlgorithmState& state, const Point_np& point, Journal* jr) {
    if (index_.free_count() == 0) {
        report_no_free_server(point);
        return;
    }
    const Level0Index::Scale scale{static_cast<double>(servers.size()), eps, state.omega};
    // The request region: the box of every request point inserted so far,
    // set again for each scale, and when a request falls outside it (at
    // most once per n searches); not before the box holds kRegionMinPoints.
    if (point.coords.size() == 2 && std::isfinite(point.coords[0]) && std::isfinite(point.coords[1])) {
        const double px = point.coords[0], py = point.coords[1];
        if (seen_count_ == 0) {
            seen_x0_ = seen_x1_ = px;
            seen_y0_ = seen_y1_ = py;
        }
        seen_x0_ = std::min(seen_x0_, px);
        seen_x1_ = std::max(seen_x1_, px);
        seen_y0_ = std::min(seen_y0_, py);
        seen_y1_ = std::max(seen_y1_, py);
        ++seen_count_;
        if (seen_count_ >= kRegionMinPoints &&
            (!index_.region_for(scale) ||
             (!index_.region_holds(px, py, scale) && index_.searches_since_region() >= servers.size()))) {
            index_.set_region(seen_x0_, seen_x1_, seen_y0_, seen_y1_, scale);
        }
    }

    index_.before_search(scale);
    near_for(state, scale);
    const int k = static_cast<int>(state.requests.size());
    state.add_request(Request_np(point, L));
    int cur = k;
    if (index_.exact_for(point, scale)) {
        int y0 = trunc_int(y_max(0));
        const std::int64_t m = index_.min_key(point.coords[0], point.coords[1], scale, std::int64_t{y0} - 1);
        if (m + 1 < y0) y0 = clamp_int(m + 1);
        state.requests.back().y[0] = y0;
        near_take(static_cast<std::size_t>(k), point, scale, m);
    } else {
        state.requests.back().y[0] = starting_dual_plain(state, point);
    }

    // The answer of the next level-0 search, known from the previous one when
    // that one found nothing tight and only raised the request's dual.
    bool reuse_valid = false;
    int reuse_request = -1, reuse_dual = 0;
    Edge_np reuse_edge;

    int j = 0;
    while (cur != -1) {
        throw_if_cancelled();  // one insertion can take seconds on clustered points
        if (jr) jr->touch_request(state, cur);
        Request_np& R = state.requests[static_cast<std::size_t>(cur)];
        if (promote_if_capped(R, j)) continue;
        int& ry = R.y[static_cast<std::size_t>(j)];
        Edge_np e;
        if (j == 0 && reuse_valid && reuse_request == cur && reuse_dual == ry) {
            ++searches;
            // Nothing changed since the search that set this dual: its
            // minimum-key servers are now exactly the tight ones.
            e = reuse_edge;
        } else if (j == 0 && index_.exact_for(R.point, scale)) {
            ++searches;
            index_.before_search(scale);
            Level0Index::TightResult t;
            if (!near_answer(static_cast<std::size_t>(cur), std::int64_t{ry} - 1, t) &&
                !near_retake(static_cast<std::size_t>(cur), R.point, scale, std::int64_t{ry} - 1, t)) {
                t = index_.tight(R.point.coords[0], R.point.coords[1], scale, std::int64_t{ry} - 1);
                near_take(static_cast<std::size_t>(cur), R.point, scale, t.min_key);
            }
            if (t.free_tight >= 0) {
                e = Edge_np(t.free_tight, cur);
            } else {
                e = Edge_np(t.matched_tight, trunc_int(static_cast<double>(t.min_key - ry)));
                if (e.server_index == -1 && t.min_key + 1 <= lx_int::kIntMax &&
                    std::int64_t{ry} + e.value + 1 == t.min_key + 1) {
                    reuse_valid = true;
                    reuse_request = cur;
                    reuse_dual = static_cast<int>(t.min_key + 1);
                    reuse_edge = t.free_at_min >= 0 ? Edge_np(t.free_at_min, cur)
                                                    : Edge_np(t.matched_at_min, -1);
                }
            }
        } else {
            e = find_admissible_edge(state, cur, j);
        }
        if (e.server_index == -1) {
            ry = clamp_int(std::int64_t{ry} + e.value + 1);
            continue;
        }
        reuse_valid = false;
        if (jr) jr->touch_server(state, e.server_index);
        take_server(state, e.server_index, cur, j);
        index_.set_server(e.server_index, state.servers[static_cast<std::size_t>(e.server_index)].y[0], false);
    }
}

bool OnlineDynamicMatching::near_worth() {
    // A list costs about one search to take; it pays while the lists answer
    // at least as many searches as are taken. Otherwise every 32nd chance
    // still takes one, to notice when they pay again.
    if (near_takes_ >= 1024) {
        near_takes_ /= 2;
        near_hits_ /= 2;
    }
    if (near_hits_ < near_takes_ && (++near_probe_ & 31u) != 0) return false;
    ++near_takes_;
    return true;
}

void OnlineDynamicMatching::forget_near() {
    if (++near_epoch_ == 0) {
        std::fill(near_tag_.begin(), near_tag_.end(), 0);
        near_epoch_ = 1;
    }
}

void OnlineDynamicMatching::near_for(const AlgorithmState& state, const Level0Index::Scale& scale) {
    if (&state == near_state_ && scale.n == near_n_ && scale.den == near_den_ && index_.layout() == near_layout_) {
        return;
    }
    forget_near();
    near_layout_ = index_.layout();
    near_state_ = &state;
    near_n_ = scale.n;
    near_den_ = scale.den;
}

bool OnlineDynamicMatching::near_take(std::size_t k, const Point_np& point, const Level0Index::Scale& scale,
                                      std::int64_t from) {
    if (k >= near_tag_.size() && near_tag_.size() < kNearSlots) {
        // Until the table has kNearSlots entries every request held in it
        // has an index below its size, so its slot stays the same when the
        // table grows.
        std::size_t size = near_tag_.empty() ? 64 : near_tag_.size();
        while (size <= k && size < kNearSlots) size *= 2;
        near_tag_.resize(size, 0);
        near_owner_.resize(size, 0);
        near_count_.resize(size, 0);
        near_limit_.resize(size, 0);
        near_.resize(size * kNearCap);
    }
    const std::size_t t = near_slot(k);
    near_tag_[t] = 0;
    if (from > INT64_MAX - kNearMargin || !near_worth()) return false;
    std::int64_t limit = from + kNearMargin;
    std::size_t count = 0;
    if (!index_.collect(point.coords[0], point.coords[1], scale, limit, kNearCap, &near_[t * kNearCap], count)) {
        return false;
    }
    near_owner_[t] = static_cast<std::uint32_t>(k);
    near_count_[t] = static_cast<std::uint32_t>(count);
    near_limit_[t] = limit;
    near_tag_[t] = near_epoch_;
    return true;
}

bool OnlineDynamicMatching::near_held(std::size_t k) const {
    if (near_tag_.empty()) return false;
    const std::size_t t = near_slot(k);
    return near_tag_[t] == near_epoch_ && near_owner_[t] == k;
}

bool OnlineDynamicMatching::near_retake(std::size_t k, const Point_np& point, const Level0Index::Scale& scale,
                                       std::int64_t target, Level0Index::TightResult& res) {
    if (!near_held(k)) return false;
    // The request's list no longer decides its search: the keys have grown
    // past the list's limit, or the target has. A new list a margin above
    // both usually does.
    if (!near_take(k, point, scale, std::max(near_limit_[near_slot(k)], target))) return false;
    return near_answer(k, target, res);
}

bool OnlineDynamicMatching::near_answer(std::size_t k, std::int64_t target, Level0Index::TightResult& res) {
    if (!near_held(k)) return false;
    const std::size_t t = near_slot(k);
    if (!index_.tight_from(&near_[t * kNearCap], near_count_[t], near_limit_[t], target, res)) return false;
    ++near_hits_;
    return true;
}

namespace {
std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
constexpr std::uint64_t kExponentBits = 0x7ff0000000000000ull;
}  // namespace

void OnlineDynamicMatching::record_run(CostBlock& blk, double in, double out, bool tie) {
    const std::uint64_t exponent = bits_of(in) & kExponentBits;
    const bool normal = std::isfinite(in) && in > 0.0 && exponent != 0;
    blk.in = in;
    blk.out = out;
    blk.dirty = false;
    blk.tie = tie;
    blk.exponent = exponent;
    blk.unit = normal ? std::ldexp(1.0, std::ilogb(in) - 52) : 0.0;
    if (normal && std::isfinite(out)) {
        const double top = std::ldexp(1.0, std::ilogb(in) + 1);
        blk.limit = top - 2 * blk.unit;
        blk.shiftable = out <= blk.limit;
    } else {
        blk.shiftable = false;
    }
}

bool OnlineDynamicMatching::reuse_run(CostBlock& blk, double& start) {
    if (blk.dirty) return false;
    if (bits_of(start) == bits_of(blk.in)) {
        start = blk.out;
        return true;
    }
    if (!blk.shiftable || !(start > 0.0) || !std::isfinite(start) || (bits_of(start) & kExponentBits) != blk.exponent) {
        return false;
    }
    // Both starts lie in one binade: the difference is exact, a whole
    // number of units.
    const double shift = start - blk.in;
    const double out = blk.out + shift;
    const bool odd = blk.tie && (static_cast<std::int64_t>(shift / blk.unit) & 1) != 0;
    if (!(out <= blk.limit) || odd) return false;
    blk.in = start;
    blk.out = out;
    start = out;
    return true;
}

double OnlineDynamicMatching::sum_cost_block(std::size_t b, double start) const {
    const std::size_t first = b * kCostBlock;
    const std::size_t last = std::min(first + kCostBlock, distance_.size());
    // Half the unit in the last place in the binade of `start`, for the tie
    // test (it matters only when the run stays in that binade).
    const std::uint64_t exponent = bits_of(start) & kExponentBits;
    const bool normal = std::isfinite(start) && start > 0.0 && exponent != 0;
    const double half_unit = normal ? std::ldexp(1.0, std::ilogb(start) - 53) : 0.0;
    double sum = start;
    bool tie = false;
    for (std::size_t i = first; i < last; ++i) {
        const double d = distance_[i];
        const double t = d + sum;
        // The rounding error of the addition, exactly (two-sum).
        const double back = t - d;
        const double err = (d - (t - back)) + (sum - back);
        tie |= std::fabs(err) == half_unit;
        sum = t;
    }
    record_run(cost_blocks_[b], start, sum, tie);
    return sum;
}

double OnlineDynamicMatching::getTotalcost() const {
    if (states.empty()) return 0.0;
    const AlgorithmState& st = states[0];
    const std::size_t n = st.servers.size();
    if (!distance_valid_ || distance_.size() != n) {
        distance_.assign(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const Server_np& s = st.servers[i];
            if (s.matched_request == -1) continue;
            assert(s.matched_request >= 0 && static_cast<std::size_t>(s.matched_request) < st.requests.size());
            distance_[i] = s.point.distance(st.requests[static_cast<std::size_t>(s.matched_request)].point);
        }
        cost_blocks_.assign((n + kCostBlock - 1) / kCostBlock, CostBlock{});
        cost_supers_.assign((cost_blocks_.size() + kCostSuper - 1) / kCostSuper, CostBlock{});
        distance_valid_ = true;
    }
    // The sum of AlgorithmState::getTotalcost: the matched servers'
    // distances in index order, each added to the sum so far; a run that
    // only shifts is not summed again.
    double cost = 0.0;
    for (std::size_t sb = 0; sb < cost_supers_.size(); ++sb) {
        CostBlock& sup = cost_supers_[sb];
        if (reuse_run(sup, cost)) continue;
        const double in = cost;
        bool tie = false;
        const std::size_t last = std::min((sb + 1) * kCostSuper, cost_blocks_.size());
        for (std::size_t b = sb * kCostSuper; b < last; ++b) {
            CostBlock& blk = cost_blocks_[b];
            if (!reuse_run(blk, cost)) cost = sum_cost_block(b, cost);
            tie |= blk.tie;
        }
        record_run(sup, in, cost, tie);
    }
    if (switched) return cost + metric_matcher.getTotalCost();
    return cost;
}
