// The add_ methods of Program, one file per family of procedures.
#pragma once

#include <vector>

#include "ext/py.h"

namespace quorvel {

void append_basic_builders(std::vector<PyMethodDef>& methods);
void append_arithmetic_builders(std::vector<PyMethodDef>& methods);
void append_branching_builders(std::vector<PyMethodDef>& methods);
void append_matrix_builder(std::vector<PyMethodDef>& methods);
// Program.name_procedures and the procedure_names attribute (program_names.cpp).
void append_naming_methods(std::vector<PyMethodDef>& methods);
extern PyGetSetDef procedure_names_getter;
// MatrixProcedure's bulk method (matrix_columns.cpp).
void append_matrix_column_methods(std::vector<PyMethodDef>& methods);

inline void append_builder_methods(std::vector<PyMethodDef>& methods) {
    append_basic_builders(methods);
    append_arithmetic_builders(methods);
    append_branching_builders(methods);
    append_matrix_builder(methods);
}

}  // namespace quorvel
