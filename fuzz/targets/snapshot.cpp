// Snapshot loading: bytes from outside. The first input byte chooses what is
// loaded (a program, a matrix row's or a matrix's state) and whether the rest
// is taken as it is or framed with a version (the first, or the one that adds
// procedure names), the right kind and the checksum, so
// that most inputs reach the records behind the checksum.
//
// Invariants: loading never crashes and either refuses with a message or
// gives a value; a loaded program's snapshot is the input itself, loads again
// to the same bytes, holds one source per procedure, and evaluates its entry
// point for a few demands to a result (never the backtracking signal); a
// loaded row or matrix writes a state that loads again to the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/check.h"
#include "core/snapshot.h"
#include "core/snapshot_format.h"

namespace {

using namespace quorvel;

void check_program(std::string_view bytes) {
    snapshot::Loaded<snapshot::LoadedProgram> loaded = snapshot::load_program(bytes);
    if (!loaded.value) {
        FUZZ_CHECK(!loaded.error.empty());
        return;
    }
    const snapshot::LoadedProgram& program = *loaded.value;
    FUZZ_CHECK(program.vm.size() == program.sources.count);
    const std::string again = snapshot::program_bytes(program.sources, &program.names);
    FUZZ_CHECK(again == bytes);
    FUZZ_CHECK(snapshot::load_program(again).value.has_value());
    if (program.sources.count > 0) FUZZ_CHECK(program.vm.has_procedure(program.entry));

    UnitaryDemand demands[3];
    demands[1].quantity = 10.0;
    demands[1].attrs.set(Name("a"), TypedValue::of_str("a"));
    demands[2].date = BareDateTime{0, 0};
    demands[2].attrs.set(Name("a"), TypedValue::of_number(1.0));
    for (const UnitaryDemand& demand : demands) {
        const Outcome outcome = program.vm.execute(demand, program.entry);
        FUZZ_CHECK(outcome.flow != Flow::Backtrack);
    }
}

void check_row(std::string_view bytes) {
    snapshot::Loaded<snapshot::RowEntries> loaded = snapshot::load_row(bytes);
    if (!loaded.value) return;
    const std::string again = snapshot::row_bytes(*loaded.value);
    snapshot::Loaded<snapshot::RowEntries> reloaded = snapshot::load_row(again);
    FUZZ_CHECK(reloaded.value.has_value() && snapshot::row_bytes(*reloaded.value) == again);
}

void check_matrix(std::string_view bytes) {
    snapshot::Loaded<MatrixRows> loaded = snapshot::load_matrix(bytes);
    if (!loaded.value) return;
    const std::string again = snapshot::matrix_bytes(*loaded.value);
    snapshot::Loaded<MatrixRows> reloaded = snapshot::load_matrix(again);
    FUZZ_CHECK(reloaded.value.has_value() && snapshot::matrix_bytes(*reloaded.value) == again);
    MatrixTable::from_rows(*reloaded.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const snapshot::Content contents[] = {snapshot::Content::Program, snapshot::Content::MatrixRow,
                                          snapshot::Content::MatrixProcedure};
    const snapshot::Content content = contents[(mode >> 1) % 3];
    std::string framed;
    if (mode & 1) {
        // The high bit frames in the version that adds procedure names.
        framed = snapshot::framed(content, rest, mode & 0x80 ? snapshot::kNamesVersion : snapshot::kFirstVersion);
        rest = framed;
    }
    switch (content) {
        case snapshot::Content::Program: check_program(rest); break;
        case snapshot::Content::MatrixRow: check_row(rest); break;
        case snapshot::Content::MatrixProcedure: check_matrix(rest); break;
    }
    return 0;
}
