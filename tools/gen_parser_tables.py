#!/usr/bin/env python3
"""Generates src/core/formulae/parser_tables.inc: the LALR(1) automaton of the
formula grammar, as action and goto tables for the table-driven parser, with
the lexer's token patterns and their terminals, and the numbers of the
productions whose reductions the parser acts on.

    python3 tools/gen_parser_tables.py [--output FILE]

The automaton has no default reductions: a state reduces only on the
lookaheads that the LALR(1) construction gives it, so that errors are reported
in the state where the offending token arrives and the expected lists come out
exactly. The script refuses to write anything unless it finds 31 states and no
conflicts.
"""

import argparse
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_OUTPUT = REPO / "src" / "core" / "formulae" / "parser_tables.inc"

# Terminals in parser order (the order of every expected list), then the end
# of the text.
TERMINALS = [
    '"("', '")"', '"*"', '"+"', '"-"', '"/"',
    "DOUBLE_QUOTED_NAME", "HASH_REFERENCE", "SINGLE_QUOTED_NAME",
    "IDENTIFIER", "DOLLAR_REFERENCE", "NUMBER",
    "EOF",
]
END = len(TERMINALS) - 1

NONTERMINALS = [
    "Formula", "Expression", "Sum", "Term", "Product", "Factor",
    "AddOperator", "MulOperator", "NegatedFactor", "NumberLiteral",
    "SubstepReference", "SubstepNumber", "VariableName",
]
START = "Formula"

# Productions 1 to 24, in their fixed order.
PRODUCTIONS = [
    ("Formula", ["Expression"]),
    ("Expression", ["Sum"]),
    ("Sum", ["Sum", "AddOperator", "Term"]),
    ("Sum", ["Term"]),
    ("Term", ["Product"]),
    ("Product", ["Product", "MulOperator", "Factor"]),
    ("Product", ["Factor"]),
    ("AddOperator", ['"+"']),
    ("AddOperator", ['"-"']),
    ("MulOperator", ['"*"']),
    ("MulOperator", ['"/"']),
    ("Factor", ["VariableName"]),
    ("Factor", ["NumberLiteral"]),
    ("Factor", ["SubstepReference"]),
    ("Factor", ["NegatedFactor"]),
    ("Factor", ['"("', "Expression", '")"']),
    ("NegatedFactor", ['"-"', "Factor"]),
    ("NumberLiteral", ["NUMBER"]),
    ("SubstepReference", ["SubstepNumber"]),
    ("SubstepNumber", ["HASH_REFERENCE"]),
    ("SubstepNumber", ["DOLLAR_REFERENCE"]),
    ("VariableName", ["IDENTIFIER"]),
    ("VariableName", ["SINGLE_QUOTED_NAME"]),
    ("VariableName", ["DOUBLE_QUOTED_NAME"]),
]

# The lexer's token patterns in lexer order (the number error texts show),
# each with the terminal it is.
PATTERNS = [
    ("DoubleQuotedName", "DOUBLE_QUOTED_NAME"),
    ("HashReference", "HASH_REFERENCE"),
    ("SingleQuotedName", "SINGLE_QUOTED_NAME"),
    ("Identifier", "IDENTIFIER"),
    ("DollarReference", "DOLLAR_REFERENCE"),
    ("Number", "NUMBER"),
    ("LeftParen", '"("'),
    ("RightParen", '")"'),
    ("Star", '"*"'),
    ("Plus", '"+"'),
    ("Minus", '"-"'),
    ("Slash", '"/"'),
]

# The productions whose reductions emit code or carry an operator, by the
# name the parser knows them by.
NAMED_PRODUCTIONS = [
    ("kSumAddTerm", ("Sum", ["Sum", "AddOperator", "Term"])),
    ("kProductMulFactor", ("Product", ["Product", "MulOperator", "Factor"])),
    ("kAddPlus", ("AddOperator", ['"+"'])),
    ("kAddMinus", ("AddOperator", ['"-"'])),
    ("kMulStar", ("MulOperator", ['"*"'])),
    ("kMulSlash", ("MulOperator", ['"/"'])),
    ("kNegatedFactor", ("NegatedFactor", ['"-"', "Factor"])),
]

EXPECTED_STATES = 31

# Production 0 is the augmented start, Start' -> Formula; items are
# (production, dot) pairs.
GRAMMAR = [("<start>", [START])] + PRODUCTIONS


def is_terminal(symbol):
    return symbol in TERMINALS


def first_sets():
    first = {nt: set() for nt in NONTERMINALS}
    nullable = set()
    changed = True
    while changed:
        changed = False
        for lhs, rhs in PRODUCTIONS:
            before = (len(first[lhs]), lhs in nullable)
            for symbol in rhs:
                if is_terminal(symbol):
                    first[lhs].add(symbol)
                    break
                first[lhs] |= first[symbol]
                if symbol not in nullable:
                    break
            else:
                nullable.add(lhs)
            changed |= before != (len(first[lhs]), lhs in nullable)
    return first, nullable


FIRST, NULLABLE = first_sets()


def first_of_sequence(symbols, lookahead):
    out = set()
    for symbol in symbols:
        if is_terminal(symbol):
            out.add(symbol)
            return out
        out |= FIRST[symbol]
        if symbol not in NULLABLE:
            return out
    return out | lookahead


def lr0_closure(kernel):
    items = list(kernel)
    seen = set(items)
    for prod, dot in items:
        rhs = GRAMMAR[prod][1]
        if dot < len(rhs) and not is_terminal(rhs[dot]):
            for p, (lhs, _) in enumerate(GRAMMAR):
                if lhs == rhs[dot] and (p, 0) not in seen:
                    seen.add((p, 0))
                    items.append((p, 0))
    return items


def next_symbols(items):
    # In order of first appearance, so that state numbers are stable.
    out = []
    for prod, dot in items:
        rhs = GRAMMAR[prod][1]
        if dot < len(rhs) and rhs[dot] not in out:
            out.append(rhs[dot])
    return out


def build_lr0():
    """States as frozensets of kernel items, with their transitions."""
    start = frozenset([(0, 0)])
    states = [start]
    index = {start: 0}
    transitions = {}
    i = 0
    while i < len(states):
        closure = lr0_closure(sorted(states[i]))
        for symbol in next_symbols(closure):
            target = frozenset(
                (p, d + 1) for p, d in closure
                if d < len(GRAMMAR[p][1]) and GRAMMAR[p][1][d] == symbol)
            if target not in index:
                index[target] = len(states)
                states.append(target)
            transitions[i, symbol] = index[target]
        i += 1
    return states, transitions


def lr1_closure(kernel_lookaheads):
    """LR(1) closure of a kernel; maps every item to its lookahead set."""
    items = {item: set(la) for item, la in kernel_lookaheads.items()}
    work = list(items)
    while work:
        prod, dot = work.pop()
        rhs = GRAMMAR[prod][1]
        if dot >= len(rhs) or is_terminal(rhs[dot]):
            continue
        lookahead = first_of_sequence(rhs[dot + 1:], items[prod, dot])
        for p, (lhs, _) in enumerate(GRAMMAR):
            if lhs != rhs[dot]:
                continue
            entry = items.setdefault((p, 0), set())
            if not lookahead <= entry:
                entry |= lookahead
                work.append((p, 0))
    return items


def build_lalr():
    """Propagates lookaheads over the LR(0) automaton to a fixed point, which
    gives the same lookaheads as merging the canonical LR(1) states."""
    states, transitions = build_lr0()
    kernels = [{item: set() for item in state} for state in states]
    kernels[0][0, 0].add("EOF")
    changed = True
    while changed:
        changed = False
        for i in range(len(states)):
            closure = lr1_closure(kernels[i])
            for (prod, dot), lookahead in closure.items():
                rhs = GRAMMAR[prod][1]
                if dot == len(rhs):
                    continue
                target = kernels[transitions[i, rhs[dot]]][prod, dot + 1]
                if not lookahead <= target:
                    target |= lookahead
                    changed = True
    closures = [lr1_closure(k) for k in kernels]
    return states, transitions, closures


ERROR = 0
ACCEPT = 127


def build_tables():
    states, transitions, closures = build_lalr()
    conflicts = []
    action = [[ERROR] * len(TERMINALS) for _ in states]
    goto = [[0] * len(NONTERMINALS) for _ in states]

    def put(state, terminal, value):
        t = TERMINALS.index(terminal)
        if action[state][t] not in (ERROR, value):
            conflicts.append((state, terminal, action[state][t], value))
        action[state][t] = value

    for i, closure in enumerate(closures):
        for (prod, dot), lookahead in closure.items():
            rhs = GRAMMAR[prod][1]
            if dot < len(rhs):
                if is_terminal(rhs[dot]):
                    target = transitions[i, rhs[dot]]
                    assert target != 0, "state 0 must never be a shift target"
                    put(i, rhs[dot], target)
            elif prod == 0:
                put(i, "EOF", ACCEPT)
            else:
                for terminal in sorted(lookahead, key=TERMINALS.index):
                    put(i, terminal, -prod)
        for symbol in NONTERMINALS:
            if (i, symbol) in transitions:
                goto[i][NONTERMINALS.index(symbol)] = transitions[i, symbol]
    return states, action, goto, conflicts


def item_text(prod, dot):
    lhs, rhs = GRAMMAR[prod]
    symbols = rhs[:dot] + ["."] + rhs[dot:]
    return f"{lhs} -> {' '.join(symbols)}"


def c_rows(rows, width):
    return ",\n".join(
        "    {" + ", ".join(f"{v:{width}}" for v in row) + "}" for row in rows)


def render(states, action, goto):
    out = []
    emit = out.append
    emit("// Generated by tools/gen_parser_tables.py; do not edit, run the script.")
    emit("//")
    emit(f"// LALR(1) automaton of the formula grammar: {len(states)} states, no")
    emit("// conflicts, no default reductions. The includer provides <cstdint>.")
    emit("//")
    emit("// Terminals (columns of kAction): " + ", ".join(
        f"{i} {t}" for i, t in enumerate(TERMINALS)) + ".")
    emit("// Nonterminals (columns of kGoto): " + ", ".join(
        f"{i} {n}" for i, n in enumerate(NONTERMINALS)) + ".")
    emit("//")
    emit("// Productions:")
    for p, (lhs, rhs) in enumerate(PRODUCTIONS, start=1):
        emit(f"//   {p:2} {lhs} -> {' '.join(rhs)}")
    emit("//")
    emit("// Kernel items of each state:")
    for i, state in enumerate(states):
        items = "; ".join(item_text(p, d) for p, d in sorted(state))
        emit(f"//   {i:2}: {items}")
    emit("")
    emit(f"inline constexpr int kStateCount = {len(states)};")
    emit(f"inline constexpr int kTerminalCount = {len(TERMINALS)};")
    emit(f"inline constexpr int kEndOfText = {END};")
    emit(f"inline constexpr int kNonterminalCount = {len(NONTERMINALS)};")
    emit(f"inline constexpr int kProductionCount = {len(PRODUCTIONS)};")
    emit("")
    emit("// Indexed by production number; entry 0 is unused.")
    lhs = [0] + [NONTERMINALS.index(l) for l, _ in PRODUCTIONS]
    length = [0] + [len(r) for _, r in PRODUCTIONS]
    emit("inline constexpr std::uint8_t kProductionLhs[] = {"
         + ", ".join(map(str, lhs)) + "};")
    emit("inline constexpr std::uint8_t kProductionLength[] = {"
         + ", ".join(map(str, length)) + "};")
    emit("")
    emit("// Action of a state on a terminal: 0 error, n > 0 shift and go to state n")
    emit(f"// (state 0 is never entered by a shift), -p reduce by production p,")
    emit(f"// {ACCEPT} accept.")
    emit(f"inline constexpr std::int8_t kActionError = {ERROR};")
    emit(f"inline constexpr std::int8_t kActionAccept = {ACCEPT};")
    emit(f"inline constexpr std::int8_t kAction[{len(states)}][{len(TERMINALS)}] = {{")
    emit(c_rows(action, 3))
    emit("};")
    emit("")
    emit("// State entered after reducing to a nonterminal; 0 where there is none.")
    emit(f"inline constexpr std::uint8_t kGoto[{len(states)}][{len(NONTERMINALS)}] = {{")
    emit(c_rows(goto, 2))
    emit("};")
    emit("")
    emit("// Token patterns in lexer order; the number is what error texts show.")
    emit("enum class Pattern : std::uint8_t {")
    for name, _ in PATTERNS:
        emit(f"    {name},")
    emit("};")
    emit("")
    emit("// The terminal of each pattern: the parser numbers the same tokens in")
    emit("// another order, the order of every expected list.")
    emit("inline constexpr std::uint8_t kTerminalOfPattern[] = {"
         + ", ".join(str(TERMINALS.index(t)) for _, t in PATTERNS) + "};")
    emit("")
    emit("// Productions whose reductions emit code or carry an operator.")
    emit("enum Production : int {")
    for name, production in NAMED_PRODUCTIONS:
        emit(f"    {name} = {PRODUCTIONS.index(production) + 1},")
    emit("};")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT)
    args = parser.parse_args()

    assert sorted(t for _, t in PATTERNS) == sorted(TERMINALS[:END]), "one pattern per terminal"
    states, action, goto, conflicts = build_tables()
    for state, terminal, old, new in conflicts:
        print(f"conflict in state {state} on {terminal}: {old} / {new}", file=sys.stderr)
    print(f"{len(states)} states, {len(conflicts)} conflicts")
    assert not conflicts, "the formula grammar must be LALR(1)"
    assert len(states) == EXPECTED_STATES, f"expected {EXPECTED_STATES} states"
    args.output.write_text(render(states, action, goto), encoding="utf-8")
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
