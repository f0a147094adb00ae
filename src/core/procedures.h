// The closed set of procedure kinds a program is built from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/formulae/formula.h"
#include "core/frame.h"
#include "core/conditions.h"
#include "core/matrix.h"
#include "core/name.h"
#include "core/result.h"
#include "core/rounding.h"

namespace quorvel {

// A reference to a sub-procedure: the caller's index, and the dense slot the
// registry resolves it to when the procedure is added, so that evaluation
// never hashes an index.
struct SubProcedure {
    ProcedureIndex index = 0;
    std::uint32_t slot = 0;
};

struct Branch {
    Condition condition;
    SubProcedure sub_procedure;
};

// A branching procedure's branches compiled when it is added: their
// conditions as a table of one-condition rows, and the procedures to
// evaluate in the order the table stores its rows.
struct BranchTable {
    ConditionTable conditions;
    std::vector<std::uint32_t> slots;

    static BranchTable compile(const std::vector<Branch>& branches) {
        std::vector<std::span<const Condition>> rows;
        rows.reserve(branches.size());
        for (const Branch& b : branches) rows.emplace_back(&b.condition, 1);
        BranchTable table{ConditionTable::compile(rows), {}};
        const std::vector<std::uint32_t>& order = table.conditions.order();
        table.slots.reserve(branches.size());
        for (std::size_t r = 0; r < branches.size(); ++r)
            table.slots.push_back(branches[order.empty() ? r : order[r]].sub_procedure.slot);
        return table;
    }
};

namespace kinds {
struct ReturnConstant { double value; };
struct ReturnUndefined { std::optional<std::string> title; };
struct GetAttribute { Name attribute; };
struct GetVariable { Name variable; double default_value; };
struct Round { std::uint8_t digits; RoundingMethod method; SubProcedure sub_procedure; };
struct Ceil { SubProcedure sub_procedure; };
struct Floor { SubProcedure sub_procedure; };
struct SetEnv { Bindings environment; SubProcedure sub_procedure; };
struct SetFallback { Bindings environment; SubProcedure sub_procedure; };
// `compiled` is made when the procedure is added.
struct MatchBranch { std::vector<Branch> branches; BranchTable compiled = {}; };
struct MatchBacktrackingBranch { std::vector<Branch> branches; BranchTable compiled = {}; };
// `written` is the formula before sub-procedures were folded into it (see
// VM::add_procedure), when any were: explanations run it so, to show every
// sub-procedure. It never changes, so copies of a program may share it.
struct Formula {
    formulae::Formula formula;
    std::vector<SubProcedure> sub_procedures;
    std::shared_ptr<const formulae::Formula> written = {};

    const formulae::Formula& as_written() const noexcept { return written ? *written : formula; }
};
struct Identity { SubProcedure sub_procedure; };
struct Matrix { MatrixTable table; };
}  // namespace kinds

// The order of the alternatives is the order of the kinds.
using Procedure = std::variant<kinds::ReturnConstant, kinds::ReturnUndefined, kinds::GetAttribute,
                               kinds::GetVariable, kinds::Round, kinds::Ceil, kinds::Floor, kinds::SetEnv,
                               kinds::SetFallback, kinds::MatchBranch, kinds::MatchBacktrackingBranch,
                               kinds::Formula, kinds::Identity, kinds::Matrix>;

namespace detail {
template <class Kind, class Variant>
struct KindIndex;
template <class Kind, class... Kinds>
struct KindIndex<Kind, std::variant<Kinds...>> {
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<Kind, Kinds>...};
        for (std::size_t i = 0; i < sizeof...(Kinds); ++i)
            if (same[i]) return i;
        return sizeof...(Kinds);
    }();
    static_assert(value < sizeof...(Kinds), "not a procedure kind");
};
}  // namespace detail

// The number of a procedure kind: its position in Procedure, what
// Procedure::index() gives, so that a switch over kinds names its cases.
template <class Kind>
inline constexpr std::size_t kind_index = detail::KindIndex<Kind, Procedure>::value;

// The alternative of a procedure whose kind a switch over kind_index has
// already told: no second check.
template <class Kind>
const Kind& alternative(const Procedure& procedure) noexcept {
    return *std::get_if<Kind>(&procedure);
}

// Calls `fn(SubProcedure&)` for every sub-procedure the procedure names, in
// checking order: the one sub-procedure, the branches in order, or the
// formula's list in order.
template <class Fn>
void for_each_sub_procedure(Procedure& procedure, Fn&& fn) {
    std::visit(
        [&](auto& p) {
            if constexpr (requires { p.sub_procedure; }) {
                fn(p.sub_procedure);
            } else if constexpr (requires { p.branches; }) {
                for (Branch& b : p.branches) fn(b.sub_procedure);
            } else if constexpr (requires { p.sub_procedures; }) {
                for (SubProcedure& s : p.sub_procedures) fn(s);
            }
        },
        procedure);
}

}  // namespace quorvel
