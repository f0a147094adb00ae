#include "core/vm.h"

#include <pthread.h>

#include "core/formulae/inliner.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace quorvel {
namespace {

// Evaluation is native recursion, one level per procedure reference. Rather
// than overflow the stack on a very deep program, an evaluation stops with
// an error when less than a reserve of this thread's stack is left; callers
// then evaluate again on a worker thread with a large stack.
constexpr std::size_t kMinStackReserve = 256 * 1024;
constexpr std::size_t kMaxStackReserve = 8 * 1024 * 1024;

const char* compute_stack_limit() noexcept {
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    pthread_attr_t attr;
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
    }
    const char* low = static_cast<const char*>(base);
    // Unknown bounds: evaluate nothing deep on this thread.
    if (base == nullptr || here <= low || here > low + size) return here;
    // A small stack gets a reserve larger than itself: every evaluation on it
    // then moves to a worker at once.
    return low + std::clamp(size / 4, kMinStackReserve, kMaxStackReserve);
}

}  // namespace

ThreadScratch ThreadScratch::for_this_thread() noexcept {
    thread_local const char* limit = compute_stack_limit();
    thread_local std::vector<double> stack;
    return {limit, &stack};
}

namespace {

// What a formula sees while it evaluates: the frame's variables and the
// procedure's sub-procedure list.
struct FormulaContext {
    Process& process;
    const Frame& frame;
    const std::vector<SubProcedure>* sub_procedures;  // nullptr for a matrix row (none)
    std::vector<double>& stack;

    bool lookup_variable(const Name& name, double& out) const noexcept { return frame.lookup(name, out); }
    ProcessResult attribute(const Name& name) const noexcept { return numeric_attribute(process.demand(), name); }
    std::size_t sub_procedure_count() const noexcept { return sub_procedures ? sub_procedures->size() : 0; }
    Outcome evaluate_sub_procedure(std::size_t position) {
        return process.execute_in_frame(frame, (*sub_procedures)[position].slot);
    }
    std::vector<double>& value_stack() noexcept { return stack; }
};

// What a matrix row's formula sees: the frame, through the row's own
// variables and defaults, resolved by position when the table was compiled.
struct RowContext : FormulaContext {
    const formulae::Formula& formula;
    const MatrixTable::Variable* row;

    bool lookup_variable_at(std::uint32_t position, double& out) const noexcept {
        return MatrixTable::read(row[position], formula.variables[position], frame, out);
    }
};

// Whether the procedure reads the demand (its dates, quantity or attributes).
bool reads_the_demand(const Procedure& procedure) {
    return std::visit(
        [](const auto& p) {
            using Kind = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<Kind, kinds::Formula>) return !p.formula.attributes.empty();
            return std::is_same_v<Kind, kinds::GetAttribute> || std::is_same_v<Kind, kinds::MatchBranch> ||
                   std::is_same_v<Kind, kinds::MatchBacktrackingBranch> || std::is_same_v<Kind, kinds::Matrix>;
        },
        procedure);
}

// A formula looks through this many identities for a value to fold; a
// longer chain is simply not folded.
constexpr int kIdentityHops = 16;

}  // namespace

void VM::fold_leaves(kinds::Formula& procedure) const {
    using formulae::Leaf;
    std::vector<Leaf> leaves;
    leaves.reserve(procedure.sub_procedures.size());
    for (const SubProcedure& ref : procedure.sub_procedures) {
        std::uint32_t slot = ref.slot;
        for (int hops = 0; hops < kIdentityHops; ++hops) {
            const auto* identity = std::get_if<kinds::Identity>(&procedures_[slot]);
            if (identity == nullptr) break;
            slot = identity->sub_procedure.slot;
        }
        const Procedure& target = procedures_[slot];
        Leaf leaf;
        if (const auto* constant = std::get_if<kinds::ReturnConstant>(&target)) {
            leaf = {Leaf::Kind::Number, constant->value, nullptr, nullptr};
        } else if (const auto* attribute = std::get_if<kinds::GetAttribute>(&target)) {
            leaf = {Leaf::Kind::Attribute, 0.0, &attribute->attribute, nullptr};
        } else if (const auto* variable = std::get_if<kinds::GetVariable>(&target)) {
            leaf = {Leaf::Kind::VariableOr, variable->default_value, &variable->variable, nullptr};
        } else if (const auto* formula = std::get_if<kinds::Formula>(&target)) {
            leaf = {Leaf::Kind::Formula, 0.0, nullptr, &formula->formula};
        }
        leaves.push_back(leaf);
    }
    // Explanations run the formula as written, to show every sub-procedure:
    // it is kept when folding changes the program, which then names fewer.
    const auto references = [](const formulae::Formula& f) {
        return std::count_if(f.program.begin(), f.program.end(),
                             [](const formulae::Instruction& i) { return i.op == formulae::OpCode::PushSubProcedure; });
    };
    std::optional<formulae::Formula> written;
    if (std::any_of(leaves.begin(), leaves.end(), [](const Leaf& l) { return l.kind != Leaf::Kind::Other; }))
        written = procedure.formula;
    formulae::inline_leaves(procedure.formula, leaves);
    if (written && references(*written) != references(procedure.formula))
        procedure.written = std::make_shared<const formulae::Formula>(std::move(*written));
}

VM::VM(std::size_t capacity) {
    procedures_.reserve(capacity);
    indices_.reserve(capacity);
    slots_.reserve(capacity);
}

std::optional<VMError> VM::add_procedure(ProcedureIndex index, Procedure procedure) {
    std::optional<VMError> missing;
    for_each_sub_procedure(procedure, [&](SubProcedure& ref) {
        if (missing) return;
        auto it = slots_.find(ref.index);
        if (it == slots_.end()) {
            missing = VMError{VMError::Kind::MissingProcedure, ref.index};
        } else {
            ref.slot = it->second;
        }
    });
    if (missing) return missing;
    if (slots_.count(index)) return VMError{VMError::Kind::DuplicatedProcedure, index};
    // Compile what evaluation reads, now that the sub-procedures are known.
    std::visit(
        [&](auto& p) {
            if constexpr (requires { p.compiled = BranchTable::compile(p.branches); }) p.compiled = BranchTable::compile(p.branches);
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, kinds::Formula>) fold_leaves(p);
        },
        procedure);
    // Make room first (growing geometrically), so that nothing below can fail half-way.
    if (procedures_.size() == procedures_.capacity()) procedures_.reserve(std::max<std::size_t>(16, 2 * procedures_.size()));
    if (indices_.size() == indices_.capacity()) indices_.reserve(procedures_.capacity());
    slots_.emplace(index, static_cast<std::uint32_t>(procedures_.size()));
    procedures_.push_back(std::move(procedure));
    indices_.push_back(index);
    reads_demand_ = reads_demand_ || reads_the_demand(procedures_.back());
    return std::nullopt;
}

Outcome VM::execute(const UnitaryDemand& demand, ProcedureIndex entry) const {
    const std::optional<std::uint32_t> slot = slot_of(entry);
    if (!slot) return Outcome::failure(ErrorKind::MissingProcedure, entry);
    return execute_slot(demand, *slot);
}

Outcome VM::execute_slot(const UnitaryDemand& demand, std::uint32_t slot, const ThreadScratch& scratch) const {
    Process process(*this, demand, scratch);
    Outcome outcome;
    try {
        outcome = process.execute_in_frame(Frame::root(), slot);
    } catch (...) {
        // Out of memory midway: the next evaluation on this thread starts
        // on an empty value stack again.
        scratch.value_stack->clear();
        throw;
    }
    // A backtracking signal cannot leave the outermost backtracking
    // procedure; should one ever reach the root, it is an engine error.
    if (outcome.flow == Flow::Backtrack) return Outcome::failure(ErrorKind::SignalAtRoot);
    return outcome;
}

ProcessResult VM::result_of(const Outcome& outcome) noexcept {
    if (outcome.is_result()) return outcome.result;
    return ProcessResult::undefined(Annotation::ErrorOccurred);
}

Outcome VM::explain(const UnitaryDemand& demand, ProcedureIndex entry, Trace& trace) const {
    trace.clear();
    const std::optional<std::uint32_t> slot = slot_of(entry);
    if (!slot) return Outcome::failure(ErrorKind::MissingProcedure, entry);
    Process process(*this, demand, ThreadScratch::for_this_thread(), &trace);
    Outcome outcome = process.execute_in_frame(Frame::root(), *slot);
    if (outcome.flow == Flow::Backtrack) return Outcome::failure(ErrorKind::SignalAtRoot);
    return outcome;
}

Process::Process(const VM& vm, const UnitaryDemand& demand, const ThreadScratch& scratch, Trace* trace)
    : vm_(vm),
      demand_(demand),
      stack_limit_(scratch.stack_limit),
      test_limit_(trace ? reinterpret_cast<const char*>(~std::uintptr_t{0}) : scratch.stack_limit),
      value_stack_(*scratch.value_stack),
      trace_(trace) {}

template <class Op>
Outcome Process::then_map(std::uint32_t slot, const Frame& frame, Op op) {
    Outcome o = execute_in_frame(frame, slot);
    if (o.is_result() && o.result.defined) o.result.value = op(o.result.value);
    return o;
}

[[gnu::always_inline]] inline Outcome Process::dispatch(const Frame& frame, std::uint32_t slot) {
    const Procedure& procedure = vm_.procedures_[slot];
    switch (procedure.index()) {
        case kind_index<kinds::ReturnConstant>:
            return Outcome::of(ProcessResult::of(alternative<kinds::ReturnConstant>(procedure).value));
        case kind_index<kinds::ReturnUndefined>: {
            const auto& title = alternative<kinds::ReturnUndefined>(procedure).title;
            return Outcome::of(title ? ProcessResult::undefined(Annotation::Title, &*title)
                                     : ProcessResult::undefined(Annotation::None));
        }
        case kind_index<kinds::GetAttribute>:
            return Outcome::of(numeric_attribute(demand_, alternative<kinds::GetAttribute>(procedure).attribute));
        case kind_index<kinds::GetVariable>: {
            const auto& p = alternative<kinds::GetVariable>(procedure);
            double value = p.default_value;
            frame.lookup(p.variable, value);
            return Outcome::of(ProcessResult::of(value));
        }
        case kind_index<kinds::Round>: {
            const auto& p = alternative<kinds::Round>(procedure);
            return then_map(p.sub_procedure.slot, frame, [&](double x) { return round_decimal(x, p.digits, p.method); });
        }
        case kind_index<kinds::Ceil>:
            return then_map(alternative<kinds::Ceil>(procedure).sub_procedure.slot, frame, [](double x) { return std::ceil(x); });
        case kind_index<kinds::Floor>:
            return then_map(alternative<kinds::Floor>(procedure).sub_procedure.slot, frame, [](double x) { return std::floor(x); });
        case kind_index<kinds::SetEnv>: {
            const auto& p = alternative<kinds::SetEnv>(procedure);
            const Frame child = frame.spawn_with_variables(p.environment);
            return execute_in_frame(child, p.sub_procedure.slot);
        }
        case kind_index<kinds::SetFallback>: {
            const auto& p = alternative<kinds::SetFallback>(procedure);
            const Frame child = frame.spawn_with_defaults(p.environment);
            return execute_in_frame(child, p.sub_procedure.slot);
        }
        case kind_index<kinds::MatchBranch>:
            return branch(alternative<kinds::MatchBranch>(procedure), frame);
        case kind_index<kinds::MatchBacktrackingBranch>:
            return branch_with_backtracking(alternative<kinds::MatchBacktrackingBranch>(procedure), frame);
        case kind_index<kinds::Formula>:
            return formula(alternative<kinds::Formula>(procedure), frame);
        case kind_index<kinds::Identity>:
            return execute_in_frame(frame, alternative<kinds::Identity>(procedure).sub_procedure.slot);
        case kind_index<kinds::Matrix>:
            return matrix(alternative<kinds::Matrix>(procedure).table, frame);
    }
    return Outcome::failure(ErrorKind::MissingProcedure);
}

Outcome Process::execute_in_frame(const Frame& frame, std::uint32_t slot) {
    // One test for two rare cases: the stack is nearly exhausted, or the
    // evaluation is traced (a traced Process tests against a limit above
    // every address), so that pricing pays nothing for tracing.
    if (static_cast<const char*>(__builtin_frame_address(0)) < test_limit_) [[unlikely]] {
        if (static_cast<const char*>(__builtin_frame_address(0)) < stack_limit_)
            return Outcome::failure(ErrorKind::StackExhausted);
        return traced(frame, slot);
    }
    return dispatch(frame, slot);
}

// Explanations only: the same evaluation, recorded step by step. A formula
// runs as written, so that each of its sub-procedures is dispatched, and so
// recorded, even those folded into it.
Outcome Process::traced(const Frame& frame, std::uint32_t slot) {
    const std::size_t step = trace_->enter(vm_, slot, frame, demand_);
    const auto* formula = std::get_if<kinds::Formula>(&vm_.procedures_[slot]);
    const Outcome outcome =
        formula && formula->written ? formula_as(*formula->written, *formula, frame) : dispatch(frame, slot);
    trace_->leave(step, outcome);
    return outcome;
}

namespace {

// The demand's values of the attributes a table reads, reduced to keys on
// the stack; a table reading unusually many attributes keeps them on the heap.
class AttributeKeys {
public:
    AttributeKeys(const ConditionTable& table, const UnitaryDemand& demand) {
        const std::vector<Name>& attributes = table.attributes();
        if (attributes.size() > kOnStack) {
            on_heap_.resize(attributes.size());
            keys_ = on_heap_.data();
        }
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            const TypedValue* value = demand.attr(attributes[i]);
            std::construct_at(keys_ + i, value ? table.texts().key(*value) : ValueKey::absent());
        }
    }
    const ValueKey* get() const noexcept { return keys_; }

private:
    static constexpr std::size_t kOnStack = 16;
    // Left uninitialised: the constructor makes each key the table reads.
    union {
        ValueKey on_stack_[kOnStack];
    };
    std::vector<ValueKey> on_heap_;
    ValueKey* keys_ = on_stack_;
};

}  // namespace

Outcome Process::branch(const kinds::MatchBranch& p, const Frame& frame) {
    const ConditionTable& conditions = p.compiled.conditions;
    const AttributeKeys keys(conditions, demand_);
    const std::size_t chosen = conditions.next_holding(demand_, keys.get(), 0);
    if (chosen < conditions.size()) return execute_in_frame(frame, p.compiled.slots[chosen]);
    return Outcome::of(ProcessResult::undefined(Annotation::NoBranchMatched));
}

Outcome Process::branch_with_backtracking(const kinds::MatchBacktrackingBranch& p, const Frame& parent) {
    const Frame frame = parent.spawn_backtracking_frame();
    const ConditionTable& conditions = p.compiled.conditions;
    const AttributeKeys keys(conditions, demand_);
    for (std::size_t i = conditions.next_holding(demand_, keys.get(), 0); i < conditions.size();
         i = conditions.next_holding(demand_, keys.get(), i + 1)) {
        Outcome o = execute_in_frame(frame, p.compiled.slots[i]);
        if (o.flow != Flow::Backtrack) return o;
    }
    if (frame.backtracking_level > 1) return Outcome::backtrack();
    return Outcome::of(ProcessResult::undefined(Annotation::NoMatchingBranch));
}

Outcome Process::formula(const kinds::Formula& procedure, const Frame& frame) {
    return formula_as(procedure.formula, procedure, frame);
}

Outcome Process::formula_as(const formulae::Formula& formula, const kinds::Formula& procedure, const Frame& frame) {
    FormulaContext context{*this, frame, &procedure.sub_procedures, value_stack_};
    return formulae::evaluate(formula, context);
}

Outcome Process::matrix(const MatrixTable& table, const Frame& frame) {
    const AttributeKeys keys(table.conditions, demand_);
    const std::size_t row = table.conditions.next_holding(demand_, keys.get(), 0);
    if (row < table.results.size()) return matrix_row(table, table.results[row], frame);
    if (frame.backtracking_level >= 1) return Outcome::backtrack();
    return Outcome::of(ProcessResult::undefined(Annotation::NotMatchedRow));
}

Outcome Process::matrix_row(const MatrixTable& table, const MatrixTable::Result& row, const Frame& frame) {
    const formulae::Formula* formula = table.formula_of(row);
    if (formula == nullptr) return Outcome::of(ProcessResult::of(row.constant));
    RowContext context{{*this, frame, nullptr, value_stack_}, *formula, table.variables_of(row)};
    return formulae::evaluate(*formula, context);
}

}  // namespace quorvel
