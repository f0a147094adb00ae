// Formula texts: the compiler against the plain model of the language, the
// compiled program's own invariants, and evaluation against the model's
// evaluator in a few test contexts (variables bound or not; sub-procedures giving
// values, undefined results, the backtracking signal, errors, or evaluating
// the formula again on the shared value stack).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.h"
#include "common/formula_model.h"
#include "core/formulae/formula.h"
#include "testhooks/formula_tree_text.h"

namespace {

using namespace quorvel;
using formulae::OpCode;
using fuzzmodel::MResult;

// Deeper formulas still go through both parsers, check_program and the engine's evaluator. Only
// the comparison of trees and evaluation results with the model is skipped.
constexpr int kModelDepthLimit = 3000;  // the model recurses; the compiler does not

// These values reach the edges of double arithmetic: both zeros, a subnormal, infinities and NaN.
// 1e308 is there to overflow, since 1e308 * 2.5 gives infinity.
const double kValues[] = {0.0, -0.0, 1.0, 2.5, -3.0, 7.0, 1e308, -1e-310, INFINITY, -INFINITY, NAN, 0.1};
// The engine's outcomes receive the address of these strings, so they sit at namespace scope,
// where they outlive an outcome that carries the pointer.
const std::string kTitle = "title";
const std::string kTitleB = "other";

// One test context: which variables are bound and what each sub-procedure does.
struct Config {
    std::uint64_t seed;
    int binding;          // 0: none bound, 1: all bound, 2: by hash
    std::size_t count;    // length of the sub-procedure list
    int behaviour;        // 0: all values, 1: mixed by hash
    std::size_t junk;     // values already on the shared stack
    // The fuzz entry point overwrites this for each configuration; the default lets the
    // configuration table leave it out.
    bool nested = true;   // sub-procedures may evaluate the formula again

    // The answer depends only on the name, the seed and the binding mode, so the engine and the
    // model get the same one however often they ask. With binding 2, a remainder of 1 or 2 out of
    // 3 binds the name, about two names in three. The value is written to out even when the name
    // is reported as unbound.
    bool bound(std::string_view name, double& out) const {
        const std::uint64_t h = fuzzmodel::mix(fuzzmodel::fnv1a(name) ^ seed);
        out = kValues[h % std::size(kValues)];
        return binding == 1 || (binding == 2 && (h >> 8) % 3 != 0);
    }

    enum Kind { Value, Undefined, Titled, Backtrack, Error, Nested };
    // A pure function of its arguments and the seed, because the engine and the model ask
    // separately and must be told the same. The nest limit ends the recursion: the outer run is
    // level 0, nested runs are levels 1 and 2, and at level 2 each sub-procedure gives a plain
    // value.
    Kind kind(int nest, std::size_t position) const {
        if (behaviour == 0 || nest >= 2) return Value;
        const std::uint64_t h = fuzzmodel::mix(seed + 977 * position + 31 * static_cast<std::uint64_t>(nest));
        // Of the sixteen remainders, eight give a plain value, three evaluate the formula again,
        // two give a titled undefined result, and one each gives a bare undefined result, the
        // backtracking signal and an error. With nesting off, the three nested ones become plain
        // values.
        switch (h % 16) {
            case 0: return Undefined;
            case 1: case 2: return Titled;
            case 3: return Backtrack;
            case 4: return Error;
            case 5: case 6: case 7: return nested ? Nested : Value;
            default: return Value;
        }
    }
    // The same position at the same level keeps its value, so both references in "#1 + #1" read
    // the same number.
    double value(int nest, std::size_t position) const {
        return kValues[fuzzmodel::mix(seed ^ (position * 7919 + static_cast<std::uint64_t>(nest))) % std::size(kValues)];
    }
};

// What formulae::evaluate asks of its surroundings, answered from a Config. A nested run gets its
// own context with a higher nest, but shares the stack and the call log through the pointers.
struct EngineContext {
    const formulae::Formula& formula;
    const Config& config;
    int nest;
    // Shared by the outer and nested runs; each must leave it at the size it found.
    std::vector<double>* stack;
    // The (nest, position) pairs in the order of the calls, later compared with the model's log.
    std::vector<std::pair<int, std::size_t>>* calls;

    // Parsed formulas read no attributes (only the registry folds them in).
    ProcessResult attribute(const Name&) const {
        // A string literal is never null, so its negation is false and the check fails whenever
        // this line is reached.
        FUZZ_CHECK(!"a parsed formula read an attribute");
        return {};
    }
    bool lookup_variable(const Name& name, double& out) const {
        // The name arrives with a stored hash, which must still agree with its text.
        FUZZ_CHECK(name.hash == hash_name(name.text));
        return config.bound(name.text, out);
    }
    std::size_t sub_procedure_count() const { return config.count; }
    Outcome evaluate_sub_procedure(std::size_t position) {
        // Configurations may list fewer sub-procedures than the formula refers to. The evaluator
        // has to deal with such references itself and not pass them on to here.
        FUZZ_CHECK(position < config.count);
        calls->emplace_back(nest, position);
        switch (config.kind(nest, position)) {
            case Config::Value: return Outcome::of(ProcessResult::of(config.value(nest, position)));
            case Config::Undefined: return Outcome::of(ProcessResult::undefined(Annotation::None));
            // Odd positions say "title" and even ones "other", so taking the annotation from the
            // wrong sub-procedure can show up in check_same.
            case Config::Titled: return Outcome::of(ProcessResult::undefined(Annotation::Title, position % 2 ? &kTitle : &kTitleB));
            case Config::Backtrack: return Outcome::backtrack();
            // The position travels as the error's index, which tells check_same which
            // sub-procedure failed.
            case Config::Error: return Outcome::failure(ErrorKind::StackExhausted, position);
            case Config::Nested: {
                // The inner run works on the same stack while the outer run's operands may still
                // lie on it. The size must be restored even when the inner run ends in an error or
                // the backtracking signal, which is why it is checked before the outcome is passed
                // on.
                EngineContext inner{formula, config, nest + 1, stack, calls};
                const std::size_t before = stack->size();
                Outcome o = formulae::evaluate(formula, inner);
                FUZZ_CHECK(stack->size() == before);
                return o;
            }
        }
        return {};
    }
    std::vector<double>& value_stack() { return *stack; }
};

// The model's counterpart of EngineContext. It draws on the same Config and keeps the same kind of
// call log, but needs no value stack.
struct ModelContext {
    const fuzzmodel::ModelFormula& model;
    const Config& config;
    int nest;
    std::vector<std::pair<int, std::size_t>>* calls;

    MResult run() {
        auto lookup = [&](const std::string& name, double& out) { return config.bound(name, out); };
        auto substep = [&](std::size_t position) -> MResult {
            calls->emplace_back(nest, position);
            switch (config.kind(nest, position)) {
                case Config::Value: return MResult::of(config.value(nest, position));
                case Config::Undefined: return MResult::undefined("");
                case Config::Titled: return MResult::undefined(position % 2 ? kTitle : kTitleB);
                case Config::Backtrack: {
                    MResult r;
                    r.flow = MResult::Backtrack;
                    return r;
                }
                case Config::Error: {
                    MResult r;
                    r.flow = MResult::Error;
                    // The model has no error index of its own here, so the position is stored as
                    // the error number and check_same compares it with the engine's index.
                    r.error = static_cast<int>(position);
                    return r;
                }
                // Runs the whole model again one level deeper; Config::kind stops this at level 2,
                // as it does for the engine.
                case Config::Nested: return ModelContext{model, config, nest + 1, calls}.run();
            }
            return {};
        };
        return fuzzmodel::evaluate_model(model, model.root, lookup, config.count, substep);
    }
};

// Comparing bits tells 0.0 from -0.0, which == would not. Any two NaNs count as equal, whatever
// their sign or payload.
bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The flow decides what else is compared: the index for an error, the value or annotation for a
// result, and nothing more for backtracking. Annotations are compared as text because that is the
// form the model holds them in.
void check_same(const Outcome& o, const MResult& m) {
    switch (m.flow) {
        case MResult::Backtrack: FUZZ_CHECK(o.flow == Flow::Backtrack); return;
        case MResult::Error:
            FUZZ_CHECK(o.flow == Flow::Error);
            FUZZ_CHECK(o.index == static_cast<ProcedureIndex>(m.error));
            return;
        case MResult::Result: break;
    }
    FUZZ_CHECK(o.flow == Flow::Result);
    FUZZ_CHECK(o.result.defined == m.defined);
    if (m.defined) {
        FUZZ_CHECK_MSG(same_double(o.result.value, m.value), "%a vs %a", o.result.value, m.value);
    } else {
        FUZZ_CHECK_MSG(o.result.annotation_text() == m.annotation, "'%s' vs '%s'",
                       o.result.annotation_text().c_str(), m.annotation.c_str());
    }
}

// The compiled program's own invariants.
void check_program(const formulae::Formula& f, std::string_view code) {
    FUZZ_CHECK(f.code == code);
    FUZZ_CHECK(!f.program.empty());
    // Replays the program's effect on the stack without computing values. For "1 + 2 * 3" in
    // postfix order, depth runs 1, 2, 3, 2, 1, so most is 3. The recorded stack_depth must equal
    // this peak exactly; a larger figure fails too.
    std::size_t depth = 0, most = 0;
    std::uint64_t highest = 0;
    std::vector<bool> used(f.variables.size());
    for (const auto& i : f.program) {
        switch (i.op) {
            case OpCode::PushNumber: most = std::max(most, ++depth); break;
            case OpCode::PushVariable:
                // Must come before the write to used, which would otherwise run past its end.
                FUZZ_CHECK(i.position() < f.variables.size());
                used[i.position()] = true;
                most = std::max(most, ++depth);
                break;
            case OpCode::PushSubProcedure:
                // References are numbered from 1, which leaves 0 free to mean "no reference" in
                // highest_sub_procedure.
                FUZZ_CHECK(i.sub_procedure() >= 1);
                highest = std::max(highest, i.sub_procedure());
                most = std::max(most, ++depth);
                break;
            case OpCode::Negate: FUZZ_CHECK(depth >= 1); break;
            case OpCode::Add:
            case OpCode::Sub:
            case OpCode::Mult:
            case OpCode::Div:
                FUZZ_CHECK(depth >= 2);
                // Two operands are replaced by one result.
                --depth;
                break;
            default: FUZZ_CHECK(!"an opcode the compiler does not emit");
        }
    }
    // A whole formula leaves exactly one value, its result.
    FUZZ_CHECK(depth == 1);
    FUZZ_CHECK(most == f.stack_depth);
    FUZZ_CHECK(highest == f.highest_sub_procedure);
    FUZZ_CHECK(f.attributes.empty());
    // The variable table must have no unused entries, no stale hashes and no duplicates.
    for (std::size_t i = 0; i < f.variables.size(); ++i) {
        FUZZ_CHECK(used[i]);
        FUZZ_CHECK(f.variables[i].hash == hash_name(f.variables[i].text));
        for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(!(f.variables[i] == f.variables[j]));
    }
    // A copy is deep and equal.
    formulae::Formula copy = f;
    FUZZ_CHECK(testhooks::tree_text(copy) == testhooks::tree_text(f));
}

void check_error_text(const std::string& error) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    FUZZ_CHECK(error.rfind("InvalidToken { ", 0) == 0 || error.rfind("UnrecognizedEof { ", 0) == 0 ||
               error.rfind("UnrecognizedToken { ", 0) == 0);
    FUZZ_CHECK(error.size() >= 2 && error.compare(error.size() - 2, 2, " }") == 0);
    FUZZ_CHECK(fuzzmodel::valid_utf8(error));
    // Read as unsigned, the bytes of multi-byte UTF-8 characters are 0x80 or above and pass; as a
    // signed char they would be negative and fail.
    for (unsigned char c : error) FUZZ_CHECK(c >= 0x20);  // control characters are escaped
}

// Runs the engine on a stack that may already hold values, then compares with the model unless the
// pointer is null. The stack checks apply in both cases.
void evaluate_both(const formulae::Formula& f, const fuzzmodel::ModelFormula* model, const Config& config) {
    std::vector<double> stack;
    // Gives 0.5, 1.5, 2.5 and so on. They are finite and distinct, so the plain == below is enough
    // to notice a changed or swapped value.
    for (std::size_t i = 0; i < config.junk; ++i) stack.push_back(static_cast<double>(i) + 0.5);
    const std::vector<double> before = stack;
    std::vector<std::pair<int, std::size_t>> engine_calls, model_calls;
    EngineContext context{f, config, 0, &stack, &engine_calls};
    const Outcome o = formulae::evaluate(f, context);
    FUZZ_CHECK(stack.size() == before.size());
    for (std::size_t i = 0; i < stack.size(); ++i) {
        FUZZ_CHECK(stack[i] == before[i]);
    }
    if (o.is_result() && !o.result.defined && o.result.annotation == Annotation::MissingVariable) {
        FUZZ_CHECK(o.result.text != nullptr);  // points at the formula's own name
    }
    if (model == nullptr) return;
    const MResult m = ModelContext{*model, config, 0, &model_calls}.run();
    check_same(o, m);
    // Equal results could hide a different order of evaluation or a call made after the run should
    // have stopped; equal logs rule that out.
    FUZZ_CHECK(engine_calls == model_calls);
}

// The worked examples of the language, so that the model is known to read it
// the same way before it is trusted to judge the compiler.
void check_worked_examples() {
    // Locations are byte offsets: in the example with the accented letters the bad token is at
    // byte 7, though it is the seventh character (index 6). "1 2 %" reports the unexpected 2,
    // because parsing stops before the bad % is reached.
    const char* const kErrors[][2] = {
        {"1 % 2", "InvalidToken { location: 2 }"},
        {"(1 + 2", R"~(UnrecognizedEof { location: 6, expected: ["\")\""] })~"},
        {"1 2", R"~(UnrecognizedToken { token: (2, Token(5, "2"), 3), expected: ["\"*\"", "\"+\"", "\"-\"", "\"/\""] })~"},
        {"1 )", R"~(UnrecognizedToken { token: (2, Token(7, ")"), 3), expected: [] })~"},
        {R"~("x" "y")~", R"~(UnrecognizedToken { token: (4, Token(0, "\"y\""), 7), expected: ["\"*\"", "\"+\"", "\"-\"", "\"/\""] })~"},
        {"1 +", R"~(UnrecognizedEof { location: 3, expected: ["\"(\"", "\"-\"", "r#\"\\\"[^\\\"]+\\\"\"#", "r#\"#[1-9][0-9]*\"#", "r#\"'[^']+'\"#", "r#\"[a-zA-Z][a-zA-Z_0-9]*\"#", "r#\"\\\\$[1-9][0-9]*\"#", "r#\"\\\\d+(\\\\.\\\\d+)?([eE][\\\\-\\\\+]?\\\\d+)?\"#"] })~"},
        {"#0", "InvalidToken { location: 0 }"},
        {"_a", "InvalidToken { location: 0 }"},
        {"\"\xc3\xa9\" + \xc3\xa9", "InvalidToken { location: 7 }"},
        {"1 2 %", R"~(UnrecognizedToken { token: (2, Token(5, "2"), 3), expected: ["\"*\"", "\"+\"", "\"-\"", "\"/\""] })~"},
        {"(1))", R"~(UnrecognizedToken { token: (3, Token(7, ")"), 4), expected: [] })~"},
        {"((1) 2)", R"~(UnrecognizedToken { token: (5, Token(5, "2"), 6), expected: ["\")\"", "\"*\"", "\"+\"", "\"-\"", "\"/\""] })~"},
    };
    // Each side is compared with the written message instead of with the other, so a failure names
    // the side that is wrong.
    for (const auto& [text, message] : kErrors) {
        const auto parsed = formulae::from_code(text);
        const auto model = fuzzmodel::parse_model(text);
        FUZZ_CHECK_MSG(!parsed.formula && parsed.error == message, "engine on '%s': %s", text, parsed.error.c_str());
        FUZZ_CHECK_MSG(!model.ok && model.error == message, "model on '%s': %s", text, model.error.c_str());
    }
    // These fix precedence, grouping to the left, the folding of a minus into a number, and the
    // cancelling of paired negations: "---x" keeps just one.
    const char* const kTrees[][2] = {
        {"1 + 2 * 3", "BinaryOperation(Add, LiteralNumber(1), BinaryOperation(Mult, LiteralNumber(2), LiteralNumber(3)))"},
        {"1 - 2 - 3", "BinaryOperation(Sub, BinaryOperation(Sub, LiteralNumber(1), LiteralNumber(2)), LiteralNumber(3))"},
        {"-2 * 3", "BinaryOperation(Mult, LiteralNumber(-2), LiteralNumber(3))"},
        {"'unit price' * #1 + $2", R"~(BinaryOperation(Add, BinaryOperation(Mult, Variable("unit price"), Substep(1)), Substep(2)))~"},
        {"-(1 + x)", R"~(Negation(BinaryOperation(Add, LiteralNumber(1), Variable("x"))))~"},
        {"--x", R"~(Variable("x"))~"},
        {"-(-x)", R"~(Variable("x"))~"},
        {"---x", R"~(Negation(Variable("x")))~"},
        {"(((1.5e3)))", "LiteralNumber(1500)"},
        {"-0", "LiteralNumber(-0)"},
        {"  2*x ", R"~(BinaryOperation(Mult, LiteralNumber(2), Variable("x")))~"},
    };
    for (const auto& [text, tree] : kTrees) {
        const auto parsed = formulae::from_code(text);
        const auto model = fuzzmodel::parse_model(text);
        FUZZ_CHECK_MSG(parsed.formula && testhooks::tree_text(*parsed.formula) == tree, "engine on '%s'", text);
        FUZZ_CHECK_MSG(model.ok && fuzzmodel::tree_text(model) == tree, "model on '%s': %s", text,
                       model.ok ? fuzzmodel::tree_text(model).c_str() : model.error.c_str());
    }
    // Both # and $ references count towards the highest number.
    FUZZ_CHECK(formulae::from_code("#3 * (#1 + $7)").formula->highest_sub_procedure == 7);
    FUZZ_CHECK(formulae::from_code("-#4").formula->highest_sub_procedure == 4);
    FUZZ_CHECK(formulae::from_code("x + 1.5").formula->highest_sub_procedure == 0);
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check_worked_examples();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view code(reinterpret_cast<const char*>(data), size);
    formulae::ParseOutcome parsed = formulae::from_code(code);
    const fuzzmodel::ModelFormula model = fuzzmodel::parse_model(code);

    if (!parsed.formula) {
        check_error_text(parsed.error);
        // The note: the shown line, the carets and the words, short whatever the input.
        FUZZ_CHECK_MSG(std::count(parsed.note.begin(), parsed.note.end(), '\n') == 2, "note: %s", parsed.note.c_str());
        FUZZ_CHECK_MSG(parsed.note.size() < 1024, "note: %s", parsed.note.c_str());
        FUZZ_CHECK(fuzzmodel::valid_utf8(parsed.note));
        FUZZ_CHECK_MSG(!model.ok, "refused, but the model accepts: %s", parsed.error.c_str());
        FUZZ_CHECK_MSG(parsed.error == model.error, "\n  engine: %s\n  model:  %s", parsed.error.c_str(),
                       model.error.c_str());
        return 0;
    }
    FUZZ_CHECK(parsed.error.empty());
    FUZZ_CHECK_MSG(model.ok, "accepted, but the model refuses: %s", model.error.c_str());
    const formulae::Formula& f = *parsed.formula;
    check_program(f, code);
    FUZZ_CHECK(f.highest_sub_procedure == model.max_substep);
    FUZZ_CHECK(f.variables.size() == model.variables.size());
    // The order must match as well as the names; the size check above keeps the index valid for
    // both lists.
    for (std::size_t i = 0; i < f.variables.size(); ++i) FUZZ_CHECK(f.variables[i].text == model.variables[i]);

    const std::string text = testhooks::tree_text(f);
    FUZZ_CHECK(!text.empty());
    const bool use_model = model.depth() <= kModelDepthLimit;
    if (use_model) {
        const std::string expected = fuzzmodel::tree_text(model);
        FUZZ_CHECK_MSG(text == expected, "\n  engine: %s\n  model:  %s", text.c_str(), expected.c_str());
    }

    // Seeding from the text makes the contexts repeatable, so a failing input is enough to
    // reproduce its failure.
    const std::uint64_t seed = fuzzmodel::fnv1a(code);
    // The cap keeps the list short for a reference such as #1000000, which then lies beyond the
    // list. Taking the minimum in 64 bits first avoids truncation where size_t is narrower.
    const std::size_t highest = static_cast<std::size_t>(std::min<std::uint64_t>(f.highest_sub_procedure, 6));
    // In turn: everything bound and plain values; nothing bound and no sub-procedures; a hashed
    // mix whose list may be one short of the highest reference; and another mix under a different
    // seed.
    const Config configs[] = {
        {seed, 1, highest, 0, 0},
        {seed, 0, 0, 0, 3},
        {seed, 2, highest > 0 ? highest - (seed >> 40) % 2 : 0, 1, (seed >> 20) % 5},
        {seed * 31 + 7, 2, highest, 1, 1},
    };
    // Nested evaluation costs the number of references cubed.
    std::size_t references = 0;
    // Counts occurrences, not distinct numbers, since each push can start a nested run.
    for (const auto& i : f.program) references += i.op == OpCode::PushSubProcedure;
    for (Config config : configs) {
        // With 16 references and three levels, the worst case is 16 + 256 + 4096 = 4368 calls.
        config.nested = references <= 16;
        evaluate_both(f, use_model ? &model : nullptr, config);
    }
    return 0;
}
