// Restored states with values no analyser or view can use (a host project
// edited by hand, written by a buggy version, or hostile): the state keeps
// exactly what was stored, so the host's project round-trips, and every
// consumer reads the values within the ranges it can use.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "core/FFTConfig.h"
#include "embedded/EmbeddedBridge.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/EmbeddedSession.h"
#include "embedded/PersistedState.h"
#include "embedded/SessionSettings.h"
#include "embedded/Spectrum/SpectrumAnalyzerStore.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"

using namespace zorva;
using zorva::test::onMain;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

TEST(UsableFFTConfig, BringsEveryFieldIntoTheRangeItsConsumersCanUse) {
    using Edit = std::function<void(FFTConfig&)>;
    struct Case {
        const char* what;
        Edit stored;    // applied to a default record
        Edit expected;  // applied to a default record: what consumers read
    };
    const auto same = [](FFTConfig&) {};
    const Case cases[] = {
        {"defaults", same, same},
        {"nFFT 0", [](auto& c) { c.nFFT = 0; },
         [](auto& c) {
             c.nFFT = 2;
             c.hopLength = 2;  // a hop never skips samples
         }},
        {"nFFT negative", [](auto& c) { c.nFFT = -4096; },
         [](auto& c) {
             c.nFFT = 2;
             c.hopLength = 2;
         }},
        {"nFFT not a power of two", [](auto& c) { c.nFFT = 3000; }, [](auto& c) { c.nFFT = 2048; }},
        {"nFFT 2^40", [](auto& c) { c.nFFT = std::int64_t(1) << 40; }, [](auto& c) { c.nFFT = 65536; }},
        {"nFFT 65536", [](auto& c) { c.nFFT = 65536; }, [](auto& c) { c.nFFT = 65536; }},
        {"hopLength 0", [](auto& c) { c.hopLength = 0; }, [](auto& c) { c.hopLength = 1; }},
        {"hopLength beyond nFFT", [](auto& c) { c.hopLength = int64Max; }, [](auto& c) { c.hopLength = 2048; }},
        {"sample rate 0", [](auto& c) { c.sampleRate = 0; },
         [](auto& c) {
             c.sampleRate = 1000;
             c.maxFrequency = 500;
         }},
        {"sample rate 1e308", [](auto& c) { c.sampleRate = 1e308; }, [](auto& c) { c.sampleRate = 768000; }},
        {"sample rate NaN", [](auto& c) { c.sampleRate = kNaN; }, same},
        {"sample rate infinite", [](auto& c) { c.sampleRate = kInf; }, [](auto& c) { c.sampleRate = 768000; }},
        {"minimum frequency below 0", [](auto& c) { c.minFrequency = -1e308; }, same},
        {"minimum frequency above Nyquist", [](auto& c) { c.minFrequency = 1e308; },
         [](auto& c) {
             c.minFrequency = 22050;
             c.maxFrequency = 22050;
         }},
        {"maximum frequency above Nyquist", [](auto& c) { c.maxFrequency = 1e308; },
         [](auto& c) { c.maxFrequency = 22050; }},
        {"maximum frequency below the minimum",
         [](auto& c) {
             c.minFrequency = 1000;
             c.maxFrequency = -5;
         },
         [](auto& c) {
             c.minFrequency = 1000;
             c.maxFrequency = 1000;
         }},
        {"maximum frequency NaN", [](auto& c) { c.maxFrequency = kNaN; }, same},
        {"forced sample rate 0", [](auto& c) { c.forceSampleRate = 0.0; }, [](auto& c) { c.forceSampleRate = 1000.0; }},
        {"forced sample rate NaN", [](auto& c) { c.forceSampleRate = kNaN; }, same},
        {"forced sample rate in range", [](auto& c) { c.forceSampleRate = 96000.0; },
         [](auto& c) { c.forceSampleRate = 96000.0; }},
        {"gamma 0", [](auto& c) { c.gamma = 0; }, [](auto& c) { c.gamma = 0.1f; }},
        {"gamma huge", [](auto& c) { c.gamma = 3e38f; }, [](auto& c) { c.gamma = 10; }},
        {"spectrogram floor 0", [](auto& c) { c.spectrogramDbFloor = 0; }, [](auto& c) { c.spectrogramDbFloor = -20; }},
        {"spectrogram floor −1e308", [](auto& c) { c.spectrogramDbFloor = -1e308; },
         [](auto& c) { c.spectrogramDbFloor = -200; }},
        {"label font 0", [](auto& c) { c.labelFontSize = 0; }, [](auto& c) { c.labelFontSize = 6; }},
        {"label font negative", [](auto& c) { c.labelFontSize = -5; }, [](auto& c) { c.labelFontSize = 6; }},
        {"label font 1e308", [](auto& c) { c.labelFontSize = 1e308; }, [](auto& c) { c.labelFontSize = 36; }},
        {"label font NaN", [](auto& c) { c.labelFontSize = kNaN; }, same},
        {"label font 20", [](auto& c) { c.labelFontSize = 20; }, [](auto& c) { c.labelFontSize = 20; }},
        {"targets not finite", [](auto& c) { c.enabledLoudnessTargets = {float(kInf), -float(kInf), -14.0f}; },
         [](auto& c) { c.enabledLoudnessTargets = {-14.0f}; }},
        {"targets far away are kept", [](auto& c) { c.enabledLoudnessTargets = {3e38f, -3e38f}; },
         [](auto& c) { c.enabledLoudnessTargets = {3e38f, -3e38f}; }},
        {"custom target 1e30", [](auto& c) { c.customLoudnessTarget = 1e30f; },
         [](auto& c) { c.customLoudnessTarget = 0.0f; }},
        {"custom target −3e38", [](auto& c) { c.customLoudnessTarget = -3e38f; },
         [](auto& c) { c.customLoudnessTarget = -36.0f; }},
        {"custom target NaN", [](auto& c) { c.customLoudnessTarget = float(kNaN); }, same},
        {"custom target in range", [](auto& c) { c.customLoudnessTarget = -18.5f; },
         [](auto& c) { c.customLoudnessTarget = -18.5f; }},
        {"smoothing negative", [](auto& c) { c.spectrumSmoothing = -1; }, [](auto& c) { c.spectrumSmoothing = 0; }},
        {"smoothing 5", [](auto& c) { c.spectrumSmoothing = 5; }, [](auto& c) { c.spectrumSmoothing = 1; }},
        {"smoothing NaN", [](auto& c) { c.spectrumSmoothing = float(kNaN); }, same},
        {"peak hold 0", [](auto& c) { c.spectrumPeakHold = 0; }, [](auto& c) { c.spectrumPeakHold = 1; }},
        {"peak hold negative", [](auto& c) { c.spectrumPeakHold = -5; }, [](auto& c) { c.spectrumPeakHold = 1; }},
        {"peak hold huge", [](auto& c) { c.spectrumPeakHold = int64Max; }, [](auto& c) { c.spectrumPeakHold = 1200; }},
        {"dB floor 0", [](auto& c) { c.spectrumDbFloor = 0; }, [](auto& c) { c.spectrumDbFloor = -40; }},
        {"dB floor −1e308", [](auto& c) { c.spectrumDbFloor = -1e308; }, [](auto& c) { c.spectrumDbFloor = -100; }},
        {"dB floor NaN", [](auto& c) { c.spectrumDbFloor = kNaN; }, same},
        {"tilt negative", [](auto& c) { c.spectrumSlope = -100; }, [](auto& c) { c.spectrumSlope = 0; }},
        {"tilt huge", [](auto& c) { c.spectrumSlope = 3e38f; }, [](auto& c) { c.spectrumSlope = 6; }},
        {"tilt NaN", [](auto& c) { c.spectrumSlope = float(kNaN); }, same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FFTConfig stored, expected;
        c.stored(stored);
        c.expected(expected);
        EXPECT_EQ(usableFFTConfig(stored), expected);
    }
}

TEST(UsableFFTConfig, AUsableRecordIsLeftAsItIs) {
    FFTConfig config;
    config.nFFT = 4096;
    config.hopLength = 1024;
    config.sampleRate = 96000;
    config.minFrequency = 20;
    config.maxFrequency = 48000;
    config.forceSampleRate = 48000.0;
    config.peakMode = PeakMode::sample;
    config.colormap = Colormap::grayscale;
    config.enabledLoudnessTargets = {-23.0f};
    config.customLoudnessTarget = -36.0f;
    config.customLoudnessTargetEnabled = false;
    config.spectrumSmoothing = 0.98f;
    config.spectrumPeakHold = 120;
    config.spectrumDbFloor = -100;
    config.spectrumSlope = 6;
    EXPECT_EQ(usableFFTConfig(config), config);
}

TEST(UsableScale, KeepsTheEditorsRange) {
    const std::pair<double, double> cases[] = {{1.0, 1.0}, {0.75, 0.75}, {2.0, 2.0},  {1.25, 1.25},
                                               {-1, 0.75}, {0, 0.75},     {0.5, 0.75}, {3.5, 2.0},
                                               {1e308, 2.0}, {kInf, 2.0},  {-kInf, 0.75}, {kNaN, 1.0}};
    for (const auto& [stored, usable] : cases) EXPECT_EQ(SessionSettings::usableScale(stored), usable) << stored;
}

// A session as the plug-in drives it, with its root view on screen in a
// headless window and a resize handler that records what it is asked.
class ShownSession {
public:
    explicit ShownSession(test::PrivatePreferences& defaults) : handle_(zorva_session_create()) {
        zorva_session_set_resize_handler(handle_, this, [](void* self, double scale) {
            static_cast<ShownSession*>(self)->reportedScales.push_back(scale);
        });
        onMain([&] {
            auto root = EmbeddedRootView::makeScaledRoot(session().source(), session().settings());
            presenter_ = std::make_unique<ui::HeadlessPresenter>(root, ui::Size{1000, 720}, defaults.get());
            presenter_->layoutIfNeeded();
        });
    }
    ~ShownSession() {
        onMain([&] { presenter_.reset(); });
        zorva_session_destroy(handle_);
    }

    EmbeddedSession& session() const { return *handle_->session; }
    ZorvaSession* handle() const { return handle_; }

    void setState(const std::string& block) {
        zorva_session_set_state(handle_, reinterpret_cast<const std::uint8_t*>(block.data()),
                                std::int32_t(block.size()));
    }
    std::optional<PersistedState> copiedState() const {
        std::int32_t length = 0;
        std::uint8_t* bytes = zorva_session_copy_state(handle_, &length);
        if (!bytes) return std::nullopt;
        auto state = decodePersistedState(std::string_view(reinterpret_cast<const char*>(bytes), std::size_t(length)));
        zorva_free(bytes);
        return state;
    }
    void push(const std::vector<float>& interleavedStereo) {
        zorva_session_push_audio(handle_, interleavedStereo.data(), std::int32_t(interleavedStereo.size() / 2), 2,
                                 48000.0);
    }
    // Main loop.
    void reappear() {
        presenter_->setVisible(false);
        presenter_->setVisible(true);
    }
    std::vector<std::uint8_t> pixels() {
        std::vector<std::uint8_t> bytes;
        onMain([&] {
            presenter_->layoutIfNeeded();
            auto canvas = presenter_->renderImage();
            cairo_surface_t* surface = canvas->surface();
            cairo_surface_flush(surface);
            const auto* data = cairo_image_surface_get_data(surface);
            const auto size = std::size_t(cairo_image_surface_get_stride(surface)) *
                              std::size_t(cairo_image_surface_get_height(surface));
            bytes.assign(data, data + size);
        });
        return bytes;
    }

    std::vector<double> reportedScales;  // main loop

private:
    ZorvaSession* handle_;
    std::unique_ptr<ui::HeadlessPresenter> presenter_;  // main loop
};

class RestoredStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        defaults.open("zorva-restored-state");
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    void TearDown() override {
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();
        Clock::setCurrent(nullptr);
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(700.0);
    test::PrivatePreferences defaults;
};

}  // namespace

TEST_F(RestoredStateTest, UnusableValuesAreKeptAsStoredAndEveryConsumerClampsThem) {
    using Edit = std::function<void(nlohmann::json&)>;
    auto config = [](const char* key, nlohmann::json value) -> Edit {
        return [key, value](nlohmann::json& j) { j["config"][key] = value; };
    };
    auto scale = [](double value) -> Edit { return [value](nlohmann::json& j) { j["uiScale"] = value; }; };
    struct Case {
        const char* what;
        std::vector<Edit> edits;
    };
    const Case cases[] = {
        {"UI scale −1", {scale(-1)}},
        {"UI scale 0", {scale(0)}},
        {"UI scale 0.5", {scale(0.5)}},
        {"UI scale 3.5", {scale(3.5)}},
        {"UI scale 1e308", {scale(1e308)}},
        {"nFFT 0", {config("nFFT", 0)}},
        {"nFFT negative", {config("nFFT", -4096)}},
        {"nFFT not a power of two", {config("nFFT", 3000)}},
        {"nFFT 2^62", {config("nFFT", std::int64_t(1) << 62)}},
        {"hop length 0", {config("hopLength", 0)}},
        {"hop length −1", {config("hopLength", -1)}},
        {"hop length huge", {config("hopLength", int64Max)}},
        {"sample rate 0", {config("sampleRate", 0.0)}},
        {"sample rate negative", {config("sampleRate", -48000.0)}},
        {"sample rate 1e308", {config("sampleRate", 1e308)}},
        {"frequencies absurd", {config("minFrequency", 1e308), config("maxFrequency", -1e308)}},
        {"forced sample rate 0", {config("forceSampleRate", 0.0)}},
        {"forced sample rate 1e308", {config("forceSampleRate", 1e308)}},
        {"gamma 0", {config("gamma", 0.0)}},
        {"spectrogram floor 1e308", {config("spectrogramDbFloor", 1e308)}},
        {"label font 0", {config("labelFontSize", 0.0)}},
        {"label font negative", {config("labelFontSize", -5.0)}},
        {"label font 1e308", {config("labelFontSize", 1e308)}},
        {"smoothing −1", {config("spectrumSmoothing", -1.0)}},
        {"smoothing 5", {config("spectrumSmoothing", 5.0)}},
        {"smoothing 3e38", {config("spectrumSmoothing", 3e38)}},
        {"peak hold 0", {config("spectrumPeakHold", 0)}},
        {"peak hold negative", {config("spectrumPeakHold", -5)}},
        {"peak hold huge", {config("spectrumPeakHold", int64Max)}},
        {"dB floor 0", {config("spectrumDbFloor", 0.0)}},
        {"dB floor −1e308", {config("spectrumDbFloor", -1e308)}},
        {"tilt −100", {config("spectrumSlope", -100.0)}},
        {"tilt 3e38", {config("spectrumSlope", 3e38)}},
        {"custom target 1e30", {config("customLoudnessTarget", 1e30)}},
        {"custom target −3e38", {config("customLoudnessTarget", -3e38)}},
        {"targets far away", {config("enabledLoudnessTargets", {3e38, -3e38, 0.0, -14.0})}},
        {"everything at once",
         {scale(1e308), config("nFFT", 0), config("hopLength", 0), config("sampleRate", 0.0),
          config("labelFontSize", 0.0), config("spectrumSmoothing", 5.0), config("spectrumPeakHold", int64Max),
          config("spectrumDbFloor", 1e308), config("spectrumSlope", -3e38), config("customLoudnessTarget", 1e30)}},
    };

    // Noise long enough for two spectrum blocks.
    const std::vector<float> audio = test::uniformNoise(2 * 2 * 4096, 11, 0.5f);
    PersistedState start;
    start.uiScale = 1.0;
    const nlohmann::json base = nlohmann::json::parse(*encodePersistedState(start));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json edited = base;
        for (const auto& edit : c.edits) edit(edited);
        const std::string block = edited.dump();
        const auto stored = decodePersistedState(block);
        ASSERT_TRUE(stored.has_value()) << block;

        // A twin restored with the values its consumers should read.
        PersistedState usable = *stored;
        usable.config = usableFFTConfig(stored->config);
        usable.uiScale = SessionSettings::usableScale(*stored->uiScale);
        const auto usableBlock = encodePersistedState(usable);
        ASSERT_TRUE(usableBlock.has_value());

        ShownSession restored(defaults), twin(defaults);
        restored.setState(block);
        twin.setState(*usableBlock);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        for (ShownSession* s : {&restored, &twin}) s->push(audio);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        clock->advance(0.1);
        ASSERT_TRUE(Dispatch::waitUntilIdle());

        // The host's project round-trips: exactly what was stored.
        EXPECT_EQ(restored.copiedState(), stored);

        // The window is sized within the editor's range.
        const double windowScale = zorva_session_get_scale(restored.handle());
        EXPECT_EQ(windowScale, zorva_session_get_scale(twin.handle()));
        EXPECT_GE(windowScale, 0.75);
        EXPECT_LE(windowScale, 2.0);
        onMain([&] {
            restored.reappear();
            // The twin's view goes through the same life: the animated
            // displays start afresh each time they come on screen.
            twin.reappear();
            ASSERT_FALSE(restored.reportedScales.empty());
            EXPECT_EQ(restored.reportedScales.back(), windowScale);
            for (double reported : restored.reportedScales) {
                EXPECT_GE(reported, 0.75);
                EXPECT_LE(reported, 2.0);
            }

            // The analysers run with usable settings, and the spectrum came out.
            const auto& spectrum = restored.session().source()->spectrum();
            const auto& twinSpectrum = twin.session().source()->spectrum();
            EXPECT_EQ(spectrum.smoothing(), twinSpectrum.smoothing());
            EXPECT_EQ(spectrum.peakHoldFrames(), twinSpectrum.peakHoldFrames());
            EXPECT_LE(spectrum.peakFrameCount(), std::size_t(spectrum.peakHoldFrames()));
            ASSERT_TRUE(spectrum.bins.get().has_value());
            EXPECT_EQ(spectrum.bins.get()->size(), SpectrumAnalyzerStore::binCount);
            for (float level : *spectrum.bins.get()) ASSERT_TRUE(std::isfinite(level));
        });

        // What is drawn is what the usable values draw.
        EXPECT_TRUE(restored.pixels() == twin.pixels());
    }
}
