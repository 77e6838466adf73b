// The ids a quellix user sees, and the engine's node numbers behind them.
//
// Most indexes never see an id other than the node's own number: until a row is given an id of its
// own or a node is removed, nothing is stored and every id is its node. After that each node carries
// its id, and a table finds the node of an id. Ids given to a call still running are held as pending,
// so that two calls cannot both add the same id between their slices. All of it is read and changed
// under the index lock.
// A mapped index's ids stay in its file, unchecked, until a call first looks one up: only then are
// they checked and tabled, once, whichever thread gets there first. Searches only read them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "io/quellix_file.h"

namespace quellix {

class Labels {
public:
    using Table = std::unordered_map<int64_t, int32_t>;

    // The node of each of `count` ids (one per node); std::invalid_argument names an id below 0, one
    // held twice, or one not below `next`.
    static Table table_of(const int64_t* ids, size_t count, int64_t next) {
        Table nodes;
        nodes.reserve(count);
        int64_t largest = -1;
        for (size_t i = 0; i < count; ++i) {
            const int64_t id = ids[i];
            if (id < 0) throw std::invalid_argument("negative id " + std::to_string(id));
            if (!nodes.emplace(id, static_cast<int32_t>(i)).second)
                throw std::invalid_argument("id " + std::to_string(id) + " held twice");
            largest = std::max(largest, id);
        }
        if (next <= largest) throw std::invalid_argument("next id " + std::to_string(next) + " is not past every id");
        return nodes;
    }

    // The id of node `node`.
    int64_t id(int32_t node) const {
        if (lent_) return lent_->ids.data[static_cast<size_t>(node)];
        return ids_.empty() ? node : ids_[static_cast<size_t>(node)];
    }
    // The node of `id` on an index of `count` nodes, or -1. On a mapped index the first call checks
    // the file's ids: std::runtime_error ("Invalid index file: <name>: damaged ids: ...") if unsound.
    int32_t node(int64_t id, size_t count) const {
        if (!lent_ && ids_.empty()) return id >= 0 && static_cast<uint64_t>(id) < count ? static_cast<int32_t>(id) : -1;
        const Table& nodes = lent_ ? lent_->table() : nodes_;
        const auto it = nodes.find(id);
        return it == nodes.end() ? -1 : it->second;
    }
    bool held(int64_t id, size_t count) const { return node(id, count) >= 0; }
    bool pending(int64_t id) const { return pending_.count(id) != 0; }
    // Whether every node's id is its own number.
    bool identity() const {
        const vek::FileIds all = stored();
        for (size_t i = 0; i < all.size; ++i)
            if (all.data[i] != static_cast<int64_t>(i)) return false;
        return true;
    }
    // The next id given to a row that comes without one: past the largest ever held.
    int64_t next(size_t count) const {
        return ids_.empty() && !lent_ ? std::max<int64_t>(next_, static_cast<int64_t>(count)) : next_;
    }
    // Every node's id in node order (none while each is its node's number).
    vek::FileIds stored() const { return lent_ ? lent_->ids : vek::FileIds{ids_.data(), ids_.size()}; }

    // Takes a mapped file's ids where they lie (`name` for the error a damaged one raises); the index
    // is read-only from then on, and the mapping outlives these labels.
    void lend(vek::FileIds ids, int64_t next, std::string name) {
        lent_ = ids.size == 0 ? nullptr : std::make_unique<Lent>(ids, next, std::move(name));
        next_ = next;
    }

    void hold_pending(const std::vector<int64_t>& ids) { pending_.insert(ids.begin(), ids.end()); }
    void release_pending(const int64_t* ids, size_t count) {
        for (size_t i = 0; i < count; ++i) pending_.erase(ids[i]);
    }
    // Room for `more` nodes, so that `append` cannot fail.
    void reserve(size_t count, size_t more) {
        if (ids_.empty()) return;
        ids_.reserve(count + more);
        nodes_.reserve(count + more);
    }
    // Node `count` (the newest, of an index that held `count` before it) takes `id`.
    void append(int64_t id, size_t count) {
        if (ids_.empty() && id == static_cast<int64_t>(count) && next_ <= id) {
            next_ = id + 1;
            return;
        }
        materialize(count);
        ids_.push_back(id);
        nodes_[id] = static_cast<int32_t>(count);
        next_ = std::max(next_, id + 1);
    }
    // Makes every node carry its id, ahead of a removal, so that following it cannot fail.
    void prepare_removal(size_t count) { materialize(count); }
    // Follows the nodes of a removal (after prepare_removal): to[x] is node x's new number, -1 for a
    // removed node. Nothing here allocates.
    void renumber(const std::vector<int32_t>& to) {
        size_t live = 0;
        for (size_t x = 0; x < to.size(); ++x) {
            if (to[x] >= 0) {
                ++live;
                continue;
            }
            // A replaced node's id already names its successor.
            const auto it = nodes_.find(ids_[x]);
            if (it != nodes_.end() && it->second == static_cast<int32_t>(x)) nodes_.erase(it);
        }
        // Nodes only move down, into removed nodes' places, whose ids are gone from the table.
        for (size_t x = 0; x < to.size(); ++x) {
            if (to[x] < 0 || static_cast<size_t>(to[x]) == x) continue;
            ids_[static_cast<size_t>(to[x])] = ids_[x];
            nodes_.find(ids_[x])->second = to[x];
        }
        ids_.resize(live);
    }
    // The ids once node order[i] becomes node i, for adopt() after the nodes moved.
    std::vector<int64_t> reordered(const std::vector<int32_t>& order) const {
        std::vector<int64_t> ids(ids_.size());
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = ids_[static_cast<size_t>(order[i])];
        return ids;
    }
    // Takes the ids of reordered(); nothing here allocates. Ids that are their nodes' numbers again
    // are no longer stored.
    void adopt(std::vector<int64_t>& ids) {
        for (size_t i = 0; i < ids.size(); ++i) nodes_.find(ids[i])->second = static_cast<int32_t>(i);
        ids_.swap(ids);
        if (identity()) {
            next_ = next(0);
            ids_.clear();
            nodes_.clear();
        }
    }
    // Replaces every id at once (a loaded file's): `ids` one per node, or none; std::invalid_argument
    // (table_of's) for unsound ones, and nothing changes then.
    void assign(std::vector<int64_t> ids, int64_t next, size_t count) {
        Table nodes = table_of(ids.data(), ids.size(), next);
        if (ids.empty() && next < static_cast<int64_t>(count))
            throw std::invalid_argument("next id " + std::to_string(next) + " is not past every id");
        ids_.swap(ids);
        nodes_.swap(nodes);
        next_ = next;
    }
    // Bytes of the ids and of the table of their nodes (a mapped file's ids counted as a mapped index's
    // other arrays are). A table entry is costed as libstdc++ allocates it: the pair and one link.
    size_t memory_bytes() const {
        size_t bytes = ids_.capacity() * sizeof(int64_t) + table_bytes(nodes_) + table_bytes(pending_);
        if (lent_) bytes += lent_->ids.size * sizeof(int64_t) + lent_->table_bytes();
        return bytes;
    }
    void shrink_to_fit() {
        ids_.shrink_to_fit();
        nodes_.rehash(0);
    }

private:
    template <class T>
    static size_t table_bytes(const T& t) {
        return t.bucket_count() * sizeof(void*) + t.size() * (sizeof(typename T::value_type) + sizeof(void*));
    }
    void materialize(size_t count) {
        if (!ids_.empty() || count == 0) return;
        ids_.resize(count);
        nodes_.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            ids_[i] = static_cast<int64_t>(i);
            nodes_.emplace(static_cast<int64_t>(i), static_cast<int32_t>(i));
        }
        next_ = std::max<int64_t>(next_, static_cast<int64_t>(count));
    }

    // A mapped file's ids and, once a call has looked one up, their nodes.
    class Lent {
    public:
        Lent(vek::FileIds ids_in, int64_t next, std::string name) : ids(ids_in), next_(next), name_(std::move(name)) {}
        const Table& table() {
            if (!ready_.load(std::memory_order_acquire)) {
                const std::lock_guard<std::mutex> hold(lock_);
                if (!ready_.load(std::memory_order_relaxed)) {
                    try {
                        nodes_ = table_of(ids.data, ids.size, next_);
                    } catch (const std::invalid_argument& err) {
                        throw std::runtime_error("Invalid index file: " + name_ + ": damaged ids: " + err.what());
                    }
                    ready_.store(true, std::memory_order_release);
                }
            }
            return nodes_;
        }
        size_t table_bytes() {
            const std::lock_guard<std::mutex> hold(lock_);
            return Labels::table_bytes(nodes_);
        }
        const vek::FileIds ids;

    private:
        const int64_t next_;
        const std::string name_;
        std::mutex lock_;
        std::atomic<bool> ready_{false};
        Table nodes_;
    };

    std::unique_ptr<Lent> lent_;
    std::vector<int64_t> ids_;
    Table nodes_;
    std::unordered_set<int64_t> pending_;
    int64_t next_ = 0;
};

}  // namespace quellix
