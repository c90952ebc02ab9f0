// InlineArray<T, N>: a growable array of a trivially copyable T with value
// semantics (copies are independent) that holds up to N entries inside the
// object and only longer arrays on the heap, so the common short arrays need
// no allocation of their own. Its interface is the part of std::vector the
// project uses: size, empty, data, operator[], begin/end, assign, equality.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

template <class T, std::size_t N>
class InlineArray {
    static_assert(std::is_trivially_copyable<T>::value, "entries are moved with memcpy");
    static_assert(sizeof(T*) <= sizeof(T) * N, "a heap pointer fits in the inline bytes");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;
    static constexpr std::size_t kInline = N;

    InlineArray() noexcept = default;
    InlineArray(std::size_t count, T value) {
        reset(count);
        std::fill(begin(), end(), value);
    }
    InlineArray(const InlineArray& other) { assign(other.begin(), other.end()); }
    InlineArray(InlineArray&& other) noexcept : size_(other.size_) {
        std::memcpy(inline_, other.inline_, sizeof inline_);
        other.size_ = 0;
    }
    InlineArray& operator=(const InlineArray& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    InlineArray& operator=(InlineArray&& other) noexcept {
        if (this != &other) {
            if (size_ > N) delete[] heap();
            size_ = other.size_;
            std::memcpy(inline_, other.inline_, sizeof inline_);
            other.size_ = 0;
        }
        return *this;
    }
    ~InlineArray() {
        if (size_ > N) delete[] heap();
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return size_ <= N ? inline_ : heap(); }
    const T* data() const { return size_ <= N ? inline_ : heap(); }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }

    // Replaces the entries by [first, last), which may lie in this array.
    void assign(const T* first, const T* last) {
        const std::size_t count = static_cast<std::size_t>(last - first);
        if (count <= N && size_ <= N) {
            // [first, last) may be a part of this array: memmove allows the overlap.
            if (count > 0) std::memmove(inline_, first, count * sizeof(T));
            size_ = static_cast<std::uint32_t>(count);
            return;
        }
        if (count == size_) {
            std::memmove(heap(), first, count * sizeof(T));  // the source may be this array
            return;
        }
        // A new heap array first, since [first, last) may lie in the old one.
        InlineArray fresh;
        fresh.reset(count);
        std::copy(first, last, fresh.begin());
        *this = std::move(fresh);
    }
    // The same for contiguous iterators (a std::vector<T>'s).
    template <class It>
    void assign(It first, It last) {
        const std::ptrdiff_t count = last - first;
        const T* p = count > 0 ? &*first : nullptr;
        assign(p, p + count);
    }

    friend bool operator==(const InlineArray& a, const InlineArray& b) { return equal(a, b.begin(), b.size()); }
    friend bool operator!=(const InlineArray& a, const InlineArray& b) { return !(a == b); }
    friend bool operator==(const InlineArray& a, const std::vector<T>& b) { return equal(a, b.data(), b.size()); }
    friend bool operator==(const std::vector<T>& a, const InlineArray& b) { return b == a; }
    friend bool operator!=(const InlineArray& a, const std::vector<T>& b) { return !(a == b); }
    friend bool operator!=(const std::vector<T>& a, const InlineArray& b) { return !(b == a); }

private:
    // Inline: the entries themselves. On the heap: the pointer's bytes.
    T inline_[N] = {};
    std::uint32_t size_ = 0;

    T* heap() const {
        T* p = nullptr;
        std::memcpy(&p, inline_, sizeof p);
        return p;
    }
    void set_heap(T* p) { std::memcpy(inline_, &p, sizeof p); }
    // Makes room for `count` entries, dropping the old ones.
    void reset(std::size_t count) {
        if (size_ > N) delete[] heap();
        size_ = static_cast<std::uint32_t>(count);
        if (count > N) set_heap(new T[count]);
    }
    static bool equal(const InlineArray& a, const T* b, std::size_t n) {
        return a.size() == n && std::equal(a.begin(), a.end(), b);
    }
};
