#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vantrel {

// A queue between two threads of the export pipeline. `capacity` 0 means unbounded.
// After close(), push fails and pop returns nothing, so blocked threads wake and leave; the items
// left are destroyed with the channel, by its owner's thread.
template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}

    bool push(T value) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [this] { return closed_ || capacity_ == 0 || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
        return take();
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

private:
    std::optional<T> take() {
        if (closed_ || items_.empty()) return std::nullopt;
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        not_full_.notify_one();
        return value;
    }

    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    bool closed_ = false;
};

// Items handed in by several threads in any order, taken out by one in the order of their
// sequence numbers (0, 1, 2, ... each given once). Unbounded: the producers bound what they
// hand in. close() works as for Channel.
template <class T>
class OrderedChannel {
public:
    void push(std::int64_t sequence, T value) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        items_.emplace(sequence, std::move(value));
        if (sequence == next_) ready_.notify_one();
    }

    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || (!items_.empty() && items_.begin()->first == next_); });
        if (closed_) return std::nullopt;
        auto first = items_.begin();
        std::optional<T> value(std::move(first->second));
        items_.erase(first);
        ++next_;
        return value;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::map<std::int64_t, T> items_;
    std::int64_t next_ = 0;
    bool closed_ = false;
};

}  // namespace vantrel
