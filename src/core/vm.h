// The registry of a program's procedures and the evaluation of one
// procedure for one demand.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/demand.h"
#include "core/frame.h"
#include "core/procedures.h"
#include "core/result.h"
#include "core/trace.h"

namespace quorvel {

// What evaluations on one thread share: where its stack ends and a scratch
// stack for deep formulas. Taking it once per thread (or per batch chunk)
// keeps thread-local lookups off the per-demand path.
struct ThreadScratch {
    const char* stack_limit;
    std::vector<double>* value_stack;

    static ThreadScratch for_this_thread() noexcept;
};

struct VMError {
    enum class Kind : std::uint8_t { DuplicatedProcedure, MissingProcedure };
    Kind kind;
    ProcedureIndex index;
};

// Procedures live in a dense array in the order they were added; the map
// from the caller's indices to positions is only used while building.
// Every procedure names only procedures added before it, so the graph is
// acyclic. Copying a VM copies every procedure.
class VM {
public:
    VM() = default;
    explicit VM(std::size_t capacity);

    // Checks the sub-procedures (in their checking order) and then the index,
    // and stores the procedure; the registry is unchanged on failure.
    std::optional<VMError> add_procedure(ProcedureIndex index, Procedure procedure);
    bool has_procedure(ProcedureIndex index) const { return slots_.count(index) != 0; }
    // Where the procedure registered under `index` lives, if it is registered.
    std::optional<std::uint32_t> slot_of(ProcedureIndex index) const {
        auto it = slots_.find(index);
        if (it == slots_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const noexcept { return procedures_.size(); }
    const std::vector<Procedure>& procedures() const noexcept { return procedures_; }
    // Whether any procedure reads the demand (its dates, quantity or
    // attributes); a batch fetches demands ahead only for such programs.
    bool reads_demand() const noexcept { return reads_demand_; }

    // Evaluates the procedure registered under `entry`. The outcome is a
    // result, or an error (an unregistered entry, or a program nested deeper
    // than this thread's stack allows), never the backtracking signal.
    Outcome execute(const UnitaryDemand& demand, ProcedureIndex entry) const;
    // The same for an entry already looked up with slot_of, as batches do.
    Outcome execute_slot(const UnitaryDemand& demand, std::uint32_t slot,
                         const ThreadScratch& scratch = ThreadScratch::for_this_thread()) const;

    // What a caller sees: errors become "An error occurred".
    static ProcessResult result_of(const Outcome& outcome) noexcept;

    // The same evaluation as execute, recording every step into `trace`.
    Outcome explain(const UnitaryDemand& demand, ProcedureIndex entry, Trace& trace) const;
    const Procedure& procedure_at(std::uint32_t slot) const noexcept { return procedures_[slot]; }
    ProcedureIndex index_at(std::uint32_t slot) const noexcept { return indices_[slot]; }

private:
    friend class Process;
    // Folds the formula's references to constants, attributes, variables
    // (directly or through identities) and small formulas into its program
    // (see formulae/inliner.h), keeping the formula as written when it changed.
    void fold_leaves(kinds::Formula& procedure) const;

    std::vector<Procedure> procedures_;
    std::vector<ProcedureIndex> indices_;  // by slot
    std::unordered_map<ProcedureIndex, std::uint32_t> slots_;
    bool reads_demand_ = false;
};

// One evaluation for one demand; used by one thread.
class Process {
public:
    // With a trace, every step is recorded into it (explanations only).
    Process(const VM& vm, const UnitaryDemand& demand, const ThreadScratch& scratch, Trace* trace = nullptr);

    // The one recursive entry point: evaluates the procedure at `slot` in `frame`.
    Outcome execute_in_frame(const Frame& frame, std::uint32_t slot);
    const UnitaryDemand& demand() const noexcept { return demand_; }

private:
    Outcome dispatch(const Frame& frame, std::uint32_t slot);
    Outcome traced(const Frame& frame, std::uint32_t slot);
    Outcome branch(const kinds::MatchBranch& procedure, const Frame& frame);
    Outcome branch_with_backtracking(const kinds::MatchBacktrackingBranch& procedure, const Frame& frame);
    Outcome formula(const kinds::Formula& procedure, const Frame& frame);
    Outcome formula_as(const formulae::Formula& formula, const kinds::Formula& procedure, const Frame& frame);
    Outcome matrix(const MatrixTable& table, const Frame& frame);
    Outcome matrix_row(const MatrixTable& table, const MatrixTable::Result& row, const Frame& frame);
    template <class Op>
    Outcome then_map(std::uint32_t slot, const Frame& frame, Op op);

    const VM& vm_;
    const UnitaryDemand& demand_;
    const char* stack_limit_;
    const char* test_limit_;  // stack_limit_, or above every address when traced
    std::vector<double>& value_stack_;
    Trace* trace_;
};

}  // namespace quorvel
