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
        : sx_(sx), sy_(sy), rx_(rx), ry_(ry), scale_(scale), cand_(cand),
          k_(server_of.size()), n_(sx.size()), arc_cost_(std::move(pair_cost)),
          partner_(server_of), owner_(sx.size(), -1),
          used_(sx.size(), 0), phi_r_(k_), phi_s_(duals.server_potential),
          dist_(k_ + n_ + 1, 0), pred_(k_ + n_ + 1, -1), seen_(k_ + n_ + 1, 0),
          done_(k_ + n_ + 1, 0) {
        // The cost of every candidate pair, in the candidates' order: the
        // searches read them in sequence instead of the servers' scattered
        // coordinates. pair_cost, when given, holds them already.
        first_arc_.resize(k_ + 1, 0);
        for (std::size_t r = 0; r < k_; ++r) first_arc_[r + 1] = first_arc_[r] + cand_[r].size();
        if (arc_cost_.empty()) {
            arc_cost_.resize(first_arc_[k_]);
            for (std::size_t r = 0; r < k_; ++r) {
                long long* c = arc_cost_.data() + first_arc_[r];
                for (int s : cand_[r]) *c++ = cost(r, s);
            }
        } else if (arc_cost_.size() != first_arc_[k_]) {
            throw std::logic_error("optimum: pair costs do not match the candidates");
        }
        // phi(sink) = 0, phi(r) = -u, phi(s) = v: pair arcs have reduced cost
        // c - u - v, used servers v <= 0 = phi(sink), free ones v = 0.
        for (std::size_t r = 0; r < k_; ++r) {
            phi_r_[r] = -duals.request_potential[r];
            if (partner_[r] < 0) continue;
            owner_[partner_[r]] = static_cast<int>(r);
            used_[partner_[r]] = 1;
            ++used_count_;
        }
        track_sink_ = k_ < n_;
        if (k_ == n_ && used_count_ == 0) {
            // Nothing is matched yet and every server will be: each one
            // owes the sink its unit, so any free server ends a path,
            // whatever its potential.
            std::fill(used_.begin(), used_.end(), 1);
            used_count_ = n_;
        }
        if (track_sink_)
            for (std::size_t s = 0; s < n_; ++s)
                if (used_[s]) by_potential_.insert({phi_s_[s], static_cast<int>(s)});
    }

    // Restores optimality after new candidates; returns how many requests
    // were rerouted.
    std::size_t run() {
        std::vector<int> excess;
        for (std::size_t r = 0; r < k_; ++r) {
            long long need = phi_r_[r];
            bool violated = false;
            const long long* arc_cost = arc_cost_.data() + first_arc_[r];
            for (int s : cand_[r]) {
                const long long c = *arc_cost++;
                // c + phi(r) - phi(s) >= 0 needs phi(r) >= phi(s) - c.
                const long long low = checked(Wide(phi_s_[s]) - c);
                if (low > phi_r_[r]) violated = true;
                need = std::max(need, low);
            }
            if (!violated && partner_[r] >= 0) continue;
            const int s0 = partner_[r];
            partner_[r] = -1;
            if (s0 >= 0) owner_[s0] = -1;  // still used: a server owing its sink a unit
            phi_r_[r] = need;  // r has no incoming residual arc now
            excess.push_back(static_cast<int>(r));
        }
        for (int r : excess) {
            throw_if_cancelled();
            route(r);
        }
        return excess.size();
    }

    // Optimal duals of the repaired flow, in the form the certificate checks.
    void result(std::vector<int>& server_of, DualCertificate& duals) const {
        server_of = partner_;
        duals.request_potential.resize(k_);
        duals.server_potential.resize(n_);
        for (std::size_t r = 0; r < k_; ++r)
            duals.request_potential[r] = checked(-Wide(phi_r_[r]) + phi_t_);
        for (std::size_t s = 0; s < n_; ++s)
            duals.server_potential[s] = used_[s] ? checked(Wide(phi_s_[s]) - phi_t_) : 0;
        if (k_ == n_ && n_ > 0) {
            const long long top = *std::max_element(duals.server_potential.begin(),
                                                    duals.server_potential.end());
            for (long long& x : duals.server_potential) x = checked(Wide(x) - top);
            for (long long& x : duals.request_potential) x = checked(Wide(x) + top);
        }
    }

private:
    static long long checked(Wide x) {
        if (x > (Wide(1) << 62) || x < -(Wide(1) << 62))
            throw std::logic_error("optimum: node potentials out of range");
        return static_cast<long long>(x);
    }

    long long cost(std::size_t r, int s) const {
        return planar::rounded_cost(sx_[s], sy_[s], rx_[r], ry_[r], scale_);
    }

    long long& phi(int node) {
        if (node < static_cast<int>(k_)) return phi_r_[node];
        if (node < static_cast<int>(k_ + n_)) return phi_s_[node - k_];
        return phi_t_;
    }

    void relax(int node, Wide d, int from) {
        if (d > (Wide(1) << 62)) throw std::logic_error("optimum: path length out of range");
        const long long dl = static_cast<long long>(d);
        if (seen_[node] == stamp_ && dl >= dist_[node]) return;
        seen_[node] = stamp_;
        dist_[node] = dl;
        pred_[node] = from;
        heap_.push({dl, node});
    }

    void set_server_potential(int s, long long value) {
        if (track_sink_ && used_[s]) {
            by_potential_.erase({phi_s_[s], s});
            by_potential_.insert({value, s});
        }
        phi_s_[s] = value;
    }

    void set_used(int s, bool used) {
        if (track_sink_) {
            if (used)
                by_potential_.insert({phi_s_[s], s});
            else
                by_potential_.erase({phi_s_[s], s});
        }
        used_[s] = used;
    }

    void route(int r0) {
        const int k = static_cast<int>(k_), n = static_cast<int>(n_);
        const int sink = k + n, cursor = k + n + 1;
        ++stamp_;
        heap_ = {};
        scanned_.clear();
        relax(r0, 0, -1);
        int target = -1;
        long long reach = 0;
        // Arcs out of the sink go to every used server, cheapest (largest
        // potential) first; they are offered one at a time.
        auto next = by_potential_.end();
        long long sink_dist = 0;
        for (std::size_t pops = 1; !heap_.empty(); ++pops) {
            if (pops % 65536 == 0) throw_if_cancelled();  // one path may scan much of the graph
            const auto [d, x] = heap_.top();
            heap_.pop();
            if (x == cursor) {
                const int s = next->second;
                ++next;
                relax(k + s, Wide(sink_dist) + phi_t_ - phi_s_[s], sink);
                if (next != by_potential_.end())
                    heap_.push({checked(Wide(sink_dist) + phi_t_ - next->first), cursor});
                continue;
            }
            if (done_[x] == stamp_ || d != dist_[x]) continue;
            done_[x] = stamp_;
            scanned_.push_back(x);
            if (x < k) {
                const long long* arc_cost = arc_cost_.data() + first_arc_[x];
                for (int s : cand_[x])
                    relax(k + s, Wide(d) + *arc_cost++ + phi_r_[x] - phi_s_[s], x);
            } else if (x < sink) {
                const int s = x - k;
                if (used_[s] && owner_[s] == -1) {
                    target = x;
                    reach = d;
                    break;
                }
                if (owner_[s] != -1) {
                    const int r = owner_[s];
                    relax(r, Wide(d) - cost(r, s) + phi_s_[s] - phi_r_[r], x);
                }
                if (!used_[s]) relax(sink, Wide(d) + phi_s_[s] - phi_t_, x);
            } else {
                if (used_count_ < k_) {  // the sink still takes a unit
                    target = x;
                    reach = d;
                    break;
                }
                sink_dist = d;
                next = by_potential_.begin();
                if (next != by_potential_.end())
                    heap_.push({checked(Wide(d) + phi_t_ - next->first), cursor});
            }
        }
        if (target < 0) throw std::logic_error("optimum: a request has no augmenting path");
        // phi -= (reach - dist) on the scanned nodes keeps every reduced cost
        // >= 0 and makes the path tight.
        for (int x : scanned_) {
            const long long lowered = checked(Wide(phi(x)) - (Wide(reach) - dist_[x]));
            if (x >= k && x < sink)
                set_server_potential(x - k, lowered);
            else
                phi(x) = lowered;
        }
        for (int x = target; x != r0;) {
            const int p = pred_[x];
            if (p < k) {  // request p takes server x - k
                partner_[p] = x - k;
                owner_[x - k] = p;
            } else if (p < sink && x < k) {  // x leaves server p - k
                if (owner_[p - k] == x) owner_[p - k] = -1;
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
    const std::vector<std::vector<int>>& cand_;
    const std::size_t k_, n_;
    std::vector<std::size_t> first_arc_;  // request r's pairs start at first_arc_[r]
    std::vector<long long> arc_cost_;
    std::vector<int> partner_, owner_;
    std::vector<char> used_;
    std::vector<long long> phi_r_, phi_s_;
    long long phi_t_ = 0;
    std::size_t used_count_ = 0;  // servers feeding the sink
    bool track_sink_ = false;
    std::set<std::pair<long long, int>, std::greater<>> by_potential_;  // used servers
    std::vector<long long> dist_;
    std::vector<int> pred_;
    std::vector<unsigned> seen_, done_;
    unsigned stamp_ = 0;
    std::priority_queue<std::pair<long long, int>, std::vector<std::pair<long long, int>>,
                        std::greater<>>
        heap_;
    std::vector<int> scanned_;
};

}  // namespace optimum
