#include "common/try.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace ombri {
namespace {

// Counts how often it was moved and copied on its way to the caller.
struct Counted {
    int moves = 0;
    int copies = 0;

    Counted() = default;
    Counted(const Counted& other) : moves(other.moves), copies(other.copies + 1) {}
    Counted(Counted&& other) noexcept : moves(other.moves + 1), copies(other.copies) {}
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;
};

// The callee's error, and the caller's wider one that it converts to.
struct NarrowError {
    std::string text;
};
struct WideError {
    WideError(NarrowError narrow) : text("wide: " + std::move(narrow.text)) {}
    std::string text;
};

struct Steps {
    bool fail = false;
    int calls = 0;

    Expected<Counted, NarrowError> value()
    {
        ++calls;
        if (fail)
            return unexpected(NarrowError{"value"});
        return Counted{};
    }
    Expected<void, NarrowError> done()
    {
        ++calls;
        if (fail)
            return unexpected(NarrowError{"done"});
        return {};
    }
};

// Each runs one step through OMBRI_TRY and notes whether it went on past it.
Expected<int, WideError> after_value(Steps& steps, bool& went_on)
{
    Counted got = OMBRI_TRY(steps.value());
    went_on = true;
    return got.copies;
}

Expected<int, WideError> after_void(Steps& steps, bool& went_on)
{
    OMBRI_TRY(steps.done());
    went_on = true;
    return 0;
}

TEST(Try, GoesOnWithTheValueOrReturnsTheError)
{
    struct Case {
        const char* name;
        Expected<int, WideError> (*run)(Steps&, bool&);
        bool fail;
        const char* error;
    };
    const Case cases[] = {
        {"value", after_value, false, ""},
        {"error instead of a value", after_value, true, "wide: value"},
        {"void", after_void, false, ""},
        {"error instead of void", after_void, true, "wide: done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Steps steps{.fail = c.fail};
        bool went_on = false;
        auto got = c.run(steps, went_on);
        EXPECT_EQ(steps.calls, 1);
        EXPECT_EQ(went_on, !c.fail);
        ASSERT_EQ(got.has_value(), !c.fail);
        if (c.fail) {
            EXPECT_EQ(got.error().text, c.error);
        } else {
            EXPECT_EQ(*got, 0);
        }
    }
}

TEST(Try, MovesTheValueOutOnceAndNeverCopies)
{
    // The moves the value made into its Expected, which OMBRI_TRY adds one to, whether the value
    // is named or read in place.
    Steps steps;
    const int into_result = steps.value()->moves;
    using Counts = std::pair<int, int>;
    auto counts = [](const Counted& c) { return Counts{c.moves, c.copies}; };
    auto named = [&]() -> Expected<Counts, WideError> {
        Counted got = OMBRI_TRY(steps.value());
        return counts(got);
    }();
    auto in_place = [&]() -> Expected<Counts, WideError> { return counts(OMBRI_TRY(steps.value())); }();
    EXPECT_EQ(*named, Counts(into_result + 1, 0));
    EXPECT_EQ(*in_place, Counts(into_result + 1, 0));
}

}  // namespace
}  // namespace ombri
