// The one argument binder every method uses: it matches positional and
// keyword arguments against a fixed parameter table the way a Python
// function would, and names the parameter in every TypeError a converter
// raises ("argument 'NAME': ...").
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "ext/py.h"

namespace quorvel::py {

struct Param {
    const char* name;
    bool positional_only = false;
    bool required = true;
    bool keyword_only = false;  // these come last
    // The name the signature line shows, where it has always differed.
    const char* shown_as = nullptr;

    constexpr Param(const char* name, bool positional_only = false, bool required = true, bool keyword_only = false)
        : name(name), positional_only(positional_only), required(required), keyword_only(keyword_only) {}
};

// The parameter kinds of a method's table, in declaration order:
// params("demand", optional("undefined"), keyword_only("columns")).
constexpr Param optional(const char* name) { return Param(name, false, false); }
constexpr Param keyword_only(const char* name) { return Param(name, false, false, true); }
constexpr Param positional_only(const char* name) { return Param(name, true); }
constexpr Param shown_as(const char* name, const char* shown) {
    Param p(name);
    p.shown_as = shown;
    return p;
}
template <class... P>
constexpr std::array<Param, sizeof...(P)> params(P... p) {
    return {Param(p)...};
}

// The arguments of one call, borrowed from the caller. Absent optional
// arguments are nullptr.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

void bind_arguments(const char* function, const Param* params, std::size_t count, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

template <std::size_t N>
Bound<N> bind(const char* function, const std::array<Param, N>& params, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames) {
    Bound<N> out{};
    bind_arguments(function, params.data(), N, args, nargs, kwnames, out.data());
    return out;
}

// The same for a constructor called with a tuple and a dict.
template <std::size_t N>
Bound<N> bind(const char* function, const std::array<Param, N>& params, PyObject* args, PyObject* kwargs);

// Prefixes a pending TypeError with "argument 'NAME': ".
void prefix_type_error(const char* name);

// Converts one argument, naming it in a TypeError however deep the failure.
template <class Convert>
auto convert_arg(const char* name, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const Error&) {
        prefix_type_error(name);
        throw;
    }
}

// Adapts a tuple-and-dict call to the vectorcall form.
class TupleDictArgs {
public:
    TupleDictArgs(PyObject* args, PyObject* kwargs);
    PyObject* const* args() const noexcept { return items_.data(); }
    Py_ssize_t nargs() const noexcept { return nargs_; }
    PyObject* kwnames() const noexcept { return kwnames_.get(); }

private:
    std::vector<PyObject*> items_;
    Py_ssize_t nargs_ = 0;
    Ref kwnames_;
    // The keyword values, held: converting one may run code that changes the dict.
    std::vector<Ref> keyword_values_;
};

template <std::size_t N>
Bound<N> bind(const char* function, const std::array<Param, N>& params, PyObject* args, PyObject* kwargs) {
    TupleDictArgs adapted(args, kwargs);
    return bind(function, params, adapted.args(), adapted.nargs(), adapted.kwnames());
}

// Where a signature line has always told callers less than the binder does.
enum Quirk : unsigned {
    kNoQuirk = 0,
    // It ends in "/", yet the parameters are also taken by keyword.
    kKeywordsDespiteSlash = 1,
    // It shows defaults that are never applied: those parameters are required.
    kDefaultsNotApplied = 2,
};

// One Python method (or constructor) declared once: the name the binder's
// messages use, the parameters it matches, the rest of the signature line
// and the docstring Python shows, and the body, which gets the arguments
// bound. method_def<kRecord>() makes its method table entry, and
// constructor<kRecord> its tp_new; both bind before the body runs.
template <std::size_t N>
struct Method {
    using Body = PyObject* (*)(PyObject* self, const Bound<N>& args);

    const char* name;
    std::array<Param, N> parameters;
    const char* signature;  // follows the name: "($self, demand, undefined)"
    const char* doc;        // follows the "--" line
    Body body;
    int flags = 0;  // METH_CLASS for a class method
    unsigned quirks = kNoQuirk;

    constexpr Method(const char* name, std::array<Param, N> parameters, const char* signature, const char* doc,
                     Body body, int flags = 0, unsigned quirks = kNoQuirk)
        : name(name), parameters(parameters), signature(signature), doc(doc), body(body), flags(flags),
          quirks(quirks) {}
};

namespace signature_line {

struct Text {
    const char* begin;
    std::size_t size;
    constexpr bool is(const char* word) const {
        std::size_t i = 0;
        for (; i < size; ++i)
            if (word[i] != begin[i]) return false;
        return word[i] == '\0';
    }
    constexpr bool contains(char c) const {
        for (std::size_t i = 0; i < size; ++i)
            if (begin[i] == c) return true;
        return false;
    }
    // The parameter's name: up to its annotation or default.
    constexpr Text name() const {
        std::size_t i = 0;
        while (i < size && begin[i] != ':' && begin[i] != '=' && begin[i] != ' ') ++i;
        return {begin, i};
    }
};

// Calls `visit` with each entry of "(a, b: T[x, y] = 1, /, *, c)", spaces trimmed.
template <class Visit>
constexpr bool for_each_entry(const char* s, Visit&& visit) {
    if (s[0] != '(') return false;
    std::size_t i = 1, start = 1;
    int depth = 0;
    bool quoted = false;
    for (;; ++i) {
        const char c = s[i];
        if (c == '\0') return false;
        if (c == '\'') quoted = !quoted;
        if (quoted) continue;
        if (c == '[' || c == '(') ++depth;
        if ((c == ']' || c == ')') && depth > 0) {
            --depth;
            continue;
        }
        if ((c == ',' && depth == 0) || c == ')') {
            std::size_t b = start, e = i;
            while (b < e && s[b] == ' ') ++b;
            while (e > b && s[e - 1] == ' ') --e;
            if (e > b && !visit(Text{s + b, e - b})) return false;
            if (c == ')') return s[i + 1] == '\0';
            start = i + 1;
        }
    }
}

}  // namespace signature_line

// Whether a method's signature line shows what its binder accepts: the same
// parameters in the same order, the optional ones with a default, the
// keyword-only ones after "*" and the positional-only ones before "/",
// except where its quirks say otherwise (each quirk must be needed).
template <std::size_t N>
constexpr bool signature_agrees(const Method<N>& m) {
    std::size_t count = 0, slash_at = 0;
    bool slash = false, star = false, default_not_applied = false;
    const bool parsed = signature_line::for_each_entry(m.signature, [&](signature_line::Text entry) {
        if (count == 0 && !slash && !star && (entry.is("$self") || entry.is("$cls") || entry.is("self"))) return true;
        if (entry.is("/")) {
            if (slash || star) return false;
            slash = true;
            slash_at = count;
            return true;
        }
        if (entry.is("*")) {
            if (star) return false;
            star = true;
            return true;
        }
        if (count == N) return false;
        const Param& p = m.parameters[count++];
        if (!entry.name().is(p.shown_as ? p.shown_as : p.name)) return false;
        if (p.keyword_only != star) return false;
        const bool shows_default = entry.contains('=');
        if (shows_default && p.required) {
            if (!(m.quirks & kDefaultsNotApplied)) return false;
            default_not_applied = true;
        } else if (shows_default != !p.required) {
            return false;
        }
        return true;
    });
    if (!parsed || count != N) return false;
    bool keywords_despite_slash = false;
    for (std::size_t i = 0; i < N; ++i) {
        const bool before_slash = slash && i < slash_at;
        if (m.parameters[i].positional_only == before_slash) continue;
        if (!before_slash || !(m.quirks & kKeywordsDespiteSlash)) return false;
        keywords_despite_slash = true;
    }
    return keywords_despite_slash == bool(m.quirks & kKeywordsDespiteSlash) &&
           default_not_applied == bool(m.quirks & kDefaultsNotApplied);
}

// NAME + signature + "\n--\n\n" + doc: the docstring whose first line
// Python reads as the text signature. Kept for the life of the process.
const char* docstring(const char* name, const char* signature, const char* doc);

template <const auto& M>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* { return M.body(self, bind(M.name, M.parameters, args, nargs, kwnames)); });
}

template <const auto& M>
PyMethodDef method_def() {
    static_assert(signature_agrees(M), "the signature line disagrees with the parameters the binder accepts");
    return {M.name, as_cfunction(&call_method<M>), METH_FASTCALL | METH_KEYWORDS | M.flags,
            docstring(M.name, M.signature, M.doc)};
}

// The body gets the type as `self`.
template <const auto& M>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static_assert(signature_agrees(M), "the signature line disagrees with the parameters the binder accepts");
    return guarded([&]() -> PyObject* {
        return M.body(reinterpret_cast<PyObject*>(type), bind(M.name, M.parameters, args, kwargs));
    });
}

// The entry of a method the binder does not serve (METH_NOARGS, METH_O).
inline PyMethodDef plain_method_def(const char* name, PyCFunction function, int flags, const char* signature,
                                    const char* doc) {
    return {name, function, flags, docstring(name, signature, doc)};
}

inline constexpr PyMethodDef kEndOfMethods = {nullptr, nullptr, 0, nullptr};

}  // namespace quorvel::py
