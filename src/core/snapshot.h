// Snapshots: a program as the list of its procedures' sources (what each
// builder received, in the order they were added), and the builder state of
// matrix rows and matrices. Loading re-runs the add path on each source, so a
// loaded program holds every invariant a built one does: sub-procedures
// exist and come first, formulas parse, indices are unique.
//
// Layout (see snapshot_format.h for the frame and the primitives):
//   program   count, then per procedure: index, kind byte, its arguments;
//             from version 2 on, then the names: a count (at least one),
//             then per name, by increasing index: index, text
//   row       conditions, variables, defaults
//   matrix    rows, each a row followed by its result
// Kinds, predicates, conditions, value kinds and rounding methods are written
// by their own codes (or names), fixed here, not by the order of any enum.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/matrix.h"
#include "core/procedures.h"
#include "core/vm.h"

namespace quorvel::snapshot {

// What loading gives: the value, or why the bytes were refused.
template <class T>
struct Loaded {
    std::optional<T> value;
    std::string error;
};

// The sources of a program's procedures, in the order they were added:
// what a snapshot holds, and all a program keeps beyond its registry.
struct ProgramSources {
    std::string records;
    std::uint64_t count = 0;
};

// The source of a procedure as its builder made it (before the registry
// compiles it). Not for matrices, whose source is their rows.
std::string source_of(const Procedure& built);
std::string source_of_matrix(const MatrixRows& rows);

// The add path shared by the builders and the loader: adds the procedure and,
// on success, records its source. Nothing changes on failure.
std::optional<VMError> add_recorded(VM& vm, ProgramSources& sources, ProcedureIndex index, Procedure procedure,
                                    std::string_view source);

// Names given to a program's procedures, by index.
using ProcedureNames = std::map<ProcedureIndex, std::string>;

struct LoadedProgram {
    VM vm;
    ProcedureIndex entry = 0;  // the index added last, 0 when there is none
    ProgramSources sources;
    ProcedureNames names;      // empty when none were given
};

// The snapshot of a program: its procedures, then the names of its
// procedures when there are any (`names` may be null).
std::string program_bytes(const ProgramSources& sources, const ProcedureNames* names = nullptr);
Loaded<LoadedProgram> load_program(std::string_view bytes);

// A MatrixRow builder's entries, in the order they were added.
struct RowEntries {
    std::vector<Condition> conditions;
    std::vector<std::pair<Name, double>> variables;
    std::vector<std::pair<Name, double>> defaults;
};
std::string row_bytes(const RowEntries& row);
Loaded<RowEntries> load_row(std::string_view bytes);

std::string matrix_bytes(const MatrixRows& rows);
Loaded<MatrixRows> load_matrix(std::string_view bytes);

}  // namespace quorvel::snapshot
