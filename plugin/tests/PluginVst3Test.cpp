// The built bundle through its own VST3 interfaces, as a host calls them:
// the program lists Steinberg's validator checks, and a host that sends a
// block longer than it prepared.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <pluginterfaces/vst/ivstunits.h>

#include "Vst3TestHost.h"

namespace zorva {
namespace {

using namespace Steinberg;
using namespace vst3test;

// ---------------------------------------------------------------------------
// Units and program lists: what the validator's unit and program tests read.

void expectNamedProgramsInConsistentUnits(Vst::IUnitInfo& units, const char* whose)
{
    SCOPED_TRACE(whose);
    std::set<Vst::ProgramListID> listIds;
    const int32 listCount = units.getProgramListCount();
    for (int32 i = 0; i < listCount; ++i) {
        Vst::ProgramListInfo list{};
        ASSERT_EQ(units.getProgramListInfo(i, list), kResultTrue) << "program list " << i;
        EXPECT_TRUE(listIds.insert(list.id).second) << "program list " << i << ": id " << list.id << " twice";
        EXPECT_FALSE(toUtf8(list.name).empty()) << "program list " << i << " has no name";
        EXPECT_GT(list.programCount, 0) << "program list " << i;
        for (int32 p = 0; p < list.programCount; ++p) {
            Vst::String128 name{};
            ASSERT_EQ(units.getProgramName(list.id, p, name), kResultTrue) << "program list " << i << ", program " << p;
            EXPECT_FALSE(toUtf8(name).empty()) << "program list " << i << ", program " << p << " has no name";
        }
    }

    const int32 unitCount = units.getUnitCount();
    ASSERT_GE(unitCount, 1);
    std::set<Vst::UnitID> unitIds;
    std::vector<Vst::UnitInfo> infos;
    for (int32 u = 0; u < unitCount; ++u) {
        Vst::UnitInfo info{};
        ASSERT_EQ(units.getUnitInfo(u, info), kResultTrue) << "unit " << u;
        EXPECT_TRUE(unitIds.insert(info.id).second) << "unit " << u << ": id " << info.id << " twice";
        EXPECT_NE(info.id, info.parentUnitId) << "unit " << u << " is its own parent";
        EXPECT_FALSE(toUtf8(info.name).empty()) << "unit " << u << " has no name";
        if (info.programListId != Vst::kNoProgramListId) {
            EXPECT_EQ(listIds.count(info.programListId), 1u)
                << "unit " << u << " uses program list " << info.programListId << ", which is not listed";
        }
        infos.push_back(info);
    }
    int roots = 0;
    for (const auto& info : infos) {
        if (info.parentUnitId == Vst::kNoParentUnitId) {
            ++roots;
            EXPECT_EQ(info.id, Vst::kRootUnitId);
        } else {
            EXPECT_EQ(unitIds.count(info.parentUnitId), 1u) << "unit " << info.id << " has an unknown parent";
        }
    }
    EXPECT_EQ(roots, 1);
}

TEST(PluginVst3, EveryProgramOfEveryProgramListHasAName)
{
    Vst3Plugin plugin;
    ASSERT_TRUE(plugin.ok()) << plugin.failure();

    // The validator asks the controller; JUCE's component answers as well.
    auto* controllerUnits = queryInterfaceOf<Vst::IUnitInfo>(plugin.controller);
    ASSERT_NE(controllerUnits, nullptr);
    expectNamedProgramsInConsistentUnits(*controllerUnits, "controller");
    auto* componentUnits = queryInterfaceOf<Vst::IUnitInfo>(plugin.component);
    ASSERT_NE(componentUnits, nullptr);
    expectNamedProgramsInConsistentUnits(*componentUnits, "component");

    // The one program of the one list is the plug-in, by name.
    ASSERT_EQ(controllerUnits->getProgramListCount(), 1);
    Vst::ProgramListInfo list{};
    ASSERT_EQ(controllerUnits->getProgramListInfo(0, list), kResultTrue);
    EXPECT_EQ(list.programCount, 1);
    Vst::String128 name{};
    ASSERT_EQ(controllerUnits->getProgramName(list.id, 0, name), kResultTrue);
    EXPECT_EQ(toUtf8(name), "Zorvane Meter");

    controllerUnits->release();
    componentUnits->release();
}

// ---------------------------------------------------------------------------
// A block longer than the host prepared: JUCE's wrapper would copy it into
// buffers sized for the prepared one. Run in a child process, which must live
// to exit normally: the overrun kills it.

constexpr int32 preparedFrames = 64;
// Far longer than anything next to the wrapper's buffers, so that an overrun
// cannot pass unnoticed inside the heap.
constexpr int32 overlongFrames = 1 << 22;

// Exits the child with 0 when every block passed through unchanged.
[[noreturn]] void processBlocksLongerThanPrepared()
{
    Vst3Plugin plugin;
    if (!plugin.ok() || !plugin.activate(48000.0, preparedFrames)) {
        std::fprintf(stderr, "could not load and activate the plug-in: %s\n", plugin.failure().c_str());
        std::_Exit(2);
    }

    std::vector<float> left(overlongFrames), right(overlongFrames);
    for (int32 i = 0; i < overlongFrames; ++i) {
        left[static_cast<size_t>(i)] = static_cast<float>((i % 1000) - 500) / 1000.0f;
        right[static_cast<size_t>(i)] = -left[static_cast<size_t>(i)] * 0.5f;
    }
    const std::vector<float> originalLeft = left, originalRight = right;
    std::vector<float> outLeft(overlongFrames, 7.0f), outRight(overlongFrames, 7.0f);
    float* in[] = {left.data(), right.data()};
    float* out[] = {outLeft.data(), outRight.data()};

    int failures = 0;
    auto check = [&](const char* what, tresult result, const std::vector<float>& gotLeft,
                     const std::vector<float>& gotRight, int32 frames) {
        if (result != kResultOk) {
            std::fprintf(stderr, "%s: process returned %d\n", what, static_cast<int>(result));
            ++failures;
        }
        for (int32 i = 0; i < frames; ++i) {
            if (gotLeft[static_cast<size_t>(i)] != originalLeft[static_cast<size_t>(i)]
                || gotRight[static_cast<size_t>(i)] != originalRight[static_cast<size_t>(i)]) {
                std::fprintf(stderr, "%s: frame %d changed\n", what, static_cast<int>(i));
                ++failures;
                return;
            }
        }
    };

    check("prepared block", plugin.process(in, out, preparedFrames, 0), outLeft, outRight, preparedFrames);
    check("overlong block", plugin.process(in, out, overlongFrames, preparedFrames), outLeft, outRight, overlongFrames);
    check("overlong block in place", plugin.process(in, in, overlongFrames, preparedFrames + overlongFrames), left,
          right, overlongFrames);
    std::fill(outLeft.begin(), outLeft.end(), 7.0f);
    std::fill(outRight.begin(), outRight.end(), 7.0f);
    check("prepared block after", plugin.process(in, out, preparedFrames, preparedFrames + 2 * overlongFrames),
          outLeft, outRight, preparedFrames);
    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 3);
}

TEST(PluginVst3, BlockLongerThanPreparedPassesThroughUnchanged)
{
    // A fresh process, not a fork of this one with its threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(processBlocksLongerThanPrepared(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorva
