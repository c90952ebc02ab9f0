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
class FlowRepair {
public:
    // pair_cost: the rounded cost of every candidate pair in the candidates'
    // order (as the epsilon scaling leaves them), or empty to compute them.
    FlowRepair(const std::vector<double>& sx, const std::vector<double>& sy,
               const std::vector<double>& rx, const std::vector<double>& ry, double scale,
               const std::vector<std::vector<int>>& cand, const std::vector<int>& server_of,
               const DualCertificate& duals, std::vector<long long> pair_cost = {})
        : sx_(sx), sy_(sy), rx_(rx), ry_(ry), scale_(scale), k_(server_of.size()),
          n_(sx.size()), arc_cost_(std::move(pair_cost)), node_(k_ + n_ + 1) {
        // The pairs of every request in one array, with their costs: the
        // searches read them in sequence instead of the servers' scattered
        // coordinates. pair_cost, when given, holds the costs already.
        std::size_t arcs = 0;
        for (std::size_t r = 0; r < k_; ++r) {
            node_[r].first = static_cast<long long>(arcs);
            node_[r].degree = static_cast<int>(cand[r].size());
            arcs += cand[r].size();
        }
        arc_server_.reserve(arcs);
        for (std::size_t r = 0; r < k_; ++r)
            arc_server_.insert(arc_server_.end(), cand[r].begin(), cand[r].end());
        if (arc_cost_.empty()) {
            arc_cost_.resize(arcs);
            for (std::size_t a = 0, r = 0; r < k_; ++r)
                for (int s : cand[r]) arc_cost_[a++] = cost(r, s);
        } else if (arc_cost_.size() != arcs) {
            throw std::logic_error("optimum: pair costs do not match the candidates");
        }
        // phi(sink) = 0, phi(r) = -u, phi(s) = v: pair arcs have reduced cost
        // c - u - v, used servers v <= 0 = phi(sink), free ones v = 0.
        for (std::size_t s = 0; s < n_; ++s) server(s).phi = duals.server_potential[s];
        for (std::size_t r = 0; r < k_; ++r) {
            node_[r].phi = -duals.request_potential[r];
            node_[r].mate = server_of[r];
            if (server_of[r] < 0) continue;
            set_mate(server_of[r], static_cast<int>(r));
            server(server_of[r]).used_flag() = 1;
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
                if (server(s).used_flag()) by_potential_.insert({server(s).phi, static_cast<int>(s)});
    }

    // Restores optimality after new candidates; returns how many requests
    // were rerouted.
    std::size_t run() {
        std::vector<int> excess;
        for (std::size_t r = 0; r < k_; ++r) {
            Node& req = node_[r];
            long long need = req.phi;
            bool violated = false;
            for (std::size_t a = pairs_begin(r); a < pairs_end(r); ++a) {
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
            excess.push_back(static_cast<int>(r));
        }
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
            server_of[r] = node_[r].mate;
            duals.request_potential[r] = checked(-Wide(node_[r].phi) + phi_t);
        }
        for (std::size_t s = 0; s < n_; ++s)
            duals.server_potential[s] = server(s).used_flag() ? checked(Wide(server(s).phi) - phi_t) : 0;
        if (k_ == n_ && n_ > 0) {
            const long long top = *std::max_element(duals.server_potential.begin(),
                                                    duals.server_potential.end());
            for (long long& x : duals.server_potential) x = checked(Wide(x) - top);
            for (long long& x : duals.request_potential) x = checked(Wide(x) + top);
        }
    }

private:
    // Everything a search reads of a node, in one place: requests 0..k-1,
    // servers k..k+n-1, then the sink.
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
    // Server s is taken by request r; keeps the pair's cost with it.
    void set_mate(int s, int r) {
        Node& x = server(s);
        x.mate = r;
        x.first = cost(r, s);
    }

    static long long checked(Wide x) {
        if (x > (Wide(1) << 62) || x < -(Wide(1) << 62))
            throw std::logic_error("optimum: node potentials out of range");
        return static_cast<long long>(x);
    }

    long long cost(std::size_t r, int s) const {
        return planar::rounded_cost(sx_[s], sy_[s], rx_[r], ry_[r], scale_);
    }

    // Binary min-heap entries, ordered by (distance, node): every entry of a
    // search is a distinct pair, so the order of the pops is fully determined.
    struct Entry {
        long long d;
        int node;
        bool operator<(const Entry& o) const { return d < o.d || (d == o.d && node < o.node); }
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
        heap_push({dl, node});
    }

    void set_server_potential(int s, long long value) {
        Node& x = server(s);
        if (track_sink_ && x.used_flag()) {
            by_potential_.erase({x.phi, s});
            by_potential_.insert({value, s});
        }
        x.phi = value;
    }

    void set_used(int s, bool used) {
        Node& x = server(s);
        if (track_sink_) {
            if (used)
                by_potential_.insert({x.phi, s});
            else
                by_potential_.erase({x.phi, s});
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
                const int s = next->second;
                ++next;
                relax(k + s, Wide(sink_dist) + phi_t - server(s).phi, sink);
                if (next != by_potential_.end())
                    heap_push({checked(Wide(sink_dist) + phi_t - next->first), cursor});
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
                    heap_push({checked(Wide(d) + phi_t - next->first), cursor});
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
    std::set<std::pair<long long, int>, std::greater<>> by_potential_;  // used servers
    unsigned stamp_ = 0;
    std::vector<Entry> heap_;
    std::vector<int> scanned_;
    std::size_t scanned_total_ = 0;
};

}  // namespace optimum
