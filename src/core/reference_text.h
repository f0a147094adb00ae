// The text form "(name, id)" of an external object reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct ReferenceParts {
    std::string name;
    std::uint64_t id;
};

// Reads a reference from UTF-8 text. One enclosing "(" ... ")" pair is removed
// when the text both begins with "(" and ends with ")"; then the pattern
//   (?P<name>[\w\._\-\d]+)\s*,\s*(?P<id>\d+)
// is searched anywhere in the rest (leftmost-first, greedy; \w the Unicode word
// class, \d any Nd digit, \s White_Space). Gives the name group and the id
// group read as decimal, leading zeros allowed. Gives nullopt when there is no
// match, and also when the leftmost match's id is not a number from 0 to
// 2^64-1 (overflow, or Nd digits other than ASCII 0-9): the search does not go
// on to a later match then.
std::optional<ReferenceParts> parse_reference_text(std::string_view utf8);

}  // namespace quorvel
