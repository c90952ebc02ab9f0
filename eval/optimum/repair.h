// Exact repair of an optimal flow of the candidate graph after candidate pairs were added (and
// the first solve from seed duals): successive shortest paths in reduced costs, which keep
// every residual reduced cost >= 0, so the result is optimal on the candidate graph (not a
// proof on all pairs: that is the certificate's). Cost: one Dijkstra search per rerouted
// request over the candidate pairs it reaches; cancellable between searches. Holds references
// to the coordinates and the candidates, which must outlive it; owns its flow and potentials.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <queue>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "eval/optimum.h"
#include "eval/optimum/common.h"
#include "eval/potential_tree.h"
#include "geometry/cancel.h"

namespace optimum {

// Exact repair of an optimal flow after candidate arcs were added: the
// network of the candidates (request -> server, cost c; server -> sink,
// capacity 1) with node potentials phi such that every residual arc has
// reduced cost c + phi(tail) - phi(head) >= 0. A request with a new arc of
// negative reduced cost gives up its server and raises its potential; then
// each such request is routed along a shortest residual path (Dijkstra on
// reduced costs) to a server left without a request, and the potentials of
// the scanned nodes are lowered by their distance short of the path's.
// Every step keeps all residual reduced costs >= 0, so the result is again
// optimal on the candidate graph. Requests that start without a server
// (server_of -1) are routed the same way; the sink then takes their unit.
// The order of a repair's nodes: the first k requests and every server,
// each along a Z-order curve over the box of all of them. Computed once, it
// serves every repair of a solve.
struct RepairOrder {
    std::vector<int> requests, servers;
};

inline RepairOrder repair_order(const std::vector<double>& sx, const std::vector<double>& sy,
                                const std::vector<double>& rx, const std::vector<double>& ry,
                                std::size_t k) {
    double lo[2] = {0.0, 0.0}, hi[2] = {0.0, 0.0};
    bool any = false;
    auto take = [&](double x, double y) {
        if (!any) {
            lo[0] = hi[0] = x;
            lo[1] = hi[1] = y;
            any = true;
        }
        lo[0] = std::min(lo[0], x);
        hi[0] = std::max(hi[0], x);
        lo[1] = std::min(lo[1], y);
        hi[1] = std::max(hi[1], y);
    };
    for (std::size_t s = 0; s < sx.size(); ++s) take(sx[s], sy[s]);
    for (std::size_t r = 0; r < k; ++r) take(rx[r], ry[r]);
    return {z_order(rx, ry, k, lo, hi), z_order(sx, sy, sx.size(), lo, hi)};
}

class FlowRepair {
public:
    // pair_cost: the rounded cost of every candidate pair in the candidates'
    // order (as the epsilon scaling leaves them), or empty to compute them.
    // order: repair_order of these points and k = server_of.size(), or null
    // to compute it. threads: of the setup (the costs); the searches are
    // serial, and the result is the same for every count.
    FlowRepair(const std::vector<double>& sx, const std::vector<double>& sy,
               const std::vector<double>& rx, const std::vector<double>& ry, double scale,
               const std::vector<std::vector<int>>& cand, const std::vector<int>& server_of,
               const DualCertificate& duals, std::vector<long long> pair_cost = {},
               const RepairOrder* order = nullptr, int threads = 1)
        : sx_(sx), sy_(sy), rx_(rx), ry_(ry), scale_(scale), k_(server_of.size()),
          n_(sx.size()), node_(k_ + n_ + 1) {
        // Nodes numbered along a Z-order curve, so that a search, which
        // stays near its start in the plane, reads nearby memory. Each node
        // keeps its input number (requests r, servers k + s) for the ties of
        // the searches and for the results: the paths are those of the input
        // numbering.
        RepairOrder own;
        if (order == nullptr) {
            own = repair_order(sx_, sy_, rx_, ry_, k_);
            order = &own;
        }
        if (order->requests.size() != k_ || order->servers.size() != n_)
            throw std::logic_error("optimum: the repair's order does not fit its points");
        const std::vector<int>& request_order = order->requests;
        const std::vector<int>& server_order = order->servers;
        request_at_.resize(k_);
        server_at_.resize(n_);
        for (std::size_t i = 0; i < k_; ++i) {
            request_at_[request_order[i]] = static_cast<int>(i);
            node_[i].id = request_order[i];
        }
        for (std::size_t j = 0; j < n_; ++j) {
            server_at_[server_order[j]] = static_cast<int>(j);
            server(j).id = static_cast<int>(k_) + server_order[j];
        }
        node_[k_ + n_].id = static_cast<int>(k_ + n_);
        // The pairs of every request in one array, with their costs: the
        // searches read them in sequence instead of the servers' scattered
        // coordinates. Computed costs go in node order; pair_cost, when
        // given, holds them already in the candidates' order, and keeps it
        // (a copy in node order would double its memory).
        const bool given = !pair_cost.empty();
        std::size_t arcs = 0;
        for (std::size_t i = 0; i < k_; ++i) {
            const std::size_t r = given ? i : static_cast<std::size_t>(request_order[i]);
            node_[given ? static_cast<std::size_t>(request_at_[r]) : i].first =
                static_cast<long long>(arcs);
            node_[given ? static_cast<std::size_t>(request_at_[r]) : i].degree =
                static_cast<int>(cand[r].size());
            arcs += cand[r].size();
        }
        if (given && pair_cost.size() != arcs)
            throw std::logic_error("optimum: pair costs do not match the candidates");
        arc_server_.resize(arcs);
        if (given)
            arc_cost_ = std::move(pair_cost);
        else
            arc_cost_.resize(arcs);
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(dynamic, 4096)
#else
        (void)threads;
#endif
        for (long long rr = 0; rr < static_cast<long long>(k_); ++rr) {
            const std::size_t r = static_cast<std::size_t>(rr);
            const std::vector<int>& c = cand[r];
            const std::size_t at = static_cast<std::size_t>(node_[request_at_[r]].first);
            for (std::size_t a = 0; a < c.size(); ++a) {
                arc_server_[at + a] = server_at_[static_cast<std::size_t>(c[a])];
                if (!given) arc_cost_[at + a] = cost(r, c[a]);
            }
        }
        // phi(sink) = 0, phi(r) = -u, phi(s) = v: pair arcs have reduced cost
        // c - u - v, used servers v <= 0 = phi(sink), free ones v = 0.
        for (std::size_t s = 0; s < n_; ++s) server(server_at_[s]).phi = duals.server_potential[s];
        for (std::size_t r = 0; r < k_; ++r) {
            const int i = request_at_[r];
            node_[i].phi = -duals.request_potential[r];
            if (server_of[r] < 0) continue;
            const int j = server_at_[server_of[r]];
            node_[i].mate = j;
            set_mate(j, i);
            server(j).used_flag() = 1;
            ++used_count_;
        }
        track_sink_ = k_ < n_;
        if (k_ == n_ && used_count_ == 0) {
            // Nothing is matched yet and every server will be: each one
            // owes the sink its unit, so any free server ends a path,
            // whatever its potential.
            for (std::size_t s = 0; s < n_; ++s) server(s).used_flag() = 1;
            used_count_ = n_;
        }
        if (track_sink_)
            for (std::size_t s = 0; s < n_; ++s)
                if (server(s).used_flag()) by_potential_.insert({server(s).phi, server(s).id});
    }

    // Restores optimality after new candidates; returns how many requests
    // were rerouted.
    std::size_t run() {
        // Each request's check reads only the server potentials, which no
        // check changes: they run in node order, and the reroutes follow in
        // the order of the input numbering.
        std::vector<int> excess;
        for (std::size_t i = 0; i < k_; ++i) {
            Node& req = node_[i];
            long long need = req.phi;
            bool violated = false;
            for (std::size_t a = pairs_begin(i); a < pairs_end(i); ++a) {
                // c + phi(r) - phi(s) >= 0 needs phi(r) >= phi(s) - c.
                const long long low = checked(Wide(server(arc_server_[a]).phi) - arc_cost_[a]);
                if (low > req.phi) violated = true;
                need = std::max(need, low);
            }
            if (!violated && req.mate >= 0) continue;
            const int s0 = req.mate;
            req.mate = -1;
            if (s0 >= 0) server(s0).mate = -1;  // still used: a server owing its sink a unit
            req.phi = need;  // r has no incoming residual arc now
            excess.push_back(static_cast<int>(i));
        }
        std::sort(excess.begin(), excess.end(), [&](int a, int b) {
            return node_[static_cast<std::size_t>(a)].id < node_[static_cast<std::size_t>(b)].id;
        });
        for (int r : excess) {
            throw_if_cancelled();
            route(r);
        }
        return excess.size();
    }

    // Nodes the searches of run() settled, summed over its searches.
    std::size_t scanned() const { return scanned_total_; }

    // Optimal duals of the repaired flow, in the form the certificate checks.
    void result(std::vector<int>& server_of, DualCertificate& duals) const {
        const long long phi_t = node_[k_ + n_].phi;
        server_of.resize(k_);
        duals.request_potential.resize(k_);
        duals.server_potential.resize(n_);
        for (std::size_t r = 0; r < k_; ++r) {
            const Node& req = node_[request_at_[r]];
            server_of[r] = req.mate < 0 ? -1 : server_id(req.mate);
            duals.request_potential[r] = checked(-Wide(req.phi) + phi_t);
        }
        for (std::size_t s = 0; s < n_; ++s) {
            const Node& x = server(server_at_[s]);
            duals.server_potential[s] = x.used_flag() ? checked(Wide(x.phi) - phi_t) : 0;
        }
        if (k_ == n_ && n_ > 0) {
            const long long top = *std::max_element(duals.server_potential.begin(),
                                                    duals.server_potential.end());
            for (long long& x : duals.server_potential) x = checked(Wide(x) - top);
            for (long long& x : duals.request_potential) x = checked(Wide(x) + top);
        }
    }

private:
    // Everything a search reads of a node, in one place: requests 0..k-1,
    // servers k..k+n-1 (each in Z-order), then the sink. Servers below are
    // numbered 0..n-1 in that order, requests 0..k-1.
    struct Node {
        long long dist = 0;  // tentative distance in the current search
        long long phi = 0;   // potential
        // request: index of its first pair; server: cost of the pair to its
        // mate (valid while it has one)
        long long first = 0;
        int pred = -1;       // node the current search reached it from
        unsigned mark = 0;   // 2 x search stamp when reached, + 1 once settled
        int mate = -1;       // request: its server; server: its request; -1: none
        int degree = 0;      // request: its number of pairs; server: 1 when it feeds the sink
        int id = 0;          // the node's input number (request r, server k + s, sink k + n)
        int& used_flag() { return degree; }
        int used_flag() const { return degree; }
    };

    Node& server(std::size_t s) { return node_[k_ + s]; }
    const Node& server(std::size_t s) const { return node_[k_ + s]; }
    std::size_t pairs_begin(std::size_t r) const {
        return static_cast<std::size_t>(node_[r].first);
    }
    std::size_t pairs_end(std::size_t r) const {
        return pairs_begin(r) + static_cast<std::size_t>(node_[r].degree);
    }
    int server_id(std::size_t s) const { return server(s).id - static_cast<int>(k_); }
    // Server s is taken by request r; keeps the pair's cost with it.
    void set_mate(int s, int r) {
        Node& x = server(static_cast<std::size_t>(s));
        x.mate = r;
        x.first = cost(static_cast<std::size_t>(node_[static_cast<std::size_t>(r)].id),
                       server_id(static_cast<std::size_t>(s)));
    }

    static long long checked(Wide x) {
        if (x > (Wide(1) << 62) || x < -(Wide(1) << 62))
            throw std::logic_error("optimum: node potentials out of range");
        return static_cast<long long>(x);
    }

    long long cost(std::size_t r, int s) const {
        return planar::rounded_cost(sx_[s], sy_[s], rx_[r], ry_[r], scale_);
    }

    // Heap entries, ordered by (distance, input number of the node): every
    // entry of a search is a distinct pair, so the order of the pops is fully
    // determined, and it is that of the input numbering.
    struct Entry {
        long long d;
        int id;
        int node;
        bool operator<(const Entry& o) const { return d < o.d || (d == o.d && id < o.id); }
    };
    // A 4-ary heap: fewer levels than a binary one, and its four children
    // share a cache line.
    void heap_push(Entry e) {
        std::size_t i = heap_.size();
        heap_.push_back(e);
        while (i > 0) {
            const std::size_t parent = (i - 1) / 4;
            if (!(e < heap_[parent])) break;
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = e;
    }
    Entry heap_pop() {
        const Entry top = heap_.front();
        const Entry last = heap_.back();
        heap_.pop_back();
        const std::size_t size = heap_.size();
        if (size == 0) return top;
        std::size_t i = 0;
        for (;;) {
            const std::size_t child = 4 * i + 1;
            if (child >= size) break;
            std::size_t best = child;
            const std::size_t end = std::min(size, child + 4);
            for (std::size_t c = child + 1; c < end; ++c)
                if (heap_[c] < heap_[best]) best = c;
            if (!(heap_[best] < last)) break;
            heap_[i] = heap_[best];
            i = best;
        }
        heap_[i] = last;
        return top;
    }

    void relax(int node, Wide d, int from) {
        if (d > (Wide(1) << 62)) throw std::logic_error("optimum: path length out of range");
        const long long dl = static_cast<long long>(d);
        Node& x = node_[static_cast<std::size_t>(node)];
        if ((x.mark >> 1) == stamp_) {
            if (dl >= x.dist) return;
        } else {
            x.mark = 2 * stamp_;
        }
        x.dist = dl;
        x.pred = from;
        heap_push({dl, x.id, node});
    }

    void set_server_potential(int s, long long value) {
        Node& x = server(s);
        if (track_sink_ && x.used_flag()) {
            by_potential_.erase({x.phi, x.id});
            by_potential_.insert({value, x.id});
        }
        x.phi = value;
    }

    void set_used(int s, bool used) {
        Node& x = server(s);
        if (track_sink_) {
            if (used)
                by_potential_.insert({x.phi, x.id});
            else
                by_potential_.erase({x.phi, x.id});
        }
        x.used_flag() = used;
    }

    void route(int r0) {
        const int k = static_cast<int>(k_), n = static_cast<int>(n_);
        const int sink = k + n, cursor = k + n + 1;
        ++stamp_;
        heap_.clear();
        scanned_.clear();
        relax(r0, 0, -1);
        int target = -1;
        long long reach = 0;
        long long& phi_t = node_[static_cast<std::size_t>(sink)].phi;
        // Arcs out of the sink go to every used server, cheapest (largest
        // potential) first; they are offered one at a time.
        auto next = by_potential_.end();
        long long sink_dist = 0;
        for (std::size_t pops = 1; !heap_.empty(); ++pops) {
            if (pops % 65536 == 0) throw_if_cancelled();  // one path may scan much of the graph
            const Entry top = heap_pop();
            const long long d = top.d;
            const int x = top.node;
            if (x == cursor) {
                const int s = server_at_[static_cast<std::size_t>(next->second - k)];
                ++next;
                relax(k + s, Wide(sink_dist) + phi_t - server(s).phi, sink);
                if (next != by_potential_.end())
                    heap_push({checked(Wide(sink_dist) + phi_t - next->first), cursor, cursor});
                continue;
            }
            Node& nx = node_[static_cast<std::size_t>(x)];
            if (nx.mark == 2 * stamp_ + 1 || d != nx.dist) continue;
            nx.mark = 2 * stamp_ + 1;
            scanned_.push_back(x);
            if (x < k) {
                const std::size_t end = pairs_end(x);
                for (std::size_t a = pairs_begin(x); a < end; ++a) {
                    const int s = arc_server_[a];
                    relax(k + s, Wide(d) + arc_cost_[a] + nx.phi - server(s).phi, x);
                }
            } else if (x < sink) {
                if (nx.used_flag() && nx.mate == -1) {
                    target = x;
                    reach = d;
                    break;
                }
                if (nx.mate != -1) {
                    const int r = nx.mate;
                    relax(r, Wide(d) - nx.first + nx.phi - node_[static_cast<std::size_t>(r)].phi,
                          x);
                }
                if (!nx.used_flag()) relax(sink, Wide(d) + nx.phi - phi_t, x);
            } else {
                if (used_count_ < k_) {  // the sink still takes a unit
                    target = x;
                    reach = d;
                    break;
                }
                sink_dist = d;
                next = by_potential_.begin();
                if (next != by_potential_.end())
                    heap_push({checked(Wide(d) + phi_t - next->first), cursor, cursor});
            }
        }
        if (target < 0) throw std::logic_error("optimum: a request has no augmenting path");
        scanned_total_ += scanned_.size();
        // phi -= (reach - dist) on the scanned nodes keeps every reduced cost
        // >= 0 and makes the path tight.
        for (int x : scanned_) {
            Node& nx = node_[static_cast<std::size_t>(x)];
            const long long lowered = checked(Wide(nx.phi) - (Wide(reach) - nx.dist));
            if (x >= k && x < sink)
                set_server_potential(x - k, lowered);
            else
                nx.phi = lowered;
        }
        for (int x = target; x != r0;) {
            const int p = node_[static_cast<std::size_t>(x)].pred;
            if (p < k) {  // request p takes server x - k
                node_[static_cast<std::size_t>(p)].mate = x - k;
                set_mate(x - k, p);
            } else if (p < sink && x < k) {  // x leaves server p - k
                if (server(p - k).mate == x) server(p - k).mate = -1;
            } else if (p < sink) {  // server p - k starts feeding the sink
                set_used(p - k, true);
                ++used_count_;
            } else {  // server x - k stops feeding the sink
                set_used(x - k, false);
                --used_count_;
            }
            x = p;
        }
    }

    const std::vector<double>& sx_;
    const std::vector<double>& sy_;
    const std::vector<double>& rx_;
    const std::vector<double>& ry_;
    const double scale_;
    const std::size_t k_, n_;
    std::vector<int> arc_server_;       // the servers of every request's pairs, in order
    std::vector<long long> arc_cost_;   // their costs
    std::vector<Node> node_;
    std::size_t used_count_ = 0;  // servers feeding the sink
    bool track_sink_ = false;
    std::vector<int> request_at_, server_at_;  // node of each input request and server
    // (potential, input number k + s) of the used servers
    std::set<std::pair<long long, int>, std::greater<>> by_potential_;
    unsigned stamp_ = 0;
    std::vector<Entry> heap_;
    std::vector<int> scanned_;
    std::size_t scanned_total_ = 0;
};

}  // namespace optimum
