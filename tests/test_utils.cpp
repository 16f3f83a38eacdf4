// Small helpers of the core library: string lists and TokenizeStr, channel lists, and the
// footprint polygon.
#include <kestrel/channels.h>
#include <kestrel/stringlist.h>
#include <silvan/polygon.h>
#include <silvan/utils.h>

#include "support.h"

#include <array>
#include <climits>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using Tokens = std::vector<std::string>;
using kestrel::DataException;
using kestrel::tin::Polygon;
using P = point2_t<double>;
using Pts = std::vector<std::pair<double, double>>;

// ---------------------------------------------------------------------------------------------
// String helpers: the core library's string lists and TokenizeStr built on them.

namespace {

Tokens Split(const char* text, const char* delimiters) {
    std::unique_ptr<char*[], void (*)(char**)> list(TokenizeDelim(text, delimiters),
                                                    &DestroyStringList);
    Tokens tokens(list.get(), list.get() + CountStringList(list.get()));
    EXPECT_EQ(list[tokens.size()], nullptr) << "the list is null-terminated";
    return tokens;
}

}  // namespace

TEST(StringList, SplitsWithoutEmptyTokensAndTrimsBothEndsOnly) {
    EXPECT_EQ(Split(",,1\t2,3;;4;", "\t,;"), (Tokens{"1", "2", "3", "4"}));
    EXPECT_EQ(Split("a,b", ""), (Tokens{"a,b"}));
    EXPECT_EQ(Split("a,b", nullptr), (Tokens{"a,b"}));
    EXPECT_TRUE(Split(",;,", ",;").empty());
    EXPECT_TRUE(Split(nullptr, ",").empty());
    EXPECT_EQ(CountStringList(nullptr), 0);
    DestroyStringList(nullptr);
    EXPECT_EQ(TrimWhitespace(" \t\r\n\v\fa b\t c \n"), "a b\t c");
    EXPECT_EQ(TrimWhitespace(" \t "), "");
}

TEST(TokenizeStr, TrimsTokensAndKeepsBlankOnesAsEmpty) {
    EXPECT_EQ(TokenizeStr("10.5 , 20.25 ,\t-3", "\t,;"), (Tokens{"10.5", "20.25", "-3"}));
    EXPECT_EQ(TokenizeStr("1,  ,2", ","), (Tokens{"1", "", "2"}));
    EXPECT_TRUE(TokenizeStr(";;", "\t,;").empty());
}

TEST(TokenizeStr, LongTextsAndManyTokensAreKeptWhole) {
    std::string text;
    Tokens expected(1000, std::string(300, 'a'));
    for (const std::string& token : expected)
        text += " " + token + " ;";
    EXPECT_EQ(TokenizeStr(text, ";"), expected);
}

TEST(ConvexHull2D_DnC, IsExportedAndCopyable) {
    ConvexHull2D_DnC hull, other;
    ConvexHull2D_DnC copy(hull);
    EXPECT_EQ(&(other = copy), &other);
}

// ---------------------------------------------------------------------------------------------
// Channel lists: channel numbers from the integer lists of parameter files.

TEST(ExpandChannelList, PositiveNumbersMapToThemselvesInOrder) {
    std::vector<unsigned int> dbic{9, 9, 9, 9, 9};  // a previous line's channels are dropped
    ExpandChannelList({3, 1, 2, 2, INT_MAX}, dbic);
    EXPECT_EQ(dbic, (std::vector<unsigned int>{3, 1, 2, 2, 2147483647u}));

    ExpandChannelList({}, dbic);
    EXPECT_TRUE(dbic.empty());
}

// 0 and negative numbers name no channel: refused with the whole list, never wrapped to a huge
// channel number, and the caller's channels stay as they were.
TEST(ExpandChannelList, EntriesNamingNoChannelAreRefused) {
    const struct {
        std::vector<int> list;
        const char* message;
    } cases[] = {
        {{0}, "Channel list \"0\": entry 1 is 0"},
        {{1, -4}, "Channel list \"1,-4\": entry 2 is -4"},
        {{2, 3, INT_MIN, 5}, "Channel list \"2,3,-2147483648,5\": entry 3 is -2147483648"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned int> dbic{7, 8};
        if (const auto e = testsupport::Thrown<DataException>(
                [&] { ExpandChannelList(c.list, dbic); }, c.message)) {
            EXPECT_EQ(e->GetErrorMessage().rfind(c.message, 0), 0u) << e->GetErrorMessage();
            EXPECT_THAT(e->GetFunction(), HasSubstr("ExpandChannelList"));
            EXPECT_EQ(e->GetSourceFile(), "channels.cpp");
        }
        EXPECT_EQ(dbic, (std::vector<unsigned int>{7, 8}));
    }
}

// ---------------------------------------------------------------------------------------------
// The footprint polygon: bounds, removal of near-duplicate points, copies.

namespace {

// A polygon made the way the readers make one: from a new[] array that it takes over.
Polygon<double> Make(const Pts& points) {
    P* array = new P[points.size()];
    for (std::size_t i = 0; i < points.size(); ++i)
        array[i] = {points[i].first, points[i].second};
    return Polygon<double>(array, static_cast<unsigned int>(points.size()));
}

Pts PointsOf(const Polygon<double>& polygon) {
    Pts out;
    for (unsigned int i = 0; i < polygon.numPoints; ++i)
        out.emplace_back(polygon.points[i].x, polygon.points[i].y);
    return out;
}

std::array<double, 4> Box(const Polygon<double>& p) {
    return {p.bbox.min.x, p.bbox.min.y, p.bbox.max.x, p.bbox.max.y};
}

}  // namespace

TEST(Polygon, BoxSpansEachAxisAndIsComputedBeforeDuplicatesGo) {
    EXPECT_EQ(Box(Make({{3, -1}, {-2, 5}, {0.5, 7}})), (std::array<double, 4>{-2, -1, 3, 7}));
    const Polygon<double> cleaned = Make({{0, 0}, {5e-10, 5e-10}});
    EXPECT_EQ(PointsOf(cleaned), (Pts{{0, 0}}));
    EXPECT_EQ(Box(cleaned), (std::array<double, 4>{0, 0, 5e-10, 5e-10}));
}

TEST(Polygon, PointWithinOneNanometreOfItsOriginalPredecessorIsDropped) {
    const std::pair<Pts, Pts> cases[] = {
        {{{1, 1}, {1, 1}, {2, 2}}, {{1, 1}, {2, 2}}},
        {{{0, 0}, {1e-9, 0}}, {{0, 0}, {1e-9, 0}}},  // the tolerance is strict
        {{{0, 0}, {5e-10, 0}, {1, 1}}, {{0, 0}, {1, 1}}},
        {{{0, 0}, {0, 1}}, {{0, 0}, {0, 1}}},  // close in x only
        {{{1, 1}, {1 - 5e-10, 1 - 5e-10}}, {{1, 1}}},
        // Each point is compared with its predecessor as given, not with the last one kept.
        {{{0, 0}, {4e-10, 0}, {8e-10, 0}, {1.2e-9, 0}}, {{0, 0}}},
        {{{0, 0}, {4e-10, 0}, {8e-10, 0}, {1.2e-9, 0}, {5, 5}, {5, 5}, {6, 6}},
         {{0, 0}, {5, 5}, {6, 6}}},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 0}}},  // closing point
    };
    for (const auto& c : cases)
        EXPECT_EQ(PointsOf(Make(c.first)), c.second) << "case " << (&c - cases);
}

TEST(Polygon, EmptyPolygonHasInvertedBoxAndNullArrayWithPointsIsRefused) {
    const double big = std::numeric_limits<double>::max();
    for (P* array : {static_cast<P*>(nullptr), new P[0]}) {
        const Polygon<double> polygon(array, 0);
        EXPECT_EQ(polygon.numPoints, 0u);
        EXPECT_EQ(Box(polygon), (std::array<double, 4>{big, big, -big, -big}));
    }
    EXPECT_THROW(Polygon<double>(nullptr, 3), kestrel::DataException);
}

TEST(Polygon, CopiesAndAssignmentsOwnIndependentPoints) {
    auto source = std::make_unique<Polygon<double>>(Make({{1, 2}, {3, 4}}));
    source->reserved = 42;
    source->bbox.max.x = 99;  // no longer matches the points: the copy takes it as it is
    const Polygon<double> copy(*source);
    EXPECT_TRUE(copy.ownsPoints);
    EXPECT_EQ(copy.reserved, 42);
    EXPECT_EQ(Box(copy), (std::array<double, 4>{1, 2, 99, 4}));
    source->points[0].x = -7;
    source.reset();
    EXPECT_EQ(PointsOf(copy), (Pts{{1, 2}, {3, 4}}));

    // Only the kept points of a cleaned polygon are copied.
    EXPECT_EQ(PointsOf(Polygon<double>(Make({{1, 1}, {1, 1}, {2, 2}}))), (Pts{{1, 1}, {2, 2}}));

    Polygon<double> target = Make({{9, 9}});
    target = copy;
    EXPECT_NE(target.points, copy.points);
    Polygon<double>& alias = target;
    target = alias;
    EXPECT_EQ(PointsOf(target), (Pts{{1, 2}, {3, 4}}));
}
