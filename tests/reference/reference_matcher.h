// ReferenceMatcher: a straightforward transcription of the level-based
// matcher, kept as the reference that the fast matcher must agree with bit
// for bit: every admissible-edge search scans all servers and recomputes every
// scaled distance from the Euclidean distance, and every request copies the
// whole committed state. Header-only; used by the differential test and the
// matching benchmark and reference_prefix. Its double-to-int conversions
// saturate like the matcher's and add to the same per-thread count of
// saturated conversions (see matching/int_arith.h).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "geometry/format.h"
#include "matching/int_arith.h"
#include "matching/records.h"
#include "metric/online_metric_matching.h"

class ReferenceMatcher {
public:
    std::vector<Server_np> servers;
    int L = 0;
    double delta = 0.0;
    double eps = 0.2;
    std::vector<AlgorithmState> states;
    double omega = 1.0;
    int threshold = 50;
    bool switched = false;
    OnlineMetricMatching metric_matcher;

    explicit ReferenceMatcher(double delta_) : delta(delta_) {
        const double arg = 2.0 / (delta * 9.0) - 1.0;
        int A = 0;
        if (arg > 0.0) {
            const double a = std::ceil(std::log(arg) / 1.0986122886681098);
            if (std::isfinite(a) && a >= 0.0) A = lx_int::trunc_int(a);
        }
        const int B = std::max(1, lx_int::trunc_int(std::floor(1.0 / eps)));
        L = std::max(0, std::min(A, B));
    }

    void add_server(const Point_np& p) { servers.emplace_back(p, L); }

    double phi(int a) const { return (2 * delta) * std::pow(3, a); }
    double y_max(int a) const { return std::pow(static_cast<double>(servers.size()), phi(a)) * (25.0 / eps); }

    double scaled_distance(int level, const Point_np& s, const Point_np& r, double w) const {
        const double n = static_cast<double>(servers.size());
        if (level == 0) return std::ceil((n * (2 * s.distance(r))) / (eps * w));
        return std::ceil(scaled_distance(level - 1, s, r, w) / (std::pow(n, phi(level - 1)) * (2 * std::pow(1 + eps, 2))));
    }

    Edge_np find_admissible_edge(AlgorithmState& st, int request_index, int j) const {
        const Request_np& r = st.requests[request_index];
        int candidate = -1;
        double min_slack = INF_np;
        for (std::size_t i = 0; i < st.servers.size(); ++i) {
            const Server_np& s = st.servers[i];
            const double sd = scaled_distance(j, s.point, r.point, st.omega);
            const bool is_free = s.matched_request == -1;
            const bool eligible = is_free || st.requests[s.matched_request].level >= j;
            if (eligible) {
                const double slack = (sd - r.y[j]) - s.y[j];
                if (slack < min_slack) min_slack = slack;
            }
            const bool tight = static_cast<double>(std::int64_t{s.y[j]} + r.y[j]) == sd + 1.0;
            if (tight && is_free) return Edge_np(static_cast<int>(i), request_index);
            if (tight && !is_free && eligible && candidate == -1) candidate = static_cast<int>(i);
        }
        return Edge_np(candidate, lx_int::trunc_int(min_slack));
    }

    void match_request_in_state(AlgorithmState& st, const Point_np& point) const {
        if (std::none_of(st.servers.begin(), st.servers.end(), [](const Server_np& s) { return s.matched_request == -1; })) {
            std::fprintf(stderr, "No free server for request: %s\n", format_coords(point).c_str());
            return;
        }
        const int k = static_cast<int>(st.requests.size());
        st.add_request(Request_np(point, L));
        int cur = k;
        int y0 = lx_int::trunc_int(y_max(0));
        for (const Server_np& s : st.servers) {
            const std::int64_t t = lx_int::trunc_i64(scaled_distance(0, s.point, point, st.omega)) + 1 - s.y[0];
            if (t < y0) y0 = lx_int::clamp_int(t);
        }
        st.requests[k].y[0] = y0;
        int j = 0;
        while (cur != -1) {
            Request_np& R = st.requests[cur];
            if (static_cast<double>(R.y[j]) >= y_max(j) || R.y[j] == lx_int::kIntMax) {
                R.y[j] = lx_int::trunc_int(y_max(j));
                j = j + 1;
                if (j == L + 2) {
                    std::fprintf(stderr, "Request promoted past the last level: %s\n", format_coords(R.point).c_str());
                    std::exit(1);
                }
                R.level = j;
                continue;
            }
            const Edge_np e = find_admissible_edge(st, cur, j);
            if (e.server_index == -1) {
                R.y[j] = lx_int::clamp_int(std::int64_t{R.y[j]} + e.value + 1);
                continue;
            }
            Server_np& s = st.servers[e.server_index];
            s.y[j] = lx_int::clamp_int(std::int64_t{s.y[j]} - 1);
            if (s.matched_request == -1) {
                s.matched_request = cur;
                cur = -1;
            } else {
                const int prev = s.matched_request;
                s.matched_request = cur;
                cur = prev;
                j = st.requests[prev].level;
            }
        }
    }

    double big_phi(int a) const { return std::ceil(((std::pow(3, a) - 1.0) / 2.0) * (2 * delta)); }

    bool verify_solution(const AlgorithmState& st) const {
        const double m = st.get_max_level_of_requests();
        const double N = static_cast<double>(st.servers.size());
        for (int i = 0; static_cast<double>(i) <= m; ++i) {
            if (st.get_number_of_requests_level(i) > std::pow(N, 1.0 - big_phi(i))) return false;
        }
        return true;
    }

    void match_request(const Point_np& point) {
        if (states.empty()) {
            states.emplace_back(servers, 1.0);
            states.emplace_back(servers, 1.0);
        }
        if (!switched && static_cast<long long>(states[0].servers.size()) -
                                 static_cast<long long>(states[0].requests.size()) == threshold) {
            std::vector<Point_np> free_points;
            for (const Server_np& s : states[0].servers)
                if (s.matched_request == -1) free_points.push_back(s.point);
            metric_matcher.loadServers(free_points);
            switched = true;
        }
        if (switched) {
            metric_matcher.processRequest(point);
            return;
        }
        states[1] = states[0];
        AlgorithmState& work = states[1];
        do {
            if (verify_solution(work)) {
                work.set_omega(omega);
            } else {
                omega = 2 * omega;
                work.requests.clear();
                for (Server_np& s : work.servers) {
                    s.reset_matched_request();
                    s.reset_y();
                }
                work.set_omega(omega);
                for (const Request_np& r : states[0].requests) match_request_in_state(work, r.point);
            }
            match_request_in_state(work, point);
        } while (!verify_solution(work));
        states[0] = work;
    }

    double getTotalcost() const {
        if (states.empty()) return 0.0;
        if (switched) return states[0].getTotalcost() + metric_matcher.getTotalCost();
        return states[0].getTotalcost();
    }
};
