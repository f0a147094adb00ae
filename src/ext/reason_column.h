// Why each row of a batch or a table has no price: per row, the annotation of its
// undefined result, or none (a price, or an undefined result without
// annotation). Dictionary-encoded, as Arrow's dictionary<int32, utf8>: the
// distinct reasons once, and a code per row, so that a million unpriced rows
// group by reason in any dataframe library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "ext/py.h"

namespace quorvel {

struct Reasons {
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    std::vector<std::int32_t> codes;       // by row; -1 where the row has no reason
    std::vector<std::uint8_t> validity;    // Arrow's bitmap: bit i set when row i has a reason
    std::vector<std::string> texts;        // the distinct reasons, by code, in order of first appearance
    std::vector<std::int32_t> offsets;     // Arrow's utf8 offsets of `texts` into `data`
    std::string data;                      // the texts, one after the other
};

// Encodes the reasons of `count` results; needs no interpreter, so a batch
// runs it with the interpreter lock released. Texts are built once per
// distinct annotation, not per row.
std::shared_ptr<const Reasons> encode_reasons(const ProcessResult* results, std::size_t count);

extern PyTypeObject ReasonColumnType;

void init_reason_column_type();
py::Ref new_reason_column(std::shared_ptr<const Reasons> reasons);

}  // namespace quorvel
