/*
 * Words an undefined result for diagnostics by switching on its annotation kind, copying the
 * borrowed name so the returned string does not depend on the procedure that owns it.
 */
#include "core/result.h"

namespace quorvel {

std::string ProcessResult::annotation_text() const {
    if (defined) return {};
    // A null `text` reads as an empty name, so MissingAttribute then gives "Missing attribute "
    // with nothing after it.
    const std::string name = text ? *text : std::string();
    switch (annotation) {
        case Annotation::None: return {};
        case Annotation::Title: return name;
        case Annotation::MissingAttribute: return "Missing attribute " + name;
        case Annotation::WrongAttributeType: return "Attribute " + name + " had the wrong type";
        case Annotation::MissingVariable: return "Varible " + name + " is missing";
        // `number` shares storage with `value`, so it is read only under this kind, which
        // index_error(7) sets to give "IndexError 7".
        case Annotation::IndexError: return "IndexError " + std::to_string(number);
        case Annotation::NoBranchMatched: return "No branch matched";
        case Annotation::NoMatchingBranch: return "No matching branch";
        case Annotation::NotMatchedRow: return "Not matched row in matrix";
        case Annotation::ErrorOccurred: return "An error occurred";
    }
    return {};
}

}  // namespace quorvel
