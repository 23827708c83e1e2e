// Driver events as the event tag hands them out: a list of four-element
// arrays (type, source, number, text), decoded for comparison in tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "halvorn/hvalue.h"

namespace testing_support {

struct Event {
    int32_t type = 0;
    int32_t source = 0;
    int32_t number = 0;
    std::string text;
    bool operator==(const Event&) const = default;
};

inline void PrintTo(const Event& e, std::ostream* os) {
    *os << "{" << e.type << ", " << e.source << ", " << e.number << ", \"" << e.text << "\"}";
}

// Decodes one event array; false when any of its four elements is missing
// or of the wrong kind (what was read is still stored).
inline bool DecodeEvent(HVALUE item, Event* out) {
    const char* text = nullptr;
    bool ok = hvGetElemI32(item, 0, &out->type) != 0;
    ok = hvGetElemI32(item, 1, &out->source) != 0 && ok;
    ok = hvGetElemI32(item, 2, &out->number) != 0 && ok;
    bool hasText = hvGetElemStr(item, 3, &text) != 0 && text != nullptr;
    if (hasText) out->text = text;
    return ok && hasText;
}

// Every event of a list, oldest first.
inline std::vector<Event> DecodeEvents(HVALUE list) {
    std::vector<Event> out;
    HVPOSITION position = 0;
    for (HVALUE e = hvListFirst(list, &position); e != nullptr; e = hvListNext(list, &position)) {
        Event event;
        DecodeEvent(e, &event);
        out.push_back(event);
    }
    return out;
}

}  // namespace testing_support
