#include "core/columns/row_demand.h"

#include <algorithm>
#include <cstring>

namespace quorvel::columns {

RowDemand::Shape& RowDemand::shape_for(const std::vector<std::uint8_t>& present) {
    for (std::size_t i = 0; i < shapes_.size(); ++i) {
        if (shapes_[i]->present != present) continue;
        if (i != 0) std::rotate(shapes_.begin(), shapes_.begin() + static_cast<std::ptrdiff_t>(i), shapes_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return *shapes_.front();
    }
    auto shape = std::make_unique<Shape>();
    shape->present = present;
    std::size_t count = 0;
    for (std::uint8_t p : present) count += p;
    shape->demand.attrs.reserve(count);
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (present[i]) shape->demand.attrs.set(names_[i], TypedValue());
    shape->slots.assign(names_.size(), nullptr);
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (present[i]) shape->slots[i] = const_cast<TypedValue*>(shape->demand.attrs.find(names_[i]));
    if (shapes_.size() == kShapesKept) shapes_.pop_back();
    shapes_.insert(shapes_.begin(), std::move(shape));
    return *shapes_.front();
}

const UnitaryDemand* RowDemand::read(const TableBatch& batch, std::int64_t row) {
    const std::int64_t r = batch.offset + row;
    if (batch.validity != nullptr && !((batch.validity[r >> 3] >> (r & 7)) & 1)) return nullptr;
    BareDateTime date, start_date;
    double quantity;
    if (!batch.date.read(r, field_)) return nullptr;
    date = field_.datetime;
    if (!batch.quantity.read(r, field_)) return nullptr;
    quantity = field_.number;
    if (!batch.start_date.read(r, field_)) return nullptr;
    start_date = field_.datetime;

    for (std::size_t i = 0; i < names_.size(); ++i) present_[i] = batch.attributes[i].has_value(r);
    Shape& shape = shapes_.empty() || shapes_.front()->present != present_ ? shape_for(present_) : *shapes_.front();
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (present_[i]) batch.attributes[i].read(r, *shape.slots[i]);
    shape.demand.date = date;
    shape.demand.quantity = quantity;
    shape.demand.start_date = start_date;
    return &shape.demand;
}

}  // namespace quorvel::columns
