#include "metric/online_metric_matching.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include <boost/graph/dijkstra_shortest_paths.hpp>
#include <boost/graph/graph_traits.hpp>
#include <boost/iterator/counting_iterator.hpp>
#include <boost/iterator/iterator_facade.hpp>
#include <boost/property_map/property_map.hpp>

#include "geometry/format.h"

namespace {

// A dual slack as an edge weight: the slack when it is greater than 0,
// otherwise 0 (a NaN slack included), so no weight is ever negative.
double clamp_slack(double slack) { return slack > 0.0 ? slack : 0.0; }

// s.distance(r), with the same operations in the same order, inline for
// two planar points.
inline double server_request_distance(const Point_np& s, const Point_np& r) {
    if (s.coords.size() != 2 || r.coords.size() != 2) return s.distance(r);
    double sum = 0.0;
    const double dx = s.coords[0] - r.coords[0];
    sum = dx * dx + sum;
    const double dy = s.coords[1] - r.coords[1];
    sum = dy * dy + sum;
    return std::sqrt(sum);
}

void report_unmatched(const char* reason, const Point_np& request) {
    const std::string line = std::string(reason) + format_coords(request) + "\n";
    std::fputs(line.c_str(), stderr);
}

// What the search changes while it runs: the servers not yet examined, in
// ascending index order as a doubly linked list (entry n of each array is the
// list's head), which servers are examined, and whether the search may stop
// expanding.
//
// The insertion reads the distances only through the choice of the target
// (the free servers in ascending order, a later one replacing the current best
// when shorter by more than EPS_np) and the dual update (the vertices shorter
// than the target's distance D by more than EPS_np). While the search runs,
// an examined vertex's distance is final, and every vertex not yet examined
// holds a distance, final or not, of at least the key L of the vertex
// examined last. The search may stop once those facts alone fix every
// comparison of the choice: then the target is examined, D <= L, and no
// vertex left lies below D - EPS_np either.
struct SearchProgress {
    std::vector<int> next, prev;
    std::vector<char> examined;     // per server
    std::vector<int> free;          // the free servers, ascending
    const std::vector<double>* dist = nullptr;
    bool done = false;              // no vertex has out-edges any more

    SearchProgress(int n, const std::set<int>& free_servers, const std::vector<double>& distances)
        : next(static_cast<std::size_t>(n) + 1), prev(static_cast<std::size_t>(n) + 1),
          examined(static_cast<std::size_t>(n), 0), free(free_servers.begin(), free_servers.end()),
          dist(&distances) {
        for (int k = 0; k <= n; ++k) {
            next[static_cast<std::size_t>(k)] = k == n ? 0 : k + 1;
            prev[static_cast<std::size_t>(k)] = k == 0 ? n : k - 1;
        }
    }
    void remove(int k) {
        next[static_cast<std::size_t>(prev[static_cast<std::size_t>(k)])] = next[static_cast<std::size_t>(k)];
        prev[static_cast<std::size_t>(next[static_cast<std::size_t>(k)])] = prev[static_cast<std::size_t>(k)];
        examined[static_cast<std::size_t>(k)] = 1;
    }

    // Whether the target choice is fixed when the last vertex examined had
    // key L. The choice is replayed with the current best either known
    // exactly or only known to be at least L (when an unexamined server might
    // have replaced it).
    bool choice_fixed(double L) const {
        bool exact = true;
        double best = INF_np;
        bool have_target = false;
        for (int k : free) {
            const double dk = (*dist)[static_cast<std::size_t>(k)];
            if (examined[static_cast<std::size_t>(k)]) {
                if (exact ? dk < best - EPS_np : dk < L - EPS_np) {
                    best = dk;
                    exact = have_target = true;
                } else if (!exact) {
                    return false;  // replaced or not depends on the unknown best
                }
            } else if (exact && !(L >= best - EPS_np)) {
                exact = false;  // it may replace the best, by a value of at least L
            }
        }
        return exact && have_target;
    }

    // Called as the search examines each vertex u, at key L.
    void on_examine(std::size_t u, int n, bool free_server, double L) {
        if (done) return;
        ++pops;
        if (u < static_cast<std::size_t>(n)) remove(static_cast<int>(u));
        if (free_server && ++free_pops == 1) first_free_pop = next_check = pops;
        if (free_pops == 0) return;
        // Checks at the first free server examined, then 1, 2, 4, ...
        // vertices after it, and at the 2nd, 4th, 8th, ... free server.
        bool check = free_server && (free_pops & (free_pops - 1)) == 0;
        if (pops == next_check) {
            check = true;
            next_check = pops + std::max(1LL, pops - first_free_pop);
        }
        if (check) done = choice_fixed(L);
    }

private:
    long long pops = 0, free_pops = 0, first_free_pop = 0, next_check = 0;
};

// An edge of the residual graph with its weight, computed once when the
// out-edge iterator reaches it.
struct ResidualEdge {
    std::size_t from = 0, to = 0;
    double weight = 0.0;
    bool operator==(const ResidualEdge& o) const { return from == o.from && to == o.to; }
    bool operator!=(const ResidualEdge& o) const { return !(*this == o); }
};

// The residual graph of one insertion, never stored: vertices 0..n-1 are the
// servers, n..n+m-1 the requests already held, n+m the arriving request.
// Server i has one out-edge, of weight 0.0, to its request (none while free);
// request j has an edge to every server except its own, weighted
// clamp_slack(stretch * d - server dual - request dual); the arriving request
// has an edge to every server, weighted clamp_slack(stretch * d - server
// dual). Each vertex's out-edges come in ascending order of their target.
//
// Out-edges to servers already examined by the search are left out, and once
// the search's progress says it may stop, no vertex has out-edges any more.
// Neither changes a distance or a predecessor that the insertion reads:
// Dijkstra's search does nothing with an edge into an examined vertex (its
// weight is never negative), and SearchProgress says when the rest cannot
// matter.
class ResidualGraph {
public:
    using vertex_descriptor = std::size_t;
    using edge_descriptor = ResidualEdge;
    using directed_category = boost::directed_tag;
    using edge_parallel_category = boost::disallow_parallel_edge_tag;
    struct traversal_category : boost::incidence_graph_tag, boost::vertex_list_graph_tag {};
    using vertices_size_type = std::size_t;
    using edges_size_type = std::size_t;
    using degree_size_type = std::size_t;
    using vertex_iterator = boost::counting_iterator<std::size_t>;

    class out_edge_iterator
        : public boost::iterator_facade<out_edge_iterator, ResidualEdge, boost::forward_traversal_tag,
                                        const ResidualEdge&> {
    public:
        out_edge_iterator() = default;
        // The first out-edge of vertex u at or after position pos (a server
        // index; n for the end).
        out_edge_iterator(const ResidualGraph* g, std::size_t u, int pos) : g_(g), pos_(pos) {
            edge_.from = u;
            settle();
        }

    private:
        friend class boost::iterator_core_access;
        const ResidualEdge& dereference() const { return edge_; }
        bool equal(const out_edge_iterator& o) const { return pos_ == o.pos_ && edge_.from == o.edge_.from; }
        void increment() {
            pos_ = g_->step(edge_.from, pos_);
            settle();
        }
        // Skips the request's own server and fills in the edge at pos_.
        void settle() {
            if (g_ == nullptr || pos_ == g_->n_) return;
            pos_ = g_->skip_own(edge_.from, pos_);
            if (pos_ != g_->n_) g_->fill(edge_, pos_);
        }

        const ResidualGraph* g_ = nullptr;
        int pos_ = 0;
        ResidualEdge edge_;
    };

    ResidualGraph(const OnlineMetricMatching& mm, const std::vector<double>& source_distances,
                  const SearchProgress& progress)
        : mm_(mm), source_distances_(source_distances), progress_(progress), n_(mm.num_servers),
          m_(static_cast<int>(mm.request_points.size())) {}

    std::size_t vertex_count() const { return static_cast<std::size_t>(n_ + m_ + 1); }

    std::pair<out_edge_iterator, out_edge_iterator> edges_of(std::size_t u) const {
        const out_edge_iterator end(this, u, n_);
        if (progress_.done) return {end, end};
        if (u < static_cast<std::size_t>(n_)) {
            const bool matched = mm_.matched_request[u] != -1;
            return {out_edge_iterator(this, u, matched ? 0 : n_), end};
        }
        return {out_edge_iterator(this, u, progress_.next[static_cast<std::size_t>(n_)]), end};
    }

private:
    // The position after pos among u's out-edges.
    int step(std::size_t u, int pos) const {
        if (u < static_cast<std::size_t>(n_)) return n_;
        return progress_.next[static_cast<std::size_t>(pos)];
    }
    // pos, or the next position when pos is request u's own server.
    int skip_own(std::size_t u, int pos) const {
        if (u < static_cast<std::size_t>(n_)) return pos;
        const std::size_t j = u - static_cast<std::size_t>(n_);
        if (j < static_cast<std::size_t>(m_) && mm_.matched_server[j] == pos)
            return progress_.next[static_cast<std::size_t>(pos)];
        return pos;
    }
    void fill(ResidualEdge& e, int pos) const {
        const std::size_t u = e.from;
        if (u < static_cast<std::size_t>(n_)) {
            e.to = static_cast<std::size_t>(n_ + mm_.matched_request[u]);
            e.weight = 0.0;
            return;
        }
        const std::size_t k = static_cast<std::size_t>(pos);
        const std::size_t j = u - static_cast<std::size_t>(n_);
        e.to = k;
        if (j < static_cast<std::size_t>(m_)) {
            const double d = server_request_distance(mm_.server_points[k], mm_.request_points[j]);
            const double slack = mm_.stretch * d - mm_.server_duals[k] - mm_.request_duals[j];
            e.weight = clamp_slack(slack);
        } else {
            const double slack = mm_.stretch * source_distances_[k] - mm_.server_duals[k];
            e.weight = clamp_slack(slack);
        }
    }

    const OnlineMetricMatching& mm_;
    const std::vector<double>& source_distances_;
    const SearchProgress& progress_;
    int n_, m_;
};

// The Boost graph interface of ResidualGraph.
std::pair<ResidualGraph::out_edge_iterator, ResidualGraph::out_edge_iterator> out_edges(std::size_t u,
                                                                                         const ResidualGraph& g) {
    return g.edges_of(u);
}
std::size_t out_degree(std::size_t u, const ResidualGraph& g) {
    const auto range = g.edges_of(u);
    return static_cast<std::size_t>(std::distance(range.first, range.second));
}
std::size_t source(const ResidualEdge& e, const ResidualGraph&) { return e.from; }
std::size_t target(const ResidualEdge& e, const ResidualGraph&) { return e.to; }
std::pair<ResidualGraph::vertex_iterator, ResidualGraph::vertex_iterator> vertices(const ResidualGraph& g) {
    return {ResidualGraph::vertex_iterator(0), ResidualGraph::vertex_iterator(g.vertex_count())};
}
std::size_t num_vertices(const ResidualGraph& g) { return g.vertex_count(); }

// The weight an edge carries.
struct EdgeWeightMap {
    using key_type = ResidualEdge;
    using value_type = double;
    using reference = double;
    using category = boost::readable_property_map_tag;
};
double get(const EdgeWeightMap&, const ResidualEdge& e) { return e.weight; }

// Reports each vertex the search examines to the search's progress.
class ProgressVisitor : public boost::default_dijkstra_visitor {
public:
    ProgressVisitor(SearchProgress& progress, const OnlineMetricMatching& mm) : progress_(&progress), mm_(&mm) {}
    void examine_vertex(std::size_t u, const ResidualGraph&) const {
        const int n = mm_->num_servers;
        const bool free_server = u < static_cast<std::size_t>(n) && mm_->matched_request[u] == -1;
        progress_->on_examine(u, n, free_server, (*progress_->dist)[u]);
    }

private:
    SearchProgress* progress_;
    const OnlineMetricMatching* mm_;
};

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

    std::vector<double> source_distances(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) source_distances[static_cast<std::size_t>(k)] = server_points[k].distance(request);
    std::vector<double> dist(num_vertices, INF_np);
    std::vector<int> pred(num_vertices, -1);
    SearchProgress progress(n, free_servers, dist);
    const ResidualGraph g(*this, source_distances, progress);
    const boost::typed_identity_property_map<std::size_t> index;
    auto dist_map = boost::make_iterator_property_map(dist.begin(), index);
    auto pred_map = boost::make_iterator_property_map(pred.begin(), index);
    boost::dijkstra_shortest_paths(g, static_cast<std::size_t>(source),
                                   boost::predecessor_map(pred_map)
                                       .distance_map(dist_map)
                                       .weight_map(EdgeWeightMap())
                                       .vertex_index_map(index)
                                       .visitor(ProgressVisitor(progress, *this)));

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
