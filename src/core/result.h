// The outcome of evaluating one procedure: a value or an undefined result
// (with an annotation saying why), carried on a flow that may instead be the
// backtracking signal or an error.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

using ProcedureIndex = std::uint64_t;

// Why a result is undefined. The annotation never leaves the engine, so it is
// kept as a kind plus a pointer to a name owned by the procedure (or a number);
// the text is only built on request, for diagnostics and tests.
enum class Annotation : std::uint8_t {
    None,                // ReturnUndefined without a title
    Title,               // ReturnUndefined with a title: `text`
    MissingAttribute,    // "Missing attribute " + text
    WrongAttributeType,  // "Attribute " + text + " had the wrong type"
    MissingVariable,     // "Varible " + text + " is missing"
    IndexError,          // "IndexError " + number
    NoBranchMatched,     // "No branch matched"
    NoMatchingBranch,    // "No matching branch"
    NotMatchedRow,       // "Not matched row in matrix"
    ErrorOccurred,       // "An error occurred"
};

struct ProcessResult {
    union {
        double value;          // when defined
        std::uint64_t number;  // IndexError
    };
    const std::string* text = nullptr;  // the name or title of the annotation
    bool defined = false;
    Annotation annotation = Annotation::None;

    ProcessResult() : value(0.0) {}

    static ProcessResult of(double v) noexcept {
        ProcessResult r;
        r.value = v;
        r.defined = true;
        return r;
    }
    static ProcessResult undefined(Annotation a, const std::string* t = nullptr) noexcept {
        ProcessResult r;
        r.annotation = a;
        r.text = t;
        return r;
    }
    static ProcessResult index_error(std::uint64_t n) noexcept {
        ProcessResult r;
        r.number = n;
        r.annotation = Annotation::IndexError;
        return r;
    }

    bool has_annotation() const noexcept { return !defined && annotation != Annotation::None; }
    // The annotation as text ("" when there is none); not used while pricing.
    std::string annotation_text() const;
};

// Result arithmetic: the left undefined operand wins, then the right one,
// else the IEEE operation.
inline ProcessResult combine_undefined(const ProcessResult& l, const ProcessResult& r) noexcept {
    return !l.defined ? l : r;
}
inline ProcessResult operator+(const ProcessResult& l, const ProcessResult& r) noexcept {
    return l.defined && r.defined ? ProcessResult::of(l.value + r.value) : combine_undefined(l, r);
}
inline ProcessResult operator-(const ProcessResult& l, const ProcessResult& r) noexcept {
    return l.defined && r.defined ? ProcessResult::of(l.value - r.value) : combine_undefined(l, r);
}
inline ProcessResult operator*(const ProcessResult& l, const ProcessResult& r) noexcept {
    return l.defined && r.defined ? ProcessResult::of(l.value * r.value) : combine_undefined(l, r);
}
inline ProcessResult operator/(const ProcessResult& l, const ProcessResult& r) noexcept {
    return l.defined && r.defined ? ProcessResult::of(l.value / r.value) : combine_undefined(l, r);
}
inline ProcessResult operator-(const ProcessResult& x) noexcept {
    return x.defined ? ProcessResult::of(-x.value) : x;
}

// How control leaves an evaluation step.
enum class Flow : std::uint8_t {
    Result,     // `result` holds the value or undefined result
    Backtrack,  // the backtracking signal, for the nearest backtracking branching
    Error,      // an engine error; becomes "An error occurred" at the root
};

enum class ErrorKind : std::uint8_t {
    MissingProcedure,  // an unregistered entry index (`index`)
    StackExhausted,    // the evaluation nested deeper than the native stack allows
    SignalAtRoot,      // a backtracking signal left the outermost procedure (never expected)
};

struct Outcome {
    Flow flow = Flow::Result;
    ErrorKind error = ErrorKind::MissingProcedure;
    ProcedureIndex index = 0;
    ProcessResult result;

    static Outcome of(const ProcessResult& r) noexcept {
        Outcome o;
        o.result = r;
        return o;
    }
    static Outcome backtrack() noexcept {
        Outcome o;
        o.flow = Flow::Backtrack;
        return o;
    }
    static Outcome failure(ErrorKind kind, ProcedureIndex index = 0) noexcept {
        Outcome o;
        o.flow = Flow::Error;
        o.error = kind;
        o.index = index;
        return o;
    }
    bool is_result() const noexcept { return flow == Flow::Result; }
};

}  // namespace quorvel
