/*
 * Passes callables from posting threads to one that takes them in batches, with a single mutex
 * guarding all the changing state. post refuses work until open has run and again after close;
 * take and close empty the list and release the posters waiting for room.
 */
#include "PostedWork.h"

namespace ktserver {

void PostedWork::open(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
    items_.clear();
    bytes_ = 0;
    open_ = true;
}

bool PostedWork::post(std::function<void()> work, std::size_t bytes, bool mayWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (mayWait) {
        ++posters_;
        // An empty queue admits even an item larger than kMaxBytes, which could otherwise never
        // fit. A time-out is not told apart: the item is queued below.
        room_.wait_for(lock, maxWait_, [&] {
            return !open_ || (items_.size() < kMaxItems && bytes_ + bytes <= kMaxBytes) ||
                   items_.empty();
        });
        --posters_;
    }
    if (!open_) {
        return false;
    }
    items_.push_back(std::move(work));
    bytes_ += bytes;
    // Only the first item wakes the loop; later ones leave with it in the same take.
    if (items_.size() == 1 && wake_) {
        wake_();
    }
    return true;
}

std::vector<std::function<void()>> PostedWork::take() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(items_);
        bytes_ = 0;
    }
    room_.notify_all();
    return batch;
}

std::vector<std::function<void()>> PostedWork::close() {
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        dropped.swap(items_);
        bytes_ = 0;
        wake_ = nullptr;
    }
    room_.notify_all();
    return dropped;
}

std::size_t PostedWork::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

std::size_t PostedWork::waitingPosters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posters_;
}

}  // namespace ktserver
