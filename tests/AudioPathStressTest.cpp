// The audio thread pushing at full speed while the main loop draws the whole
// editor, resets come from both sides and the clock runs for real: nothing
// may race (the sanitizer builds run this too), block or get lost without
// being counted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/LocalPluginSource.h"
#include "embedded/SessionSettings.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"

namespace zorva {
namespace {

TEST(AudioPathStress, FullSpeedPushesWhileTheMainLoopDraws) {
    auto source = LocalPluginSource::create();
    auto settings = std::make_shared<SessionSettings>();
    std::shared_ptr<ui::HeadlessPresenter> presenter;
    Dispatch::main().sync([&] {
        presenter = std::make_shared<ui::HeadlessPresenter>(EmbeddedRootView::makeScaledRoot(source, settings),
                                                            ui::Size{500, 360});
    });

    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    // The main loop draws as often as it can, between its other work.
    std::function<void()> draw = [&] {
        if (stop.load()) return;
        presenter->renderImage(1.0);
        ++frames;
        Dispatch::main().async(draw);
    };
    Dispatch::main().async(draw);

    std::int64_t pushes = 0;
    std::thread audio([&] {
        const auto block = test::uniformNoise(2 * 512, 5, 0.7f);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until) {
            // Block sizes change as a host's do; resets come now and then.
            const std::int64_t frames = 1 + (pushes * 37) % 512;
            source->push(block.data(), frames, 2, pushes % 1000 < 500 ? 48000.0 : 44100.0);
            if (pushes % 997 == 0) source->resetLoudness();
            if (pushes % 1499 == 0) source->resetForRestart();
            ++pushes;
        }
    });
    // An embedding application's Reset button on a thread of its own.
    std::atomic<bool> playing{true};
    std::thread button([&] {
        while (playing.load()) {
            source->resetLoudness();
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    // The reset button, from the main loop, meanwhile.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Dispatch::main().async([&] { source->reset(); });
    }
    audio.join();
    playing.store(false);
    button.join();
    source->flush();
    stop.store(true);
    ASSERT_TRUE(Dispatch::waitUntilIdle(60.0));

    EXPECT_GT(pushes, 1000);
    EXPECT_GT(frames.load(), 0);
    // The consumer may fall behind such a flood; what it could not take is
    // counted, and what it took reached the meters.
    EXPECT_LT(source->droppedBlockCount(), std::uint64_t(pushes));
    // On a loaded machine the consumer may have taken everything only in the
    // flush above: the meters show it at the publish timer's next firing.
    EXPECT_TRUE(test::eventually([&] { return source->sampleRate().get() > 0.0; }, 30.0));
    Dispatch::main().sync([&] { presenter.reset(); });
    source.reset();
    EXPECT_TRUE(Dispatch::waitUntilIdle());
}

}  // namespace
}  // namespace zorva
