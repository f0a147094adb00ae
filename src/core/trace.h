// The record of one evaluation, step by step, that explanations are made
// from: for every procedure evaluated, its outcome and what it chose. Only
// VM::explain records one; pricing never does (its Process has no trace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/demand.h"
#include "core/frame.h"
#include "core/result.h"

namespace quorvel {

class VM;

struct TraceStep {
    static constexpr std::uint32_t kNone = 0xffffffffu;

    std::uint32_t slot = 0;   // the procedure
    std::uint32_t depth = 0;  // 0 for the entry; a step's sub-procedures follow it, one deeper
    Outcome outcome;
    std::uint32_t children = 0;          // sub-procedure evaluations directly under this step
    std::uint32_t last_child = kNone;    // the position of the latest of them in the trace
    // Branching: the positions in the branch list of the branches whose
    // conditions hold, in the order they are tried (the procedure evaluated
    // the first `children` of them).
    std::vector<std::uint32_t> holding;
    // Matrix: the number of the row that matched, as the matrix was built.
    std::uint32_t row = kNone;
    // Formula, or the matched row's formula: what each of its variables was
    // in the frame it ran in (in the order of the formula's variable list).
    std::vector<std::optional<double>> variables;
    // GetVariable: whether the frame bound the variable (else the default served).
    bool bound = false;
};

class Trace {
public:
    // Records the start of the evaluation of the procedure at `slot`, with
    // what it will choose for this demand in this frame; returns the step's
    // position.
    std::size_t enter(const VM& vm, std::uint32_t slot, const Frame& frame, const UnitaryDemand& demand);
    void leave(std::size_t step, const Outcome& outcome);

    const std::vector<TraceStep>& steps() const noexcept { return steps_; }
    void clear() noexcept {
        steps_.clear();
        open_.clear();
    }

private:
    std::vector<TraceStep> steps_;
    std::vector<std::size_t> open_;  // the steps entered and not yet left, outermost first
};

}  // namespace quorvel
