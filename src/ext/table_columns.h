// encode_table_columns, a function of the module for its Python layer: the
// columns of a table dictionary-encoded, as matrices are built from tables.
#pragma once

#include "ext/py.h"

namespace quorvel {

extern PyMethodDef encode_table_columns_def;

}  // namespace quorvel
