#pragma once

// A member of the typed clip model whose reading may have failed.
//
// Reading a malformed member does not fail the load: as when the renderer read the clip
// object itself, the failure belongs to the frames that use the member. A Field keeps either
// the value or the failure its reading raised, and raises that failure where the renderer
// uses the value, so messages and the order in which they surface stay those of the document
// reads they replace.

#include <exception>
#include <utility>

namespace vantrel {

template <typename T>
class Field {
public:
    Field() = default;
    explicit Field(T value) : value_(std::move(value)) {}

    // The value read(), or the failure it raised.
    template <typename Read>
    static Field of(const Read& read) {
        Field field;
        try {
            field.value_ = read();
        } catch (...) {
            field.error_ = std::current_exception();
        }
        return field;
    }

    // A field whose reading failed with `error` (made without throwing it).
    static Field failed(std::exception_ptr error) {
        Field field;
        field.error_ = std::move(error);
        return field;
    }

    bool ok() const noexcept { return !error_; }

    const T& get() const {
        if (error_) std::rethrow_exception(error_);
        return value_;
    }

private:
    T value_{};
    std::exception_ptr error_;
};

}  // namespace vantrel
