"""Why a program gives the price it gives: what ``Program.explain`` returns.

The engine records the evaluation of one demand step by step; this module
holds that record as plain data and writes it out as a readable tree.
"""

from __future__ import annotations

import datetime as _dt
from dataclasses import dataclass
from typing import Any, Dict, List, Optional

__all__ = ["Explanation", "Step"]


@dataclass(frozen=True)
class Step:
    """One procedure evaluated, in evaluation order.

    ``depth`` is 0 for the program's entry procedure; the procedures a step
    evaluates follow it, one deeper. ``index`` is the procedure's index in
    the program, ``name`` the name the program gave it (see
    ``Program.procedure_names``; None when it has none) and ``kind`` its kind,
    named as in the ``add_<kind>_procedure``
    method that added it. ``outcome`` is ``"value"`` (then ``value`` holds
    it), ``"undefined"`` (then ``reason`` holds the annotation, or None),
    ``"backtrack"`` (the signal that makes an enclosing backtracking
    branching procedure try its next branch) or ``"error"``. ``detail``
    says what the procedure read or chose; its keys depend on the kind:

    - ``undefined``: ``title``; ``getattr``: ``attribute``;
    - ``varname``: ``variable``, ``default``, ``bound`` (whether the variable was bound);
    - ``round``: ``digits``, ``method``;
    - ``setenv``, ``setfallback``: ``environment``;
    - ``formula``: ``code``, ``variables`` (each variable of the formula with its
      value where it ran, None when unbound);
    - ``branching``: ``backtrack``, ``branches`` (how many), ``taken`` (the position
      of the branch taken in the branch list, or None), ``when`` (its predicate, as
      the builders take it: ``("validity", lower, upper)``, ``("match_attr", name,
      value)``, ``("otherwise",)``..., an external reference as its ``(name, id)``
      tuple), ``failed`` (the positions of the branches
      whose predicates did not hold) and ``backtracked`` (those tried that signalled);
    - ``matrix``: ``rows`` (how many), ``row`` (the number of the row that matched,
      counting from 0 in the order the rows were added, or None), ``rejected`` (how
      many rows did not hold before it), ``code`` and ``variables`` of the row's
      formula (None and ``{}`` for a constant row).
    """

    depth: int
    index: int
    kind: str
    outcome: str
    value: Optional[float]
    reason: Optional[str]
    detail: Dict[str, Any]
    name: Optional[str] = None


class Explanation:
    """Why ``Program.explain(demand)`` gave its result.

    ``result`` is the price, or None when the program gives no price (it is
    always what ``execute(demand, None)`` returns); ``reason`` is then the
    annotation of the undefined result, when it has one. ``steps`` lists every
    procedure evaluated (see ``Step``); ``str()`` writes them as an indented tree.
    For JSON: ``json.dumps([vars(s) for s in e.steps], default=str)`` (dates
    become their text).
    """

    __slots__ = ("result", "reason", "steps")

    def __init__(self, result: Optional[float], reason: Optional[str], steps: List[tuple]) -> None:
        self.result = result
        self.reason = reason
        self.steps = [s if isinstance(s, Step) else Step(*s) for s in steps]

    def __repr__(self) -> str:
        return f"<Explanation result={self.result!r} reason={self.reason!r} steps={len(self.steps)}>"

    def __str__(self) -> str:
        if self.result is not None:
            head = f"price {self.result!r}"
        else:
            head = "no price" + (f": {self.reason}" if self.reason is not None else "")
        lines = [head]
        for step in self.steps:
            lines.append("  " * step.depth + f"{_label(step)} {_describe(step)} \u2192 {_outcome(step)}")
        return "\n".join(lines)


# Long texts and lists are cut short: a tree is for reading.
_LONGEST_TEXT = 80
_LISTED = 5


def _count(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


def _cut(text: str) -> str:
    return text if len(text) <= _LONGEST_TEXT else text[: _LONGEST_TEXT - 1] + "\u2026"


def _show(value: Any) -> str:
    if isinstance(value, _dt.datetime):
        return value.date().isoformat() if value == _dt.datetime.combine(value.date(), _dt.time()) else str(value)
    if isinstance(value, str):
        return repr(value)
    return str(value)


def _bindings(values: Dict[str, Any]) -> str:
    shown = [f"{name} = {'unbound' if v is None else _show(v)}" for name, v in list(values.items())[:_LISTED]]
    if len(values) > _LISTED:
        shown.append(f"\u2026 {len(values) - _LISTED} more")
    return ", ".join(shown)


def _positions(positions: List[int], what: str) -> str:
    if len(positions) == 1:
        return f"branch {positions[0]} {what}"
    if len(positions) <= _LISTED:
        return f"branches {', '.join(map(str, positions))} {what}"
    return f"{len(positions)} branches {what}"


def _range(subject: str, lower: Any, upper: Any) -> str:
    if lower is None and upper is None:
        return f"any {subject}"
    if lower is None:
        return f"{subject} before {_show(upper)}"
    if upper is None:
        return f"{subject} from {_show(lower)}"
    return f"{subject} from {_show(lower)} to {_show(upper)}"


def _predicate(when: tuple) -> str:
    kind, *operands = when
    if kind == "validity":
        return _range("date", *operands)
    if kind == "execution":
        return _range("start date", *operands)
    if kind == "quantity":
        return _range("quantity", *operands)
    if kind == "match_attr":
        return f"{operands[0]} = {_show(operands[1])}"
    if kind == "attr_in_range":
        return _range(operands[0], *operands[1:])
    return "otherwise"


def _label(step: Step) -> str:
    """The index, and the name beside it: as it is when it reads as one word."""
    if step.name is None:
        return str(step.index)
    name = _cut(step.name)
    plain = name != "" and name.isprintable() and not any(c.isspace() or c in ":'\"" for c in name)
    return f"{step.index} {name if plain else repr(name)}:"


def _describe(step: Step) -> str:
    d = step.detail
    kind = step.kind
    if kind == "undefined":
        return "undefined" + (f" {d['title']!r}" if d["title"] is not None else "")
    if kind == "getattr":
        return f"getattr {d['attribute']}"
    if kind == "varname":
        return f"varname {d['variable']}" + ("" if d["bound"] else f", unbound: default {_show(d['default'])}")
    if kind == "round":
        return f"round to {d['digits']} digits, {d['method']}"
    if kind in ("setenv", "setfallback"):
        return f"{kind} {_bindings(d['environment'])}"
    if kind == "formula":
        where = f", where {_bindings(d['variables'])}" if d["variables"] else ""
        return f"formula {_cut(d['code'])}{where}"
    if kind == "branching":
        backtracking = " with backtracking" if d["backtrack"] else ""
        head = f"branching{backtracking} over {_count(d['branches'], 'branch', 'branches')}:"
        said = []
        if d["failed"]:
            said.append(_positions(d["failed"], "did not hold"))
        if d["backtracked"]:
            said.append(_positions(d["backtracked"], "backtracked"))
        if d["taken"] is not None:
            said.append(f"took branch {d['taken']} ({_predicate(d['when'])})")
        else:
            said.append("took none")
        return head + " " + "; ".join(said)
    if kind == "matrix":
        if d["row"] is None:
            return f"matrix of {_count(d['rows'], 'row', 'rows')}: none matched"
        text = (f"matrix of {_count(d['rows'], 'row', 'rows')}: row {d['row']} matched, "
                f"{d['rejected']} rejected before it")
        if d["code"] is not None:
            text += f"; {_cut(d['code'])}"
            if d["variables"]:
                text += f", where {_bindings(d['variables'])}"
        return text
    return kind


def _outcome(step: Step) -> str:
    if step.outcome == "value":
        return repr(step.value)
    if step.outcome == "undefined":
        return "undefined" + (f": {step.reason}" if step.reason is not None else "")
    if step.outcome == "backtrack":
        return "backtrack"
    return "error: An error occurred"
