// The closed set of procedure kinds a program is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formulae/formula.h"
#include "frame.h"
#include "conditions.h"
#include "matrix.h"
#include "name.h"
#include "result.h"
#include "rounding.h"

namespace quorvel {

// A reference to another procedure: the caller's index, and the dense slot
// the registry resolves it to when the procedure is added, so that
// evaluation never hashes an index.
struct SubRef {
    ProcedureIndex index = 0;
    std::uint32_t slot = 0;
};

struct Branch {
    Condition condition;
    SubRef procedure;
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
            table.slots.push_back(branches[order.empty() ? r : order[r]].procedure.slot);
        return table;
    }
};

namespace kinds {
struct ReturnConstant { double value; };
struct ReturnUndefined { std::optional<std::string> title; };
struct GetAttribute { Name attribute; };
struct GetVariable { Name variable; double default_value; };
struct Round { std::uint8_t digits; RoundingMethod method; SubRef sub; };
struct Ceil { SubRef sub; };
struct Floor { SubRef sub; };
struct SetEnv { Bindings environment; SubRef sub; };
struct SetFallback { Bindings environment; SubRef sub; };
// `compiled` is made when the procedure is added.
struct MatchBranch { std::vector<Branch> branches; BranchTable compiled = {}; };
struct MatchBacktrackingBranch { std::vector<Branch> branches; BranchTable compiled = {}; };
struct Formula { formulae::Formula formula; std::vector<SubRef> subs; };
struct Identity { SubRef sub; };
struct Matrix { MatrixTable table; };
}  // namespace kinds

// The order of the alternatives is the order of the kinds.
using Procedure = std::variant<kinds::ReturnConstant, kinds::ReturnUndefined, kinds::GetAttribute,
                               kinds::GetVariable, kinds::Round, kinds::Ceil, kinds::Floor, kinds::SetEnv,
                               kinds::SetFallback, kinds::MatchBranch, kinds::MatchBacktrackingBranch,
                               kinds::Formula, kinds::Identity, kinds::Matrix>;

// Calls `fn(SubRef&)` for every sub-procedure the procedure names, in
// checking order: the one sub-procedure, the branches in order, or the
// formula's list in order.
template <class Fn>
void for_each_subprocedure(Procedure& procedure, Fn&& fn) {
    std::visit(
        [&](auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (requires { p.sub; }) {
                fn(p.sub);
            } else if constexpr (requires { p.branches; }) {
                for (Branch& b : p.branches) fn(b.procedure);
            } else if constexpr (std::is_same_v<P, kinds::Formula>) {
                for (SubRef& s : p.subs) fn(s);
            }
        },
        procedure);
}

}  // namespace quorvel
