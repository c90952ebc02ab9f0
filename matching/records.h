// Records of the level-based matcher: servers and requests with one integer
// dual per level (L + 2 entries, levels 0 .. L + 1), the result of the
// admissible-edge search, and AlgorithmState, one complete matching.
// All records are plain values with memberwise copy; they refer to one
// another by int index (-1 for none), never by pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/point.h"

// The duals of one record, one int per level: a growable array with value
// semantics (copies are independent) that holds up to kInline entries inside
// the object and only longer arrays on the heap. Every level bound the
// matcher computes (L <= 5, so L + 2 <= 7 entries) fits inline, so a record
// needs no allocation of its own for its duals.
class DualArray {
public:
    using value_type = int;
    using iterator = int*;
    using const_iterator = const int*;
    static constexpr std::size_t kInline = 7;

    DualArray() noexcept = default;
    DualArray(std::size_t count, int value);
    DualArray(const DualArray& other);
    DualArray(DualArray&& other) noexcept;
    DualArray& operator=(const DualArray& other);
    DualArray& operator=(DualArray&& other) noexcept;
    ~DualArray();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int* data() { return size_ <= kInline ? inline_ : heap(); }
    const int* data() const { return size_ <= kInline ? inline_ : heap(); }
    int& operator[](std::size_t i) { return data()[i]; }
    const int& operator[](std::size_t i) const { return data()[i]; }
    int* begin() { return data(); }
    int* end() { return data() + size_; }
    const int* begin() const { return data(); }
    const int* end() const { return data() + size_; }
    // Replaces the entries by [first, last).
    void assign(const int* first, const int* last);
    // The same for contiguous iterators (a std::vector<int>'s).
    template <class It>
    void assign(It first, It last) {
        const std::ptrdiff_t count = last - first;
        const int* p = count > 0 ? &*first : nullptr;
        assign(p, p + count);
    }

    friend bool operator==(const DualArray& a, const DualArray& b);
    friend bool operator!=(const DualArray& a, const DualArray& b) { return !(a == b); }
    friend bool operator==(const DualArray& a, const std::vector<int>& b);
    friend bool operator==(const std::vector<int>& a, const DualArray& b) { return b == a; }
    friend bool operator!=(const DualArray& a, const std::vector<int>& b) { return !(a == b); }

private:
    // Inline: the entries themselves. On the heap: the pointer's bytes.
    int inline_[kInline] = {};
    std::uint32_t size_ = 0;
    int* heap() const;
    void set_heap(int* p);
    // Makes room for `count` entries, dropping the old ones.
    void reset(std::size_t count);
};

class Server_np {
public:
    Point_np point;             // where the server lies
    DualArray y;                // dual per level, L + 2 entries; starts at 0, may become negative
    int matched_request = -1;   // index into the same state's requests, -1 if free

    Server_np() = default;
    // L + 2 zero duals (none for L < -2), free.
    Server_np(const Point_np& point, int L);
    void reset_y();                // every dual back to 0
    void reset_matched_request();  // free again
};

class Request_np {
public:
    Point_np point;        // where the request lies
    DualArray y;           // dual per level, L + 2 entries
    int level = 0;         // current level, 0 .. L + 1; only ever rises

    Request_np() = default;
    Request_np(const Point_np& point, int L);
};

// Result of the admissible-edge search; see
// OnlineDynamicMatching::find_admissible_edge for the three outcomes.
class Edge_np {
public:
    int server_index = -1;
    int value = 0;

    Edge_np() = default;
    Edge_np(int server_index, int value);
};

// One matching. Invariants between insertions: each request is the
// matched_request of exactly one server; every matched_request is -1 or a
// valid index into requests; requests are only appended (rebuild empties the
// list and frees every server); free servers = servers - requests.
class AlgorithmState {
public:
    std::vector<Server_np> servers;    // the state's own copy of all servers
    std::vector<Request_np> requests;  // in order of insertion
    double omega = 1.0;                // distance scale of the state's duals

    AlgorithmState() = default;
    AlgorithmState(const std::vector<Server_np>& servers, double omega);

    void add_request(const Request_np& request);
    // Number of requests whose level is at least i, as a double.
    double get_number_of_requests_level(int i) const;
    // Largest request level as a double; 0.0 without requests.
    double get_max_level_of_requests() const;
    void set_omega(double omega);
    // Sum over matched servers, in index order, of
    // server.point.distance(request.point).
    double getTotalcost() const;
};
