// explicit_process_request: the residual-graph matcher's insertion with the
// residual graph built in full, as a Boost adjacency_list holding every edge
// and its weight, and searched by dijkstra_shortest_paths. It is the
// reference that OnlineMetricMatching::processRequest must agree with bit for
// bit (duals, matching, arrivals). Header-only; used by the metric test and
// the metric benchmark. Cost: (n - 1) * m + n edges allocated per request.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#include <boost/property_map/property_map.hpp>

#include "geometry/format.h"
#include "metric/online_metric_matching.h"

namespace explicit_metric {

using ResidualGraph =
    boost::adjacency_list<boost::vecS /*out-edges*/, boost::vecS /*vertices*/, boost::directedS,
                          boost::no_property, boost::property<boost::edge_weight_t, double>,
                          boost::no_property, boost::listS /*edge list*/>;

// NaN fails the comparison, so it becomes 0 just as a negative slack does; std::max(slack, 0.0)
// would let it through. Dijkstra needs weights that are not negative.
inline double clamp_slack(double slack) { return slack > 0.0 ? slack : 0.0; }

inline void report_unmatched(const char* reason, const Point_np& request) {
    const std::string line = std::string(reason) + format_coords(request) + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace explicit_metric

// Matches the request into mm exactly as processRequest does, on an explicit
// residual graph.
inline void explicit_process_request(OnlineMetricMatching& mm, const Point_np& request) {
    using namespace explicit_metric;
    if (mm.free_servers.empty()) {
        report_unmatched("No free server for request: ", request);
        return;
    }
    // Vertices 0 to n - 1 are servers, n to n + m - 1 the earlier requests, and n + m the new one.
    // The source is thus already numbered as the new request will be once appended, so v - n is
    // its index too.
    const int n = mm.num_servers;
    const int m = static_cast<int>(mm.request_points.size());
    const int source = n + m;
    const int num_vertices = n + m + 1;

    ResidualGraph g(static_cast<ResidualGraph::vertices_size_type>(num_vertices));
    for (int i = 0; i < n; ++i) {
        // A held server leads only to its own request, at no cost. The loop below leaves that pair
        // out, so paths alternate between requests and servers.
        if (mm.matched_request[i] != -1) boost::add_edge(i, n + mm.matched_request[i], 0.0, g);
    }
    for (int j = 0; j < m; ++j) {
        for (int k = 0; k < n; ++k) {
            if (k == mm.matched_server[j]) continue;
            const double d = mm.server_points[k].distance(mm.request_points[j]);
            const double slack = mm.stretch * d - mm.server_duals[k] - mm.request_duals[j];
            boost::add_edge(n + j, k, clamp_slack(slack), g);
        }
    }
    for (int k = 0; k < n; ++k) {
        const double d = mm.server_points[k].distance(request);
        // The new request has no dual yet, which is the same as a dual of 0.
        const double slack = mm.stretch * d - mm.server_duals[k];
        boost::add_edge(source, k, clamp_slack(slack), g);
    }

    std::vector<double> dist(num_vertices, INF_np);
    std::vector<int> pred(num_vertices, -1);
    const auto index = boost::get(boost::vertex_index, g);
    auto dist_map = boost::make_iterator_property_map(dist.begin(), index);
    auto pred_map = boost::make_iterator_property_map(pred.begin(), index);
    boost::dijkstra_shortest_paths(g, static_cast<ResidualGraph::vertex_descriptor>(source),
                                   boost::predecessor_map(pred_map).distance_map(dist_map));

    double best = INF_np;
    int target = -1;
    for (int k : mm.free_servers) {
        // The set iterates in ascending order, so near ties stay with the lower index. After 1.0
        // and 1.0 - 2e-9, a server at 1.0 - 2.5e-9 is not taken, being only 5e-10 closer than the
        // current best.
        if (dist[k] < best - EPS_np) {
            best = dist[k];
            target = k;
        }
    }
    if (target == -1) {
        report_unmatched("No reachable free server for request: ", request);
        return;
    }
    // Nothing in mm has been written before this point, so both early returns leave it unchanged.
    // The entries must exist before the dual update, which also reaches the source, at distance 0,
    // and lifts its dual from 0 to D.
    mm.request_points.push_back(request);
    mm.request_duals.push_back(0.0);
    mm.arrival_server.push_back(target);
    mm.matched_server.push_back(-1);
    const double D = best;
    // With servers at 0 and 10, request 0 at 4 and a new one at 1, stretch 1 gives D = 3. Server 0
    // and request 0 are both at distance 1, so their duals move by -2 and +2 and their sum stays
    // 4.
    for (int v = 0; v < num_vertices; ++v) {
        if (dist[v] < D - EPS_np) {
            if (v < n) {
                mm.server_duals[v] -= (D - dist[v]);
            } else {
                mm.request_duals[v - n] += (D - dist[v]);
            }
        }
    }
    std::vector<int> path;
    for (int v = target; v != source; v = pred[v]) path.push_back(v);
    path.push_back(source);
    std::reverse(path.begin(), path.end());
    const std::size_t len = path.size();
    // Even positions hold requests and odd ones servers. Each pair overwrites the old partners in
    // both arrays, so no entry needs clearing first.
    for (std::size_t i = 0; i + 1 < len; i += 2) {
        const int u = path[i];
        const int w = path[i + 1];
        mm.matched_server[u - n] = w;
        mm.matched_request[w] = u - n;
    }
    // The distance is to the newly assigned server, so this relies on the rematching above. At
    // stretch 1 the correction is zero.
    for (std::size_t i = 0; i + 1 < len; i += 2) {
        const int j = path[i] - n;
        const int k = mm.matched_server[j];
        mm.request_duals[j] -= (mm.stretch - 1) * mm.server_points[k].distance(mm.request_points[j]);
    }
    // Only the target was free; the other servers on the path were held already and just change
    // requests.
    mm.free_servers.erase(target);
}
