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

Expected<Counted, WideError> take(Steps& steps, bool& went_on)
{
    Counted got = OMBRI_TRY(steps.value());
    went_on = true;
    return got;
}

Expected<int, WideError> finish(Steps& steps, bool& went_on)
{
    OMBRI_TRY(steps.done());
    went_on = true;
    return 7;
}

TEST(Try, UnwrapsTheValueOrReturnsTheError)
{
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "error" : "value");
        Steps steps{.fail = fail};
        bool went_on = false;
        auto got = take(steps, went_on);
        EXPECT_EQ(steps.calls, 1);
        EXPECT_EQ(went_on, !fail);
        ASSERT_EQ(got.has_value(), !fail);
        if (fail) {
            EXPECT_EQ(got.error().text, "wide: value");
        }
    }
}

TEST(Try, VoidStepGoesOnOrReturnsTheError)
{
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "error" : "done");
        Steps steps{.fail = fail};
        bool went_on = false;
        auto got = finish(steps, went_on);
        EXPECT_EQ(steps.calls, 1);
        EXPECT_EQ(went_on, !fail);
        if (fail) {
            EXPECT_EQ(got.error().text, "wide: done");
        } else {
            EXPECT_EQ(*got, 7);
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
