// A first-in first-out ring of T that grows by doubling and is indexed from
// its oldest element, for the server's queues of lines: pushing into a ring
// with room for it allocates nothing, and an emptied ring can give back the
// memory a burst made it take.
//
// Threads: not thread-safe. References to elements stay valid until the ring
// grows or the element is popped; what an element points to never moves.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quav_server {

template <class T>
class Ring {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // i counts from the oldest element; i < size().
    T& at(std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& at(std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }

    void push_back(T value) {
        if (count_ == slots_.size()) {
            std::vector<T> larger(slots_.empty() ? 4 : 2 * slots_.size());
            for (std::size_t i = 0; i < count_; ++i) {
                larger[i] = std::move(at(i));
            }
            slots_.swap(larger);
            head_ = 0;
        }
        at(count_++) = std::move(value);
    }
    // The ring must not be empty; the slot is reset, so what it held goes now.
    void pop_front() {
        at(0) = T();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }
    // Gives back the slots of an empty ring larger than kept.
    void trim(std::size_t kept) {
        if (count_ == 0 && slots_.size() > kept) {
            std::vector<T>().swap(slots_);
            head_ = 0;
        }
    }

private:
    std::vector<T> slots_; // a power of two in size, or empty
    std::size_t head_ = 0; // the oldest element's slot
    std::size_t count_ = 0;
};

} // namespace quav_server
