#pragma once

// The common base of the system's own objects, so that an event's sender can
// be converted to what a handler expects, type-safely (dynamic_cast).
class TObject {
public:
    virtual ~TObject() = default;
};
