// The built bundle through its own VST3 interfaces, as a host calls them:
// the program lists Steinberg's validator checks, a host that sends a block
// longer than it prepared, and a host that restores a state while holding a
// lock its component handler takes (Ardour 7 loading a preset).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pluginterfaces/vst/ivstunits.h>
#include <public.sdk/source/common/memorystream.h>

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

// ---------------------------------------------------------------------------
// Restoring a state with the host's lock held. The handler takes the lock in
// restartComponent, as Ardour 7's does; a call back while the restoring
// thread holds it would hang there, so it is counted instead.

class LockingHandler final : public Vst::IComponentHandler {
public:
    void lockForRestore()
    {
        processLock.lock();
        holder = std::this_thread::get_id();
    }
    void unlockAfterRestore()
    {
        holder = std::thread::id();
        processLock.unlock();
    }

    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        if (holder.load() == std::this_thread::get_id()) {
            ++reentered;
            return kResultFalse;
        }
        const std::lock_guard<std::mutex> lock(processLock);
        restartFlags.fetch_or(flags);
        ++restarts;
        return kResultOk;
    }
    tresult PLUGIN_API beginEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // Owned by the test.
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }

    std::atomic<int> reentered{0};
    std::atomic<int> restarts{0};
    std::atomic<int32> restartFlags{0};

private:
    std::mutex processLock;
    std::atomic<std::thread::id> holder{};
};

std::string componentStateBytes(Vst::IComponent& component)
{
    IPtr<MemoryStream> stream = owned(new MemoryStream);
    if (component.getState(stream) != kResultOk)
        return {};
    return std::string(stream->getData(), static_cast<size_t>(stream->getSize()));
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(10))
{
    const auto giveUp = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(PluginVst3, StateRestoredUnderTheHostsLockCallsTheHostBackOnlyAfterwards)
{
    LockingHandler handler;
    Vst3Plugin plugin;
    ASSERT_TRUE(plugin.ok()) << plugin.failure();
    ASSERT_EQ(plugin.controller->setComponentHandler(&handler), kResultTrue);

    // A preset: the current state with another UI scale (same length, so the
    // wrapper's trailer stays where it is).
    std::string preset = componentStateBytes(*plugin.component);
    const auto at = preset.find("\"uiScale\":1.0");
    ASSERT_NE(at, std::string::npos) << preset;
    preset.replace(at, 13, "\"uiScale\":1.5");

    // As Ardour loads it: both halves of the state under its lock.
    handler.lockForRestore();
    IPtr<MemoryStream> stream = owned(new MemoryStream(preset.data(), static_cast<TSize>(preset.size())));
    const tresult componentResult = plugin.component->setState(stream);
    int64 position = 0;
    stream->seek(0, IBStream::kIBSeekSet, &position);
    plugin.controller->setComponentState(stream);
    handler.unlockAfterRestore();

    EXPECT_EQ(componentResult, kResultOk);
    EXPECT_EQ(handler.reentered.load(), 0) << "the host was called back under its own lock";
    // The host still hears that the parameters may have changed, afterwards.
    EXPECT_TRUE(waitFor([&] { return (handler.restartFlags.load() & Vst::kParamValuesChanged) != 0; }))
        << "no restart after the state was restored";
    // And the state is the preset's.
    EXPECT_TRUE(waitFor([&] { return componentStateBytes(*plugin.component).find("\"uiScale\":1.5") != std::string::npos; }))
        << componentStateBytes(*plugin.component);

    plugin.controller->setComponentHandler(nullptr);
}

}  // namespace
}  // namespace zorva
