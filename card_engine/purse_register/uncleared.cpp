// The records of this process whose clear failed after their outcome was known.
#include "card_engine/purse_register/purse_register.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace purse {
namespace {

// Pairs of path and card key, guarded by the mutex; each pair is held at most once.
struct Uncleared {
    std::mutex mutex;
    std::vector<std::pair<std::string, CardKey>> records;
};

// A function-local static, built on first call and shared by every caller in the process.
Uncleared& TheUncleared() {
    static Uncleared u;
    return u;
}

}  // namespace

void NoteUncleared(const std::string& path, const CardKey& key) {
    Uncleared& u = TheUncleared();
    std::lock_guard<std::mutex> lock(u.mutex);
    const auto entry = std::make_pair(path, key);
    // A pair already noted is not added again, so a single forget removes it.
    if (std::find(u.records.begin(), u.records.end(), entry) == u.records.end()) u.records.push_back(entry);
}

bool IsUncleared(const std::string& path, const CardKey& key) {
    Uncleared& u = TheUncleared();
    std::lock_guard<std::mutex> lock(u.mutex);
    // A linear search that holds the lock for its whole length.
    return std::find(u.records.begin(), u.records.end(), std::make_pair(path, key)) != u.records.end();
}

void ForgetUncleared(const std::string& path, const CardKey& key) {
    Uncleared& u = TheUncleared();
    std::lock_guard<std::mutex> lock(u.mutex);
    // Removes every equal pair, and does nothing when none is held.
    std::erase(u.records, std::make_pair(path, key));
}

}  // namespace purse
