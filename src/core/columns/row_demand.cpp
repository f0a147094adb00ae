/*
 * Turns a batch's row into a demand by writing over one kept from an earlier row. The three fields
 * are read first, then the attributes are tried against the front shape; if that fails, the row's
 * presence flags pick or build another shape, which moves to the front and is filled. The demand
 * returned belongs to this object and a later read may overwrite or drop it.
 */
#include "core/columns/row_demand.h"

#include <algorithm>
#include <cstring>

namespace quorvel::columns {

RowDemand::Shape& RowDemand::shape_for(const std::vector<std::uint8_t>& present) {
    for (std::size_t i = 0; i < shapes_.size(); ++i) {
        if (shapes_[i]->present != present) continue;
        // Moves shape i to the front and shifts those before it back by one: A B C D with i = 2
        // becomes C A B D.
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
    shape->slots.assign(names_.size(), Slot());
    // The pointers are taken in a second pass, so that no later set() can move a value a slot
    // already points to.
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (present[i]) shape->slots[i].value = const_cast<TypedValue*>(shape->demand.attrs.find(names_[i]));
    // The last shape is the one least recently used. The others stay put in memory behind their
    // unique_ptr while the vector shifts.
    if (shapes_.size() == kShapesKept) shapes_.pop_back();
    shapes_.insert(shapes_.begin(), std::move(shape));
    return *shapes_.front();
}

bool RowDemand::read_slot(Slot& slot, const Column& column, std::int64_t r) {
    if (column.storage != Storage::Dictionary && column.storage != Storage::Boxed) {
        // The value is about to be overwritten directly, so a remembered entry would no longer
        // describe it.
        slot.column = nullptr;
        return column.read(r, *slot.value);
    }
    const std::int64_t entry = column.entry_at(r);
    // Null can come from the row (entry -1) or from the entry it names.
    if (entry < 0 || !column.entry_valid[static_cast<std::size_t>(entry)]) return false;
    if (slot.column == &column && slot.entry == entry) return true;
    const TypedValue& e = column.entries[static_cast<std::size_t>(entry)];
    TypedValue& out = *slot.value;
    out.kind = e.kind;
    out.text_hash = e.text_hash;
    // Only the text is stored apart; assigning it keeps the slot's storage.
    if (e.kind == TypedValue::Kind::Str || e.kind == TypedValue::Kind::Reference) out.text.assign(e.text);
    else out.text.clear();
    if (e.kind == TypedValue::Kind::Number) out.number = e.number;
    else if (e.kind == TypedValue::Kind::Duration) out.duration = e.duration;
    else if (e.kind == TypedValue::Kind::DateTime) out.datetime = e.datetime;
    else if (e.kind == TypedValue::Kind::Reference) out.id = e.id;
    slot.column = &column;
    slot.entry = entry;
    return true;
}

bool RowDemand::refill(Shape& shape, const TableBatch& batch, std::int64_t r) {
    for (std::size_t i = 0; i < shape.slots.size(); ++i) {
        Slot& slot = shape.slots[i];
        const Column& column = batch.attributes[i];
        // An attribute the shape lacks must be null in this row, and one it has must not be.
        if (slot.value == nullptr ? column.has_value(r) : !read_slot(slot, column, r)) return false;
    }
    return true;
}

const UnitaryDemand* RowDemand::read(const TableBatch& batch, std::int64_t row) {
    // The columns add their own offset to r: with batch offset 10, row 3 is r = 13, which a column
    // of offset 5 reads at position 18.
    const std::int64_t r = batch.offset + row;
    if (batch.validity != nullptr && !((batch.validity[r >> 3] >> (r & 7)) & 1)) return nullptr;
    BareDateTime date, start_date;
    double quantity;
    if (!batch.date.read(r, field_)) return nullptr;
    // The start date is read into the same field_, so the date must be copied out before that.
    date = field_.datetime;
    if (!batch.quantity.read(r, field_)) return nullptr;
    quantity = field_.number;
    if (!batch.start_date.read(r, field_)) return nullptr;
    start_date = field_.datetime;

    if (shapes_.empty() || !refill(*shapes_.front(), batch, r)) {
        // A failed refill may have overwritten part of the front shape; a demand is returned only
        // after all its slots were read for the row at hand.
        for (std::size_t i = 0; i < names_.size(); ++i) present_[i] = batch.attributes[i].has_value(r);
        Shape& shape = shape_for(present_);
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (present_[i]) read_slot(shape.slots[i], batch.attributes[i], r);
    }
    UnitaryDemand& demand = shapes_.front()->demand;
    demand.date = date;
    demand.quantity = quantity;
    demand.start_date = start_date;
    return &demand;
}

}  // namespace quorvel::columns
