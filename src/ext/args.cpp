/*
 * Matches the arguments of a Python call to a parameter table and words the TypeErrors for calls
 * that don't fit. bind_arguments reads the vectorcall layout: positional values first, then
 * keyword values, with the keyword names in a separate tuple. TupleDictArgs rearranges a tuple and
 * dict into that same layout, so both calling styles can share one binder. The rest adds an
 * argument's name to a pending conversion error and builds docstrings that live as long as the
 * process.
 */
#include "ext/args.h"

#include <deque>
#include <string>
#include <vector>

namespace quorvel::py {
namespace {

[[noreturn]] void type_error(const std::string& message) { raise(PyExc_TypeError, message.c_str()); }

// Two names give 'a' and 'b'; three give 'a', 'b', and 'c', with a comma before the last "and".
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

// The signature check refuses what it should (it passes on every real record).
constexpr Method<1> kOneRequired{"f", params("a"), "(a)", "", nullptr};
static_assert(signature_agrees(kOneRequired));
static_assert(!signature_agrees(Method<1>{"f", params("a"), "(b)", "", nullptr}));
static_assert(!signature_agrees(Method<1>{"f", params("a"), "(a=1)", "", nullptr}));
static_assert(!signature_agrees(Method<1>{"f", params("a"), "(a, b)", "", nullptr}));
static_assert(!signature_agrees(Method<2>{"f", params("a", "b"), "(a)", "", nullptr}));
static_assert(!signature_agrees(Method<1>{"f", params("a"), "(a, /)", "", nullptr}));
static_assert(!signature_agrees(Method<1>{"f", params(keyword_only("a")), "(a=None)", "", nullptr}));
static_assert(!signature_agrees(Method<1>{"f", params(positional_only("a")), "(a)", "", nullptr}));
static_assert(!signature_agrees(Method<1>{"f", params("a"), "(a, /)", "", nullptr, 0, kDefaultsNotApplied}));
static_assert(!signature_agrees(Method<1>{"f", params("a"), "(a)", "", nullptr, 0, kKeywordsDespiteSlash}));
static_assert(signature_agrees(Method<1>{"f", params("a"), "(a, /)", "", nullptr, 0, kKeywordsDespiteSlash}));
// Commas inside brackets or quotes must not split a parameter, and $self is not counted as one.
static_assert(signature_agrees(
    Method<2>{"f", params("a", keyword_only("b")), "($self, a: Dict[str, int], *, b='x, y')", "", nullptr}));

}  // namespace

// The caller passes `out` with count entries, all null: a non-null entry means "already bound"
// below. The pointers stored are borrowed from `args`. On an error `out` may be partly filled.
void bind_arguments(const char* function, const Param* params, std::size_t count, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const std::string fn = std::string(function) + "()";
    std::size_t positional = 0;
    while (positional < count && !params[positional].keyword_only) ++positional;
    if (static_cast<std::size_t>(nargs) > positional) {
        // Shadows the parameter so that the message counts only what can be passed by position.
        // With three such parameters, one required, and four values: "takes from 1 to 3 positional
        // arguments but 4 were given".
        const std::size_t count = positional;
        std::size_t required = 0;
        for (std::size_t i = 0; i < count; ++i) required += params[i].required;
        std::string takes = required == count ? std::to_string(count)
                                              : "from " + std::to_string(required) + " to " + std::to_string(count);
        type_error(fn + " takes " + takes + " positional argument" + (count == 1 && required == count ? "" : "s") +
                   " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(key, params[i].name) != 0) ++i;
        // Fails for a name that has no UTF-8 form, such as a lone surrogate; Python's own error is
        // then passed on.
        const char* key_text = PyUnicode_AsUTF8(key);
        if (key_text == nullptr) raise();
        if (i == count) type_error(fn + " got an unexpected keyword argument '" + key_text + "'");
        if (params[i].positional_only)
            type_error(fn + " got some positional-only arguments passed as keyword arguments: '" + key_text + "'");
        if (out[i] != nullptr) type_error(fn + " got multiple values for argument '" + key_text + "'");
        // Keyword values follow the positional ones: with nargs 2, the second name (k = 1) takes
        // args[3].
        out[i] = args[nargs + k];
    }

    // Collected first so that one error names them all. An optional parameter that was not passed
    // stays null, which differs from an explicit None.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < count; ++i)
        if (out[i] == nullptr && params[i].required) missing.push_back(params[i].name);
    if (!missing.empty()) {
        type_error(fn + " missing " + std::to_string(missing.size()) + " required positional argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    }
}

// Needs a pending Python exception. Other kinds are left as they are; a TypeError, or a subclass
// of it, is replaced by a plain TypeError, still pending on return.
void prefix_type_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // PyErr_Fetch hands over these references, so they are owned here and dropped on return.
    Ref owned_type = Ref::adopt(type), owned_value = Ref::adopt(value), owned_traceback = Ref::adopt(traceback);
    Ref text = Ref::adopt(value ? PyObject_Str(value) : nullptr);
    if (!text) {
        // str() on the exception failed and set an error of its own, so only the argument's name
        // is reported.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument '%s': ", name);
        return;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
}

const char* docstring(const char* name, const char* signature, const char* doc) {
    // Never freed: method tables and types point into it until the process ends.
    static auto* texts = new std::deque<std::string>;
    // The line of two dashes lets CPython split the signature off as __text_signature__. A deque
    // doesn't move its strings when it grows at the end, so pointers returned earlier stay valid.
    return texts->emplace_back(std::string(name) + signature + "\n--\n\n" + doc).c_str();
}

// For f(1, b=2) the items are 1, 2, with nargs_ 1 and kwnames_ ('b',). Positional items are
// borrowed, so the args tuple must outlive this object.
TupleDictArgs::TupleDictArgs(PyObject* args, PyObject* kwargs) {
    const Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    items_.reserve(static_cast<std::size_t>(npos + nkw));
    for (Py_ssize_t i = 0; i < npos; ++i) items_.push_back(PyTuple_GET_ITEM(args, i));
    nargs_ = npos;
    if (nkw > 0) {
        kwnames_ = Ref::steal(PyTuple_New(nkw));
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyDict_Next lends the key, while PyTuple_SET_ITEM takes over a reference.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames_.get(), k++, key);
            // Keeps the value alive even if the dict later drops it, since items_ holds just the
            // pointer.
            keyword_values_.push_back(Ref::borrow(value));
            items_.push_back(value);
        }
    }
}

}  // namespace quorvel::py
