// Colour balancing on synthetic overlap samples: scenes that record one radiance through
// exposures of their own are brought back into agreement, keeping the survey's mean; and inputs
// that determine little still give finite, sane fits.
#include "../platform/src/trueortho/balance.h"

#include "support.h"

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kestrel::processes::trueortho;

// Scene s records radiance t in channel c as gain[s][c] * t + offset[s][c].
struct Exposure {
    std::vector<std::vector<double>> gain, offset;
    double Record(std::size_t s, int c, double t) const { return gain[s][c] * t + offset[s][c]; }
};

// `count` samples of each pair of scenes in two channels: radiance uniform in [20, 230], noise
// of +-1 grey level, and a share `outliers` of samples whose value in scene b is anything (a car
// that moved, an edge a pixel off).
std::vector<OverlapSamples> Samples(const Exposure& exposure,
                                    const std::vector<std::pair<int, int>>& pairs, int count,
                                    double outliers) {
    // A fixed seed gives the same samples on every run, so each case below sees the same draws.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> radiance(20, 230), noise(-1, 1), any(0, 255), u(0, 1);
    std::vector<OverlapSamples> overlaps;
    for (const auto& [a, b] : pairs) {
        OverlapSamples o;
        o.a = a, o.b = b;
        // Values are interleaved by channel, sample k of channel c at index 2k + c, and both
        // channels of one sample come from separate radiance draws; within one index, scene a and
        // scene b record the same t.
        for (int k = 0; k < count; ++k)
            for (int c = 0; c < 2; ++c) {
                const double t = radiance(random);
                o.valuesA.push_back(static_cast<float>(exposure.Record(a, c, t) + noise(random)));
                // Only scene b gets outliers: with probability `outliers` its value is drawn
                // uniformly from 0 to 255 instead of from the exposure, while scene a always keeps
                // its recording plus noise.
                o.valuesB.push_back(static_cast<float>(
                    u(random) < outliers ? any(random) : exposure.Record(b, c, t) + noise(random)));
            }
        overlaps.push_back(std::move(o));
    }
    return overlaps;
}

// The sample-weighted means of the raw and the corrected values of channel c.
std::pair<double, double> Means(const std::vector<OverlapSamples>& overlaps, const BalanceFit& fit,
                                int c) {
    // n counts every finite value on both sides of every overlap, and NaNs are skipped. For a
    // scene with gain 1.2 and offset -10, a raw 110 adds 110 to raw and 1.2 * 110 - 10 = 122 to
    // corrected, if the fit were that exposure itself.
    double raw = 0, corrected = 0, n = 0;
    for (const OverlapSamples& o : overlaps)
        for (std::size_t i = c; i < o.valuesA.size(); i += 2)
            for (const auto& [s, v] :
                 {std::make_pair(o.a, o.valuesA[i]), std::make_pair(o.b, o.valuesB[i])})
                if (std::isfinite(v))
                    raw += v, corrected += fit.gain[s][c] * v + fit.offset[s][c], n += 1;
    return {raw / n, corrected / n};
}

// Neighbours only: Chain(3) is (0, 1), (1, 2), so scenes 0 and 2 are tied only through scene 1,
// and fewer than two scenes give no pairs.
std::vector<std::pair<int, int>> Chain(int scenes) {
    std::vector<std::pair<int, int>> pairs;
    for (int s = 0; s + 1 < scenes; ++s)
        pairs.emplace_back(s, s + 1);
    return pairs;
}

TEST(Balance, RecoversExposuresUpToTheAnchoringAndKeepsTheMean) {
    // fourScenes has different gains and offsets per scene and channel; gainsOnly keeps the gains
    // but zeroes the offsets, so the Gain mode can still bring scenes into agreement.
    const Exposure fourScenes{{{1.0, 0.9}, {1.2, 1.1}, {0.8, 0.85}, {1.1, 1.0}},
                              {{0, 4}, {-10, 0}, {12, 6}, {3, -8}}};
    const Exposure gainsOnly{{{1.0, 0.9}, {1.2, 1.1}, {0.8, 0.85}, {1.1, 1.0}},
                             {{0, 0}, {0, 0}, {0, 0}, {0, 0}}};
    // Channel 0 gains swing between 0.8 and 1.2 and offsets between -5 and 5 along the strip, so
    // neighbours differ only a little while the ends drift apart.
    Exposure strip;  // forty scenes, exposures drifting along the strip
    for (int s = 0; s < 40; ++s) {
        strip.gain.push_back({1.0 + 0.2 * std::sin(s * 0.4), 1.0 - 0.15 * std::cos(s * 0.3)});
        strip.offset.push_back({5.0 * std::cos(s * 0.5), -4.0 * std::sin(s * 0.2)});
    }
    // All six pairs of four scenes, so every scene meets every other directly.
    const std::vector<std::pair<int, int>> all{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    struct Case {
        std::string name;
        const Exposure& exposure;
        std::vector<std::pair<int, int>> pairs;
        BalanceMode mode;
        // The two strip cases differ only in denseLimit (0 and 100), so both solver paths named in
        // their titles must meet the same tolerances.
        std::size_t denseLimit;
        double ends;  // grey levels between the first and the last scene: errors add up a chain
    };
    const std::vector<Case> cases{
        {"four scenes, every pair, gain and offset", fourScenes, all, BalanceMode::GainOffset, 400,
         0.75},
        {"chain of three (0 and 2 do not meet)", fourScenes, Chain(3), BalanceMode::GainOffset, 400,
         1},
        {"four scenes, gains", gainsOnly, all, BalanceMode::Gain, 100, 0.75},
        {"chain of three, gains", gainsOnly, Chain(3), BalanceMode::Gain, 100, 1},
        {"strip of forty, conjugate gradients", strip, Chain(40), BalanceMode::GainOffset, 0, 6},
        {"strip of forty, dense", strip, Chain(40), BalanceMode::GainOffset, 100, 6}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // 1000 samples per pair and channel, 5% of scene b's values replaced by outliers.
        const std::vector<OverlapSamples> overlaps = Samples(test.exposure, test.pairs, 1000, 0.05);
        BalanceParams params;
        params.denseLimit = test.denseLimit;
        const BalanceFit fit =
            FitBalance(test.exposure.gain.size(), 2, overlaps, test.mode, params);
        for (int c = 0; c < 2; ++c) {
            // Every pair of fitted scenes turns one radiance into one value, dark or bright.
            for (const double t : {20.0, 230.0}) {
                // What the fit makes of the value scene s records for radiance t; agreement is
                // checked at both ends of the radiance range, 20 and 230.
                auto corrected = [&](std::size_t s) {
                    return fit.gain[s][c] * test.exposure.Record(s, c, t) + fit.offset[s][c];
                };
                for (const auto& [a, b] : test.pairs)
                    EXPECT_NEAR(corrected(a), corrected(b), 0.75) << a << "-" << b << " c" << c;
                // The first and last scenes of the pair list: 0 and 3 for `all`, 0 and 39 for the
                // forty-scene chain, where per-pair errors accumulate and test.ends allows up to
                // 6.
                EXPECT_NEAR(corrected(test.pairs.front().first),
                            corrected(test.pairs.back().second), test.ends);
            }
            const auto [raw, corrected] = Means(overlaps, fit, c);
            // The relative tolerance scales with the mean: a raw mean of 125 allows a shift of
            // 1.25e-4.
            EXPECT_NEAR(corrected, raw, 1e-6 * raw);
            // The mode test sits in the loop condition, so in GainOffset mode the loop runs no
            // iterations.
            for (std::size_t s = 0; s < fit.offset.size() && test.mode == BalanceMode::Gain; ++s)
                EXPECT_EQ(fit.offset[s][c], 0.0);
        }
    }
}

TEST(Balance, InputsThatDetermineLittleGiveFiniteSaneFits) {
    // An overlap of n identical samples per side; with one band, n is the sample count.
    auto constant = [](std::size_t a, std::size_t b, float va, float vb, int n) {
        OverlapSamples o;
        o.a = a, o.b = b, o.valuesA.assign(n, va), o.valuesB.assign(n, vb);
        return o;
    };
    const float nan = std::nanf("");
    const Exposure exposure{{{1.0, 1.0}, {1.2, 1.2}}, {{0, 0}, {-10, -10}}};
    // Two scenes, one pair, 200 samples in two channels: 400 values per side, no outliers.
    const std::vector<OverlapSamples> clean = Samples(exposure, {{0, 1}}, 200, 0.0);
    std::vector<OverlapSamples> withNaN = clean;  // the clean samples, each beside an unusable one
    for (OverlapSamples& o : withNaN)
        for (std::size_t i = 0, n = o.valuesA.size(); i < n; ++i)
            o.valuesA.push_back(i % 2 ? nan : o.valuesA[i]), o.valuesB.push_back(i % 2 ? 5 : nan);
    // Default parameters; the case with NaNs is compared against this fit.
    const BalanceFit cleanFit = FitBalance(2, 2, clean, BalanceMode::GainOffset);
    // Exact comparison: an untouched scene must have gain exactly 1 and offset exactly 0.
    const auto identity = [](const BalanceFit& fit, std::size_t s) {
        for (std::size_t c = 0; c < fit.gain[s].size(); ++c)
            EXPECT_TRUE(fit.gain[s][c] == 1.0 && fit.offset[s][c] == 0.0) << "scene " << s;
    };
    struct Case {
        std::string name;
        std::size_t scenes;
        int bands;
        std::vector<OverlapSamples> overlaps;
        BalanceMode mode;
        std::function<void(const BalanceFit&)> check;
    };
    const std::vector<Case> cases{
        {"no balance asked", 2, 2, clean, BalanceMode::None,
         [&](const BalanceFit& f) { identity(f, 0), identity(f, 1); }},
        {"one scene",
         1,
         2,
         {},
         BalanceMode::GainOffset,
         [&](const BalanceFit& f) { identity(f, 0); }},
        {"constant images meet at their mean",
         2,
         1,
         {constant(0, 1, 100, 120, 50)},
         BalanceMode::GainOffset,
         [](const BalanceFit& f) {
             // 100 and 120 are both expected to land within 0.5 of their mean of 110, and scene
             // 0's gain within 0.1 of 1.
             EXPECT_NEAR(f.gain[0][0] * 100 + f.offset[0][0], 110, 0.5);
             EXPECT_NEAR(f.gain[1][0] * 120 + f.offset[1][0], 110, 0.5);
             EXPECT_NEAR(f.gain[0][0], 1.0, 0.1);
         }},
        {"black images, gains",
         2,
         1,
         {constant(0, 1, 0, 0, 50)},
         BalanceMode::Gain,
         [&](const BalanceFit& f) { identity(f, 0), identity(f, 1); }},
        {"unusable samples are left out", 2, 2, withNaN, BalanceMode::GainOffset,
         [&](const BalanceFit& f) {
             // With the NaN-bearing samples left out, only the clean ones remain, so the fits must
             // match cleanFit to 1e-9 in gain and 1e-6 in offset.
             for (std::size_t s = 0; s < 2; ++s)
                 for (int c = 0; c < 2; ++c) {
                     EXPECT_NEAR(f.gain[s][c], cleanFit.gain[s][c], 1e-9);
                     EXPECT_NEAR(f.offset[s][c], cleanFit.offset[s][c], 1e-6);
                 }
         }},
        {"only unusable samples, a scene with itself, a scene without samples",
         3,
         1,
         {constant(0, 1, nan, 100, 20), constant(1, 1, 50, 80, 20), constant(0, 2, 40, nan, 9)},
         BalanceMode::GainOffset,
         [&](const BalanceFit& f) { identity(f, 0), identity(f, 1), identity(f, 2); }},
        {"a scene without samples beside a fitted pair", 3, 2, clean, BalanceMode::GainOffset,
         [&](const BalanceFit& f) {
             // Scene 1 was recorded with gain 1.2 and offset -10, so its fitted gain must move
             // more than 0.05 from 1; scene 2 appears in no overlap and stays the identity.
             EXPECT_GT(std::abs(f.gain[1][0] - 1.0), 0.05);
             identity(f, 2);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const BalanceFit fit = FitBalance(test.scenes, test.bands, test.overlaps, test.mode);
        // An assertion, because the loop below indexes gain[s] for each of test.scenes scenes.
        ASSERT_EQ(fit.gain.size(), test.scenes);
        for (std::size_t s = 0; s < test.scenes; ++s)
            for (int c = 0; c < test.bands; ++c)
                EXPECT_TRUE(std::isfinite(fit.offset[s][c]) && fit.gain[s][c] > 0.0);
        test.check(fit);
    }
}

TEST(Balance, RefusesOverlapsThatDoNotFit) {
    // Three bad overlaps: beyond names scene 2 when only scenes 0 and 1 exist, uneven has sides of
    // 2 and 4 values, and partial has 3 values, not a multiple of the 2 bands.
    OverlapSamples beyond, uneven, partial;
    beyond.a = 0, beyond.b = 2, beyond.valuesA = beyond.valuesB = {1, 2};
    uneven.a = 0, uneven.b = 1, uneven.valuesA = {1, 2}, uneven.valuesB = {1, 2, 3, 4};
    partial.a = 0, partial.b = 1, partial.valuesA = partial.valuesB = {1, 2, 3};
    for (const OverlapSamples& o : {beyond, uneven, partial}) {
        const std::string message = testsupport::ThrownMessage<kestrel::DataException>(
            [&] { FitBalance(2, 2, {o}, BalanceMode::GainOffset); });
        // Each bad overlap is the only one in its call, at index 0 with a = 0, so all three
        // messages share this prefix.
        EXPECT_THAT(message, HasSubstr("overlap 0 of scenes 0 and"));
    }
}

}  // namespace
