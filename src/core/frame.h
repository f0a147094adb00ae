// Evaluation frames: the variable environment seen by a procedure and the
// number of backtracking branching procedures around it.
//
// A child frame never copies its parent's environment: it lives on the
// evaluation's native stack and points at its parent and at a binding list
// owned by the procedure that made it. Lookups walk the chain and give the
// same answers as copying maps would:
//   with-variables child: its own bindings win over the parent's;
//   with-defaults child:  the parent's bindings win, its own fill the gaps.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/name.h"

namespace quorvel {

// A map from names to numbers with unique names, built once and then only
// read. Small maps are scanned; large ones get a hash index.
class Bindings {
public:
    Bindings() = default;
    // From pairs in order; a later pair with the same name replaces an earlier one.
    explicit Bindings(std::vector<std::pair<Name, double>> pairs);

    const double* find(const Name& name) const noexcept {
        if (index_.empty()) {
            for (const auto& entry : entries_)
                if (entry.first == name) return &entry.second;
            return nullptr;
        }
        const std::size_t mask = index_.size() - 1;
        for (std::size_t i = name.hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = index_[i];
            if (slot == kEmpty) return nullptr;
            if (entries_[slot].first == name) return &entries_[slot].second;
        }
    }
    // The pairs in order, each name once: what snapshots and explanations read.
    const std::vector<std::pair<Name, double>>& entries() const noexcept { return entries_; }

private:
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    static constexpr std::size_t kScanLimit = 16;

    std::vector<std::pair<Name, double>> entries_;
    std::vector<std::uint32_t> index_;  // empty for small maps
};

struct Frame {
    enum class Kind : std::uint8_t { Root, Variables, Defaults, Backtracking };

    const Frame* parent = nullptr;
    const Bindings* bindings = nullptr;
    Kind kind = Kind::Root;
    // Wider than a byte so that deeply nested backtracking never wraps.
    std::uint32_t backtracking_level = 0;

    static Frame root() noexcept { return {}; }
    Frame spawn_with_variables(const Bindings& env) const noexcept {
        return {this, &env, Kind::Variables, backtracking_level};
    }
    Frame spawn_with_defaults(const Bindings& env) const noexcept {
        return {this, &env, Kind::Defaults, backtracking_level};
    }
    Frame spawn_backtracking_frame() const noexcept {
        return {this, nullptr, Kind::Backtracking, backtracking_level + 1};
    }

    // The first with-variables binding on the way to the root wins; failing
    // that, the with-defaults binding nearest the root.
    bool lookup(const Name& name, double& out) const noexcept {
        const double* fallback = nullptr;
        for (const Frame* f = this; f != nullptr; f = f->parent) {
            if (f->bindings == nullptr) continue;
            if (const double* v = f->bindings->find(name)) {
                if (f->kind == Kind::Variables) {
                    out = *v;
                    return true;
                }
                fallback = v;
            }
        }
        if (fallback == nullptr) return false;
        out = *fallback;
        return true;
    }
};

}  // namespace quorvel
