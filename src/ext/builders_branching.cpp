// The five branching builders: one generic builder over the predicate kind
// and the number of predicate operands in a branch tuple.
#include "ext/builders.h"
#include "ext/program.h"

namespace quorvel {
namespace {

// Maps None to an empty optional and converts everything else, so 0 or an empty text still counts
// as a given value. `o` must not be null, since a null pointer would pass the None test and reach
// `convert`.
template <class Convert>
auto optional_of(PyObject* o, Convert&& convert) -> std::optional<decltype(convert(o))> {
    if (o == Py_None) return std::nullopt;
    return convert(o);
}

// Reads the predicate operands of a branch tuple, in tuple order.
Condition validity(PyObject* t) {
    // PyTuple_GET_ITEM checks neither type nor length, so these readers rely on add_branching
    // having checked the tuple first. For (None, end, 7), lower is empty, upper is `end`, and the
    // 7 is left for add_branching to read as the procedure.
    auto lower = optional_of(PyTuple_GET_ITEM(t, 0), convert::to_datetime);
    auto upper = optional_of(PyTuple_GET_ITEM(t, 1), convert::to_datetime);
    return Condition::date_in_range(Condition::Subject::DemandDate, lower, upper);
}

// Reads the same tuple layout as validity; the subject of the condition is the sole difference.
Condition start_date(PyObject* t) {
    auto lower = optional_of(PyTuple_GET_ITEM(t, 0), convert::to_datetime);
    auto upper = optional_of(PyTuple_GET_ITEM(t, 1), convert::to_datetime);
    return Condition::date_in_range(Condition::Subject::StartDate, lower, upper);
}

// Either bound may be None: (10, None, 4) gives a lower bound of 10.0 and no upper bound.
Condition quantity(PyObject* t) {
    auto lower = optional_of(PyTuple_GET_ITEM(t, 0), convert::to_double);
    auto upper = optional_of(PyTuple_GET_ITEM(t, 1), convert::to_double);
    return Condition::quantity_in_range(lower, upper);
}

// The value does not go through optional_of, so None is handed to to_typed_value instead of
// meaning "no bound" as in the range readers.
Condition matches_attribute(PyObject* t) {
    Name name(convert::to_text(PyTuple_GET_ITEM(t, 0)));
    return Condition::attribute_is(std::move(name), convert::to_typed_value(PyTuple_GET_ITEM(t, 1)));
}

// Reads three operands, one more than the other readers, which puts the procedure at index 3. The
// Operands argument given to add_branching has to agree.
Condition attribute_in_range(PyObject* t) {
    Name name(convert::to_text(PyTuple_GET_ITEM(t, 0)));
    auto lower = optional_of(PyTuple_GET_ITEM(t, 1), convert::to_typed_value);
    auto upper = optional_of(PyTuple_GET_ITEM(t, 2), convert::to_typed_value);
    return Condition::attribute_in_range(std::move(name), std::move(lower), std::move(upper));
}

// Adds a branching procedure: the branch tuples (predicate operands, then
// the procedure), an optional otherwise procedure appended last, and the
// flag choosing the backtracking kind.
template <Condition (*make_condition)(PyObject*), Py_ssize_t Operands>
PyObject* add_branching(PyObject* self, const py::Bound<4>& a) {
    return add_procedure(self, a, [](const py::Bound<4>& a) -> Procedure {
        // Built once for each instantiation and kept, so its c_str() stays valid for every item
        // checked. With two operands it asks for exactly 3 items, with three for 4.
        static const std::string length_message =
            "Expected a tuple with exactly " + std::to_string(Operands + 1) + " items";
        std::vector<Branch> branches = py::convert_arg("branches", [&] {
            return convert::to_list<Branch>(a[1], [&](PyObject* item) {
                // This has to precede make_condition, whose item reads are unchecked. Any failure
                // inside this callback, in an operand or in the index, is reported under
                // `branches`.
                convert::check_tuple(item, Operands + 1, length_message.c_str());
                Condition condition = make_condition(item);
                return Branch{std::move(condition), SubProcedure{convert::to_index(PyTuple_GET_ITEM(item, Operands))}};
            });
        });
        // The argument is required, so leaving out the otherwise procedure means passing None.
        auto otherwise = py::convert_arg("otherwise_procedure", [&] { return optional_of(a[2], convert::to_index); });
        const bool backtrack = py::convert_arg("backtrack", [&] { return convert::to_flag(a[3]); });
        // With two branch tuples and an otherwise procedure 9, the result has three branches, the
        // last one holding for every demand and leading to 9. It must stay behind the listed
        // branches so that they are considered before it.
        if (otherwise) branches.push_back(Branch{Condition::always(), SubProcedure{*otherwise}});
        if (backtrack) return kinds::MatchBacktrackingBranch{std::move(branches)};
        return kinds::MatchBranch{std::move(branches)};
    });
}

// All four are positional-only and every signature below ends in "/" after the fourth, so the
// check passes with no quirk. The order here fixes the indices a[1] to a[3] that add_branching
// reads.
constexpr auto kBranchingParams =
    py::params(py::positional_only("index"), py::positional_only("branches"),
               py::positional_only("otherwise_procedure"), py::positional_only("backtrack"));

// A macro rather than a constant, because adjacent string literals are joined at compile time and
// a variable could not be joined that way.
#define QUORVEL_BACKTRACK_DOC                                                                 \
    "If `backtrack` is True, a backtracking branching procedure is added instead of the\n" \
    "plain one: when the chosen branch finds nothing, the next applicable branch is tried."

#define QUORVEL_ATTRIBUTE_DOC                                                                \
    "\n\nAn attribute identifier is simply a text (the attributes are assumed to be those\n" \
    "of the priced item). A value may be a number (float or int), a text, a datetime,\n"   \
    "a timedelta or an `ExternalObject`."

// The commas inside the nested brackets do not split the signature into more entries, since the
// check splits just at depth zero; it counts four parameters. The 2 must equal the number of items
// that validity reads.
constexpr py::Method kAddValidity{
    "add_branching_procedure_with_validity_pred", kBranchingParams,
    "(index: ProcedureIndex, branches: Sequence[Tuple[datetime, datetime, ProcedureIndex]], otherwise_procedure: "
    "Optional[ProcedureIndex], backtrack: bool, /)",
    "Adds a branching procedure whose branches use the validity (demand date) predicate.\n\n" QUORVEL_BACKTRACK_DOC,
    add_branching<validity, 2>};

constexpr py::Method kAddExecution{
    "add_branching_procedure_with_execution_pred", kBranchingParams,
    "(index: ProcedureIndex, branches: Sequence[Tuple[datetime, datetime, ProcedureIndex]], otherwise_procedure: "
    "Optional[ProcedureIndex], backtrack: bool, /)",
    "Adds a branching procedure whose branches use the execution (start date) predicate.\n\n" QUORVEL_BACKTRACK_DOC,
    add_branching<start_date, 2>};

constexpr py::Method kAddQuantity{
    "add_branching_procedure_with_quantity_pred", kBranchingParams,
    "(index: ProcedureIndex, branches: Sequence[Tuple[float, float, ProcedureIndex]], otherwise_procedure: "
    "Optional[ProcedureIndex], backtrack: bool, /)",
    "Adds a branching procedure whose branches use the quantity predicate.\n\n" QUORVEL_BACKTRACK_DOC,
    add_branching<quantity, 2>};

constexpr py::Method kAddMatchAttr{
    "add_branching_procedure_with_match_attr_pred", kBranchingParams,
    "(index: ProcedureIndex, branches: Sequence[Tuple[AttrId, CustomValue, ProcedureIndex]], otherwise_procedure: "
    "Optional[ProcedureIndex], backtrack: bool, /)",
    "Adds a branching procedure whose branches use the matches-attribute predicate.\n\n" QUORVEL_BACKTRACK_DOC
        QUORVEL_ATTRIBUTE_DOC,
    add_branching<matches_attribute, 2>};

// The 3 makes add_branching expect four-item tuples: attribute, lower value, upper value,
// procedure. A 2 here would take the upper value for the procedure index.
constexpr py::Method kAddAttrInRange{
    "add_branching_procedure_with_attr_in_range_pred", kBranchingParams,
    "(index: ProcedureIndex, branches: Sequence[Tuple[AttrId, CustomValue, CustomValue, ProcedureIndex]], "
    "otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)",
    "Adds a branching procedure whose branches use the attribute-in-range predicate.\n\n" QUORVEL_BACKTRACK_DOC
        QUORVEL_ATTRIBUTE_DOC,
    add_branching<attribute_in_range, 3>};

}  // namespace

// Each entry points to its own instantiation of add_branching, so the five methods share source
// but no run-time dispatch on the predicate.
void append_branching_builders(std::vector<PyMethodDef>& methods) {
    methods.insert(methods.end(), {py::method_def<kAddValidity>(), py::method_def<kAddExecution>(),
                                   py::method_def<kAddQuantity>(), py::method_def<kAddMatchAttr>(),
                                   py::method_def<kAddAttrInRange>()});
}

}  // namespace quorvel
