#include "matching/records.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {
std::size_t dual_count(int L) { return L < -2 ? 0 : static_cast<std::size_t>(L) + 2; }
}  // namespace

static_assert(sizeof(int*) <= sizeof(int) * DualArray::kInline, "a heap pointer fits in the inline bytes");

int* DualArray::heap() const {
    int* p = nullptr;
    std::memcpy(&p, inline_, sizeof p);
    return p;
}

void DualArray::set_heap(int* p) { std::memcpy(inline_, &p, sizeof p); }

void DualArray::reset(std::size_t count) {
    if (size_ > kInline) delete[] heap();
    size_ = static_cast<std::uint32_t>(count);
    if (count > kInline) set_heap(new int[count]);
}

DualArray::DualArray(std::size_t count, int value) {
    reset(count);
    std::fill(begin(), end(), value);
}

DualArray::DualArray(const DualArray& other) { assign(other.begin(), other.end()); }

DualArray::DualArray(DualArray&& other) noexcept : size_(other.size_) {
    std::memcpy(inline_, other.inline_, sizeof inline_);
    other.size_ = 0;
}

DualArray& DualArray::operator=(const DualArray& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
}

DualArray& DualArray::operator=(DualArray&& other) noexcept {
    if (this != &other) {
        if (size_ > kInline) delete[] heap();
        size_ = other.size_;
        std::memcpy(inline_, other.inline_, sizeof inline_);
        other.size_ = 0;
    }
    return *this;
}

DualArray::~DualArray() {
    if (size_ > kInline) delete[] heap();
}

void DualArray::assign(const int* first, const int* last) {
    const std::size_t count = static_cast<std::size_t>(last - first);
    if (count <= kInline && size_ <= kInline) {
        // [first, last) may be a part of this array: memmove allows the overlap.
        if (count > 0) std::memmove(inline_, first, count * sizeof(int));
        size_ = static_cast<std::uint32_t>(count);
        return;
    }
    if (count == size_) {
        std::memmove(heap(), first, count * sizeof(int));  // the source may be this array
        return;
    }
    // A new heap array first, since [first, last) may lie in the old one.
    DualArray fresh;
    fresh.reset(count);
    std::copy(first, last, fresh.begin());
    *this = std::move(fresh);
}

bool operator==(const DualArray& a, const DualArray& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const DualArray& a, const std::vector<int>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Server_np::Server_np(const Point_np& p, int L) : point(p), y(dual_count(L), 0), matched_request(-1) {}

void Server_np::reset_y() { std::fill(y.begin(), y.end(), 0); }

void Server_np::reset_matched_request() { matched_request = -1; }

Request_np::Request_np(const Point_np& p, int L) : point(p), y(dual_count(L), 0), level(0) {}

Edge_np::Edge_np(int s, int v) : server_index(s), value(v) {}

AlgorithmState::AlgorithmState(const std::vector<Server_np>& s, double w) : servers(s), omega(w) {}

void AlgorithmState::add_request(const Request_np& request) { requests.push_back(request); }

double AlgorithmState::get_number_of_requests_level(int i) const {
    double count = 0.0;
    for (const Request_np& r : requests) {
        if (r.level >= i) count += 1.0;
    }
    return count;
}

double AlgorithmState::get_max_level_of_requests() const {
    double max_level = 0.0;
    for (const Request_np& r : requests) {
        if (static_cast<double>(r.level) > max_level) max_level = static_cast<double>(r.level);
    }
    return max_level;
}

void AlgorithmState::set_omega(double w) { omega = w; }

double AlgorithmState::getTotalcost() const {
    double sum = 0.0;
    for (const Server_np& s : servers) {
        if (s.matched_request != -1) {
            assert(s.matched_request >= 0 &&
                   static_cast<std::size_t>(s.matched_request) < requests.size());
            sum = s.point.distance(requests[static_cast<std::size_t>(s.matched_request)].point) + sum;
        }
    }
    return sum;
}
