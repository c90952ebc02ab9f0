#include "metric/online_metric_matching.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#include <boost/property_map/property_map.hpp>

#include "geometry/format.h"

namespace {

// Residual graph of one insertion: vertices 0..n-1 are the servers, n..n+m-1
// the requests already held, n+m the arriving request.
using ResidualGraph =
    boost::adjacency_list<boost::vecS /*out-edges*/, boost::vecS /*vertices*/, boost::directedS,
                          boost::no_property, boost::property<boost::edge_weight_t, double>,
                          boost::no_property, boost::listS /*edge list*/>;

// A dual slack as an edge weight: the slack when it is greater than 0,
// otherwise 0 (a NaN slack included), so no weight is ever negative.
double clamp_slack(double slack) { return slack > 0.0 ? slack : 0.0; }

void report_unmatched(const char* reason, const Point_np& request) {
    const std::string line = std::string(reason) + format_coords(request) + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace

void OnlineMetricMatching::loadServers(const std::vector<Point_np>& servers) {
    server_points = servers;
    num_servers = static_cast<int>(servers.size());
    stretch = 1.0;
    for (int i = 0; i < num_servers; ++i) {
        server_duals.push_back(0.0);
        matched_request.push_back(-1);
        free_servers.insert(i);
    }
}

double OnlineMetricMatching::getTotalCost() const {
    double sum = 0.0;
    for (std::size_t j = 0; j < request_points.size(); ++j) {
        const double dist = server_points[matched_server[j]].distance(request_points[j]);
        sum = sum + dist;
    }
    return sum;
}

void OnlineMetricMatching::processRequest(const Point_np& request) {
    if (free_servers.empty()) {
        report_unmatched("No free server for request: ", request);
        return;
    }

    // The arriving request becomes request m once a free server is reachable.
    const int n = num_servers;
    const int m = static_cast<int>(request_points.size());
    const int source = n + m;
    const int num_vertices = n + m + 1;

    ResidualGraph g(static_cast<ResidualGraph::vertices_size_type>(num_vertices));
    // Matching edges, server -> its request, free of charge.
    for (int i = 0; i < n; ++i) {
        if (matched_request[i] != -1) {
            boost::add_edge(i, n + matched_request[i], 0.0, g);
        }
    }
    // Non-matching edges of the requests already held.
    for (int j = 0; j < m; ++j) {
        for (int k = 0; k < n; ++k) {
            if (k == matched_server[j]) continue;
            const double d = server_points[k].distance(request_points[j]);
            const double slack = stretch * d - server_duals[k] - request_duals[j];
            boost::add_edge(n + j, k, clamp_slack(slack), g);
        }
    }
    // Edges of the arriving request to every server.
    for (int k = 0; k < n; ++k) {
        const double d = server_points[k].distance(request);
        const double slack = stretch * d - server_duals[k];
        boost::add_edge(source, k, clamp_slack(slack), g);
    }

    std::vector<double> dist(num_vertices, INF_np);
    std::vector<int> pred(num_vertices, -1);
    const auto index = boost::get(boost::vertex_index, g);
    auto dist_map = boost::make_iterator_property_map(dist.begin(), index);
    auto pred_map = boost::make_iterator_property_map(pred.begin(), index);
    boost::dijkstra_shortest_paths(g, static_cast<ResidualGraph::vertex_descriptor>(source),
                                   boost::predecessor_map(pred_map).distance_map(dist_map));

    // Nearest free server; on (near-)ties the lowest index.
    double best = INF_np;
    int target = -1;
    for (int k : free_servers) {
        if (dist[k] < best - EPS_np) {
            best = dist[k];
            target = k;
        }
    }
    if (target == -1) {
        // Every free server lies at an infinite (overflowed) distance.
        report_unmatched("No reachable free server for request: ", request);
        return;
    }
    request_points.push_back(request);
    request_duals.push_back(0.0);
    arrival_server.push_back(target);
    matched_server.push_back(-1);
    const double D = best;

    for (int v = 0; v < num_vertices; ++v) {
        if (dist[v] < D - EPS_np) {
            if (v < n) {
                server_duals[v] -= (D - dist[v]);
            } else {
                request_duals[v - n] += (D - dist[v]);
            }
        }
    }

    // source, server, request, server, ..., request, target
    std::vector<int> path;
    for (int v = target; v != source; v = pred[v]) path.push_back(v);
    path.push_back(source);
    std::reverse(path.begin(), path.end());

    const std::size_t len = path.size();
    for (std::size_t i = 0; i + 1 < len; i += 2) {
        const int u = path[i];
        const int w = path[i + 1];
        matched_server[u - n] = w;
        matched_request[w] = u - n;
    }
    for (std::size_t i = 0; i + 1 < len; i += 2) {
        const int j = path[i] - n;
        const int k = matched_server[j];
        request_duals[j] -= (stretch - 1) * server_points[k].distance(request_points[j]);
    }

    free_servers.erase(target);
}
