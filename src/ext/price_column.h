// The result of Program.execute_table: one float64 per row and a validity
// bitmap, shared without a copy with numpy (the buffer protocol) and with
// Arrow consumers (__arrow_c_array__), whose release may run on any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "ext/py.h"

namespace quorvel {

struct Prices {
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    std::unique_ptr<double[]> values;          // the undefined rows hold the caller's `undefined`
    std::unique_ptr<std::uint8_t[]> validity;  // Arrow's bitmap: bit i set when row i has a price
};

extern PyTypeObject PriceColumnType;

void init_price_column_type();
py::Ref new_price_column(std::shared_ptr<const Prices> prices);

}  // namespace quorvel
