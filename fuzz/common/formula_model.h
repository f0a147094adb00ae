// A second, deliberately plain implementation of the formula language, for
// the fuzz targets to hold the engine's compiler against: a lexer written
// from the token table, an operator-precedence parser that builds a real tree
// (folding negation the way the tree does), the syntax error texts, the tree
// text and a recursive evaluator.
//
// The grammar only ever expects one of two things, an operand or an
// operator, so a prefix is valid exactly when it keeps to that alternation
// with balanced parentheses, and the expected lists follow from the state
// the text stopped in:
//   - expecting an operand: the eight terminals that start a factor;
//   - expecting an operator, at a token that cannot follow an operand ("(" or
//     a leaf): the operators, with ")" first when a parenthesis is open;
//   - ")" with no parenthesis open: the automaton has already reduced the
//     whole expression with ")" as lookahead, so nothing is expected;
//   - the end of the text with a parenthesis open: only ")".
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_model.h"
#include "core/formulae/syntax_error.h"  // quote_text, for token texts and names
#include "core/unicode.h"                // the Nd table

namespace fuzzmodel {

// Turns formula text into either a tree or an exact error text, then prints or evaluates that
// tree. The parser pulls tokens from the lexer one at a time and keeps two stacks, one of pending
// operators and one of finished operands, which it combines into nodes as precedence allows. Nodes
// live in one vector and refer to each other by index. Printing and evaluation walk them
// recursively from the root, so they need a successful parse first. Evaluation gets variables and
// substeps through the caller's callbacks.
enum Pat : int { DQ, HASH, SQ, IDENT, DOLLAR, NUMBER, LP, RP, STAR, PLUS, MINUS, SLASH };

// pattern is a Pat value; start and end are byte offsets into the text, end exclusive.
struct Tok {
    int pattern;
    std::size_t start, end;
};

// Display names, already in their quoted form, by terminal number.
inline const char* const kQuotedDisplayName[12] = {
    R"("\"(\"")",
    R"("\")\"")",
    R"("\"*\"")",
    R"("\"+\"")",
    R"("\"-\"")",
    R"("\"/\"")",
    R"("r#\"\\\"[^\\\"]+\\\"\"#")",
    R"("r#\"#[1-9][0-9]*\"#")",
    R"("r#\"'[^']+'\"#")",
    R"("r#\"[a-zA-Z][a-zA-Z_0-9]*\"#")",
    R"("r#\"\\\\$[1-9][0-9]*\"#")",
    R"("r#\"\\\\d+(\\\\.\\\\d+)?([eE][\\\\-\\\\+]?\\\\d+)?\"#")",
};

// Patterns put the leaves first, terminals put the punctuation first: LP is pattern 6 but terminal
// 0, and DQ is pattern 0 but terminal 6.
inline int terminal_of(int pattern) {
    static constexpr int kTerminal[] = {6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5};
    return kTerminal[pattern];
}

class ModelLexer {
public:
    explicit ModelLexer(std::string_view text) : t_(text) {}
    enum Step { Token, End, Invalid };

    // Skips white space, then reads one token. On Invalid the position stays at the start of the
    // offending token, which is where the parser reports the error.
    Step next(Tok& tok) {
        while (pos_ < t_.size()) {
            std::size_t len;
            if (!is_white_space(decode(t_, pos_, len))) break;
            pos_ += len;
        }
        if (pos_ >= t_.size()) return End;
        const std::size_t s = pos_;
        const char c = t_[s];
        int p = -1;
        std::size_t e = s + 1;
        switch (c) {
            case '(': p = LP; break;
            case ')': p = RP; break;
            case '*': p = STAR; break;
            case '+': p = PLUS; break;
            case '-': p = MINUS; break;
            case '/': p = SLASH; break;
            case '"':
            case '\'': {
                std::size_t q = s + 1;
                while (q < t_.size() && t_[q] != c) ++q;
                // An unclosed quote and an empty name such as '' are both invalid. The other kind
                // of quote may appear inside the name.
                if (q >= t_.size() || q == s + 1) return Invalid;
                e = q + 1;
                p = c == '"' ? DQ : SQ;
                break;
            }
            case '#':
            case '$':
                // The first digit must be 1 to 9, so #10 is a token while #0 and #01 are invalid.
                if (e >= t_.size() || t_[e] < '1' || t_[e] > '9') return Invalid;
                while (e < t_.size() && t_[e] >= '0' && t_[e] <= '9') ++e;
                p = c == '#' ? HASH : DOLLAR;
                break;
            default:
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                    while (e < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[e])) || t_[e] == '_')) ++e;
                    p = IDENT;
                } else if (std::size_t d = digits(s); d > s) {
                    e = d;
                    if (e < t_.size() && t_[e] == '.') {
                        // The point belongs to the number only if a digit follows; in "1." the
                        // token is "1" and the point is left for the next call, which finds it
                        // invalid.
                        if (std::size_t f = digits(e + 1); f > e + 1) e = f;
                    }
                    if (e < t_.size() && (t_[e] == 'e' || t_[e] == 'E')) {
                        std::size_t x = e + 1;
                        if (x < t_.size() && (t_[x] == '+' || t_[x] == '-')) ++x;
                        // Without exponent digits the number ends before the e: "2e+x" gives the
                        // number 2, the name e, a plus and the name x.
                        if (std::size_t y = digits(x); y > x) e = y;
                    }
                    p = NUMBER;
                } else {
                    return Invalid;
                }
        }
        tok = {p, s, e};
        pos_ = e;
        return Token;
    }
    std::size_t position() const { return pos_; }

private:
    // Returns the position after the run of decimal digits, or pos itself if there is none. It
    // steps by whole code points and accepts non-ASCII digits, which ascii_number later refuses.
    std::size_t digits(std::size_t pos) const {
        while (pos < t_.size()) {
            std::size_t len;
            if (!quorvel::unicode::is_decimal_digit(decode(t_, pos, len))) break;
            pos += len;
        }
        return pos;
    }
    std::string_view t_;
    std::size_t pos_ = 0;
};

// left and right are indexes into ModelFormula::nodes, with -1 for no child, so they stay valid
// when that vector grows. depth is 1 for a leaf and one more than the deepest child otherwise.
struct Node {
    enum Kind { Var, Sub, Lit, Bin, Neg } kind;
    std::string name;      // Var
    std::uint64_t sub = 0;  // Sub
    double lit = 0;         // Lit
    char op = 0;            // Bin: + - * /
    int left = -1, right = -1;  // Bin; Neg uses left
    int depth = 1;
};

// After a failed parse, ok is false, error is set and root stays -1, but nodes, variables and
// max_substep may hold what was gathered before the error. Even after a success, nodes can contain
// entries the root doesn't reach, because cancelling a double negation leaves its Neg node behind.
struct ModelFormula {
    bool ok = false;
    std::string error;
    std::vector<Node> nodes;
    int root = -1;
    std::uint64_t max_substep = 0;
    std::vector<std::string> variables;  // in order of first appearance

    int depth() const { return root < 0 ? 0 : nodes[root].depth; }
};

// Fails on any non-ASCII byte, and unless strtod consumes the whole text.
inline bool ascii_number(std::string_view text, double& out) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    std::string copy(text);
    char* end = nullptr;
    out = std::strtod(copy.c_str(), &end);  // nearest, ties to even; overflow gives inf, underflow 0
    return end == copy.c_str() + copy.size();
}

inline bool reference_number(std::string_view digits, std::uint64_t& out) {
    out = 0;
    for (char c : digits) {
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so nothing wraps: 18446744073709551615 is accepted, while the
        // same number ending in 6 fails, as its last digit lowers the limit to
        // 1844674407370955160.
        if (out > (UINT64_MAX - d) / 10) return false;
        out = out * 10 + d;
    }
    return true;
}

inline ModelFormula parse_model(std::string_view text) {
    ModelFormula m;
    auto node = [&](Node n) {
        m.nodes.push_back(std::move(n));
        return static_cast<int>(m.nodes.size() - 1);
    };
    // Returns the index of the negated operand, folding where it can: a Neg gives back its child,
    // a literal changes sign in place, and other nodes get a Neg on top. Thus --a is just a, and
    // -(2) is the literal -2.
    auto negate = [&](int x) {
        Node& n = m.nodes[x];
        if (n.kind == Node::Neg) return n.left;
        if (n.kind == Node::Lit) {
            n.lit = -n.lit;
            return x;
        }
        Node g{Node::Neg};
        g.left = x;
        // The depth has to be read before node(g) runs, since its push_back may move the vector
        // and leave n dangling.
        g.depth = n.depth + 1;
        return node(g);
    };
    auto list = [](std::initializer_list<int> terminals) {
        std::string out = "[";
        bool first = true;
        for (int t : terminals) {
            if (!first) out += ", ";
            first = false;
            out += kQuotedDisplayName[t];
        }
        return out + "]";
    };
    const std::string kFactorStart = list({0, 4, 6, 7, 8, 9, 10, 11});
    // The number printed for the token is its pattern, whereas the expected list is built from
    // terminal numbers.
    auto unrecognized = [&](const Tok& t, const std::string& expected) {
        m.error = "UnrecognizedToken { token: (" + std::to_string(t.start) + ", Token(" + std::to_string(t.pattern) +
                  ", " + quorvel::formulae::quote_text(text.substr(t.start, t.end - t.start)) + "), " +
                  std::to_string(t.end) + "), expected: " + expected + " }";
        return m;
    };

    // Operator stack: '(' a parenthesis, 'n' a unary minus, or a binary operator.
    std::vector<char> ops;
    // Holds node indexes. While an operator is expected there is one more operand here than there
    // are binary operators in ops; while an operand is expected the counts are equal.
    std::vector<int> operands;
    auto precedence = [](char op) { return op == '+' || op == '-' ? 1 : 2; };
    auto reduce_top = [&] {
        const char op = ops.back();
        ops.pop_back();
        // The right operand was pushed last, so it comes off first; swapping the two would reverse
        // subtraction and division.
        const int r = operands.back();
        operands.pop_back();
        const int l = operands.back();
        operands.pop_back();
        Node b{Node::Bin};
        b.op = op;
        b.left = l;
        b.right = r;
        b.depth = 1 + std::max(m.nodes[l].depth, m.nodes[r].depth);
        operands.push_back(node(b));
    };
    // Runs after each leaf and each closed group, so a minus sign binds tighter than any binary
    // operator: -a*b is (-a)*b. In -(a+b) the '(' above the 'n' holds the negation back until the
    // group closes.
    auto operand_done = [&] {
        while (!ops.empty() && ops.back() == 'n') {
            ops.pop_back();
            operands.back() = negate(operands.back());
        }
    };
    auto is_binary = [](char c) { return c == '+' || c == '-' || c == '*' || c == '/'; };

    ModelLexer lexer(text);
    bool want_operand = true;
    int open = 0;
    std::size_t last_end = 0;
    for (;;) {
        Tok t{};
        const auto step = lexer.next(t);
        if (step == ModelLexer::Invalid) {
            m.error = "InvalidToken { location: " + std::to_string(lexer.position()) + " }";
            return m;
        }
        if (step == ModelLexer::End) {
            // The location is the end of the last token, not of the text, so "(a  " reports 2 and
            // an empty text 0. A missing operand takes precedence over an open parenthesis.
            if (want_operand || open > 0) {
                m.error = "UnrecognizedEof { location: " + std::to_string(last_end) +
                          ", expected: " + (want_operand ? kFactorStart : list({1})) + " }";
                return m;
            }
            while (!ops.empty()) reduce_top();
            // With every operator reduced, exactly one operand is left, the root.
            m.root = operands.back();
            m.ok = true;
            return m;
        }
        const std::string_view s = text.substr(t.start, t.end - t.start);
        // Relies on the order of Pat, where the leaf patterns come before LP.
        const bool leaf = t.pattern <= NUMBER;
        if (want_operand) {
            if (t.pattern == LP) {
                ops.push_back('(');
                ++open;
            } else if (t.pattern == MINUS) {
                ops.push_back('n');
            } else if (leaf) {
                Node n{Node::Lit};
                switch (t.pattern) {
                    case NUMBER:
                        // A number in non-ASCII digits gets this error even though a number is
                        // allowed here.
                        if (!ascii_number(s, n.lit)) return unrecognized(t, kFactorStart);
                        break;
                    case HASH:
                    case DOLLAR:
                        n.kind = Node::Sub;
                        // Drops the # or $, which mean the same from here on; a position too large
                        // for 64 bits is reported as an unrecognized token.
                        if (!reference_number(s.substr(1), n.sub)) return unrecognized(t, kFactorStart);
                        m.max_substep = std::max(m.max_substep, n.sub);
                        break;
                    default: {
                        n.kind = Node::Var;
                        // Quotes are stripped, so price, 'price' and "price" are one variable.
                        n.name = std::string(t.pattern == IDENT ? s : s.substr(1, s.size() - 2));
                        bool seen = false;
                        for (const auto& v : m.variables) seen = seen || v == n.name;
                        if (!seen) m.variables.push_back(n.name);
                    }
                }
                operands.push_back(node(n));
                operand_done();
                want_operand = false;
            } else {
                return unrecognized(t, kFactorStart);
            }
        } else {
            if (t.pattern >= STAR) {
                // The string follows the order of Pat from STAR on. Reducing on equal precedence
                // groups to the left: in 1-2-3 the second minus first reduces 1-2, while in 1+2*3
                // the plus stays on the stack until the product is built. A '(' stops the
                // reduction.
                const char op = "*+-/"[t.pattern - STAR];
                while (!ops.empty() && is_binary(ops.back()) && precedence(ops.back()) >= precedence(op)) reduce_top();
                ops.push_back(op);
                want_operand = true;
            } else if (t.pattern == RP) {
                // This check guarantees a '(' on the stack, without which the loop below would run
                // past its bottom.
                if (open == 0) return unrecognized(t, "[]");
                while (ops.back() != '(') reduce_top();
                ops.pop_back();
                --open;
                // The closed group is now an operand itself, so minus signs before its '(' apply
                // here.
                operand_done();
            } else {
                return unrecognized(t, open > 0 ? list({1, 2, 3, 4, 5}) : list({2, 3, 4, 5}));
            }
        }
        last_end = t.end;
    }
}

// Shortest digits that read back as v, laid out like a float's repr: fixed
// notation for decimal exponents -4 to 15, else d.ddde+XX; no ".0".
inline std::string number_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    // Takes the first precision that reads back as the same double; 17 significant digits are
    // enough for any finite one, and 0.1 needs just one.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    std::string sci(buf), out;
    if (sci[0] == '-') {
        out = "-";
        sci.erase(0, 1);
    }
    const std::size_t e = sci.find('e');
    const int exponent = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // 1e16 has exponent 16 and prints as 1e+16, and 0.00001 as 1e-05; the exponent has at least
    // two digits.
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ex[16];
        std::snprintf(ex, sizeof ex, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + ex;
    }
    // The number of digits before the decimal point. For 0.00012 it is -3, giving "0.", three
    // zeros and "12"; for 12.5 it is 2, splitting "125"; for 1200 it is 4, padding "12" with two
    // zeros.
    const int point = exponent + 1;
    if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (point < static_cast<int>(digits.size()))
        return out + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    return out + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
}

inline void tree_text(const ModelFormula& m, int x, std::string& out) {
    const Node& n = m.nodes[x];
    switch (n.kind) {
        case Node::Var: out += "Variable(" + quorvel::formulae::quote_text(n.name) + ")"; return;
        case Node::Sub: out += "Substep(" + std::to_string(n.sub) + ")"; return;
        case Node::Lit: out += "LiteralNumber(" + number_text(n.lit) + ")"; return;
        case Node::Neg:
            out += "Negation(";
            tree_text(m, n.left, out);
            out += ")";
            return;
        case Node::Bin:
            out += "BinaryOperation(";
            out += n.op == '+' ? "Add" : n.op == '-' ? "Sub" : n.op == '*' ? "Mult" : "Div";
            out += ", ";
            tree_text(m, n.left, out);
            out += ", ";
            tree_text(m, n.right, out);
            out += ")";
            return;
    }
}

// Needs a formula that parsed, since the root is used as an index unchecked.
inline std::string tree_text(const ModelFormula& m) {
    std::string out;
    tree_text(m, m.root, out);
    return out;
}

// What evaluating a node gives: a result (a value, or an undefined result
// with its annotation text), or a flow that stops the formula.
struct MResult {
    // The fields defined, value and annotation count only when flow is Result; Backtrack and Error
    // pass upward through the tree unchanged.
    enum Flow { Result, Backtrack, Error } flow = Result;
    bool defined = false;
    double value = 0;
    std::string annotation;  // for undefined results
    int error = 0;           // for errors, whatever the caller wants to compare

    static MResult of(double v) {
        MResult r;
        r.defined = true;
        r.value = v;
        return r;
    }
    static MResult undefined(std::string a) {
        MResult r;
        r.annotation = std::move(a);
        return r;
    }
};

inline MResult combine(char op, const MResult& l, const MResult& r) {
    // With both sides undefined, the left annotation is the one kept.
    if (!l.defined) return l;
    if (!r.defined) return r;
    switch (op) {
        case '+': return MResult::of(l.value + r.value);
        case '-': return MResult::of(l.value - r.value);
        case '*': return MResult::of(l.value * r.value);
        // Division by zero is not undefined here: it gives a defined infinity or NaN by IEEE
        // rules.
        default: return MResult::of(l.value / r.value);
    }
}

// lookup(name, double&) -> bool; substep(position) -> MResult; count = list length.
template <class Lookup, class Substep>
MResult evaluate_model(const ModelFormula& m, int x, Lookup& lookup, std::size_t count, Substep& substep) {
    const Node& n = m.nodes[x];
    switch (n.kind) {
        case Node::Var: {
            double v;
            if (lookup(n.name, v)) return MResult::of(v);
            return MResult::undefined("Varible " + n.name + " is missing");
        }
        case Node::Lit: return MResult::of(n.lit);
        case Node::Sub:
            // References count from 1: with three substeps, #3 calls substep(2) and #4 gives
            // "IndexError 4".
            if (n.sub - 1 < count) return substep(static_cast<std::size_t>(n.sub - 1));
            return MResult::undefined("IndexError " + std::to_string(n.sub));
        case Node::Neg: {
            MResult r = evaluate_model(m, n.left, lookup, count, substep);
            // Only a defined value is negated; an undefined result keeps its annotation and a
            // stopping flow passes through.
            if (r.flow == MResult::Result && r.defined) r.value = -r.value;
            return r;
        }
        case Node::Bin: {
            const MResult l = evaluate_model(m, n.left, lookup, count, substep);
            // A stopping flow on the left returns before the right side is evaluated, so its
            // callbacks don't run. An undefined left doesn't stop it: if the right side then
            // backtracks, the backtrack wins over the left annotation.
            if (l.flow != MResult::Result) return l;
            const MResult r = evaluate_model(m, n.right, lookup, count, substep);
            if (r.flow != MResult::Result) return r;
            return combine(n.op, l, r);
        }
    }
    return {};
}

}  // namespace fuzzmodel
