// The whole editor page, after real programmes have played through the
// session's source, checked for what a reader could not read (texts over
// texts, texts cut by their card or covered in part, curves through numbers:
// PageGeometryCheck.h) with the settings panel closed, opening, open and
// closing, at every window scale. One row per part of the page and state of
// the panel, so that a fault names the part it lies in.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <algorithm>
#include <cctype>
#include <sstream>
#include <map>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "LoudnessTestSupport.h"
#include "PageGeometryCheck.h"
#include "TestSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/CombinedAnalysisView.h"
#include "embedded/SettingsBar.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

constexpr double kRate = 48000;
constexpr double kScales[] = {0.75, 1.0, 1.25, 1.5, 1.75, 2.0};
constexpr double kToggleSeconds = EmbeddedRootView::kToggleAnimationSeconds;

// Stereo programmes, interleaved.
struct Programme {
    const char* name;
    std::vector<float> frames;
};

std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> out(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) out[2 * i] = left[i], out[2 * i + 1] = right[i];
    return out;
}

// Noise in syllables of 150 ms with 100 ms between them, five to a word and
// 600 ms between words: the meters' figures jump as they do on speech.
std::vector<float> speechLike(double seconds, unsigned seed, float gain) {
    auto x = test::pinkNoise(seconds, seed, gain, kRate);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = std::fmod(double(i) / kRate, 1.85);  // a word and its pause
        const double inSyllable = std::fmod(t, 0.25);
        if (t >= 1.25 || inSyllable >= 0.15) x[i] = 0;
        else x[i] *= float(std::sin(std::numbers::pi * inSyllable / 0.15));
    }
    return x;
}

// 65 s that leave something in every display, the whole 60 s of the
// loudness history included: pink noise, speech-like bursts, a −20 dBFS
// tone, then a master clipped at full scale.
Programme mixedProgramme() {
    const auto part = [](std::vector<float> a, const std::vector<float>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<float> left = test::pinkNoise(15, 1, 0.6f, kRate), right = test::pinkNoise(15, 2, 0.6f, kRate);
    left = part(left, speechLike(20, 3, 0.6f));
    right = part(right, speechLike(20, 4, 0.5f));
    const auto tone = test::sine(12, 1000, -20, kRate);
    left = part(left, tone);
    right = part(right, tone);
    auto loudL = test::pinkNoise(18, 5, 3.0f, kRate), loudR = test::pinkNoise(18, 6, 3.0f, kRate);
    for (auto* x : {&loudL, &loudR})
        for (float& v : *x) v = std::clamp(v, -1.0f, 1.0f);
    return {"65 s of noise, speech, a tone and a clipped master", interleave(part(left, loudL), part(right, loudR))};
}

Programme toneProgramme() {
    const auto tone = test::sine(12, 1000, -20, kRate);
    return {"a -20 dBFS tone", interleave(tone, tone)};
}

Programme silence() { return {"digital silence", std::vector<float>(size_t(2 * 3 * kRate), 0.0f)}; }

enum class PanelState { closed, opening, open, closing };

std::string nameOf(PanelState s) {
    switch (s) {
        case PanelState::closed: return "Closed";
        case PanelState::opening: return "Opening";
        case PanelState::open: return "Open";
        case PanelState::closing: return "Closing";
    }
    return "";
}

// The parts of the page, as the faults name them.
const char* const kSheet = "settings sheet";
const char* const kTopBar = "top bar";
const char* const kMeters = "meter column";
const char* const kLoudness = "loudness card";
const char* const kSpectrum = "spectrum card";
const char* const kWaveform = "waveform card";
const char* const kPage = "page";

struct Row {
    const char* region;
    PanelState state;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.region << ", panel " << nameOf(row.state); }

// A page on a headless presenter with a manual clock, shown while a
// programme plays through the source as a host plays it.
class PageUnderTest {
public:
    PageUnderTest(const Programme& programme, const std::string& name) {
        Clock::setCurrent(clock_);
        defaults_.open("zorva-editor-geometry-" + name);
        source_ = LocalPluginSource::create();
        settings_ = std::make_shared<SessionSettings>();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        onMain([&] {
            auto root = EmbeddedRootView::makeScaledRoot(source_, settings_);
            page_ = static_cast<EmbeddedRootView*>(root->children()[0].get());
            presenter_ = std::make_unique<HeadlessPresenter>(root, ScaledRoot::kDesignSize, defaults_.get());
            presenter_->layoutIfNeeded();
        });
        // Host-sized blocks, each taken in before the next, with the clock
        // moving every 1/10 s of audio so that the meters publish and the
        // displays animate at the pace of playback.
        constexpr std::int64_t kBlock = 512;
        double unclocked = 0;
        const auto frames = std::int64_t(programme.frames.size() / 2);
        for (std::int64_t at = 0; at < frames; at += kBlock) {
            const std::int64_t n = std::min(kBlock, frames - at);
            source_->push(programme.frames.data() + 2 * at, n, 2, kRate);
            source_->flush();
            unclocked += double(n) / kRate;
            if (unclocked >= 0.1) {
                advance(unclocked);
                unclocked = 0;
            }
        }
        advance(unclocked + 0.25);
    }
    ~PageUnderTest() {
        onMain([&] {
            presenter_.reset();
            page_ = nullptr;
        });
        source_.reset();
        settings_.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        defaults_.reset();
        Clock::setCurrent(nullptr);
    }

    void advance(double seconds) {
        clock_->advance(seconds);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    void toggleSettings() { onMain([&] { page_->toggleSettings(); }); }

    // A fault of the page, described with the programme, the moment and the scale.
    struct Found {
        std::string what;
        test::GeometryFault fault;
    };
    // The faults of the page as it stands, at each scale. With a picture
    // name, the page is also written at 1 and 2 pixels per point.
    std::vector<Found> faultsAt(const std::string& moment, const std::string& picture = {}) {
        std::vector<Found> out;
        onMain([&] {
            for (double scale : kScales) {
                presenter_->setSize({1000 * scale, 720 * scale});
                presenter_->layoutIfNeeded();
                const RecordingCanvas rec = presenter_->record();
                test::PageGeometryOptions options;
                options.tolerance = 0.25 * scale;
                options.regions = regions(rec);
                for (const auto& f : test::pageGeometryFaults(rec, options)) {
                    std::ostringstream line;
                    line << moment << ", at " << scale * 100 << " %: " << test::describe(f);
                    out.push_back({line.str(), f});
                }
                if (!picture.empty() && (scale == 1 || scale == 2)) {
                    const auto dir = std::filesystem::path(ZORVA_TEST_OUTPUT_DIR) / "editor-geometry";
                    std::filesystem::create_directories(dir);
                    presenter_->writePng((dir / (picture + "@" + std::to_string(int(scale)) + "x.png")).string());
                }
            }
            presenter_->setSize(ScaledRoot::kDesignSize);
        });
        return out;
    }

    EmbeddedRootView& page() const { return *page_; }
    HeadlessPresenter& presenter() const { return *presenter_; }

private:
    static Rect inWindow(const View& v) { return v.transformToRoot().apply(v.bounds()); }
    // The sheet is what the page draws last: as many calls as it makes alone.
    std::vector<test::PageRegion> regions(const RecordingCanvas& page) const {
        std::vector<test::PageRegion> out;
        View& sheet = page_->settingsPanel();
        RecordingCanvas alone;
        alone.concat(sheet.parent()->transformToRoot());
        sheet.render(alone);
        const size_t sheetFrom = page.ops().size() - alone.ops().size();
        out.push_back({kSheet, inWindow(sheet), sheetFrom});
        for (const auto& [name, view] : std::initializer_list<std::pair<const char*, const View*>>{
                 {kTopBar, &page_->topBar()},
                 {kMeters, &page_->meterColumn()},
                 {kLoudness, &page_->analysisCards().loudnessCard()},
                 {kSpectrum, &page_->analysisCards().frequencyCard()},
                 {kWaveform, &page_->waveformCard()}})
            out.push_back({name, inWindow(*view), 0, sheetFrom});
        return out;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.0);
    test::PrivatePreferences defaults_;
    std::shared_ptr<LocalPluginSource> source_;
    std::shared_ptr<SessionSettings> settings_;
    std::unique_ptr<HeadlessPresenter> presenter_;
    EmbeddedRootView* page_ = nullptr;
};

class EditorGeometry : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(EditorGeometry, NothingShownIsCutCoveredOrCrossed) {
    const Row row = GetParam();
    std::vector<PageUnderTest::Found> faults;
    for (const Programme& programme : {silence(), toneProgramme(), mixedProgramme()}) {
        SCOPED_TRACE(programme.name);
        PageUnderTest page(programme, std::to_string(int(row.state)));
        // The moments of each state: the toggle runs 0.15 s.
        std::vector<std::pair<std::string, double>> moments;  // name, seconds since the last step
        switch (row.state) {
            case PanelState::closed: moments = {{"closed", 0}}; break;
            case PanelState::open:
                page.toggleSettings();
                moments = {{"open", kToggleSeconds + 0.05}};
                break;
            case PanelState::opening:
                page.toggleSettings();
                moments = {{"opening, a quarter in", kToggleSeconds / 4}, {"opening, half way", kToggleSeconds / 4},
                           {"opening, three quarters in", kToggleSeconds / 4}};
                break;
            case PanelState::closing:
                page.toggleSettings();
                page.advance(kToggleSeconds + 0.05);
                page.toggleSettings();
                moments = {{"closing, a quarter in", kToggleSeconds / 4}, {"closing, half way", kToggleSeconds / 4},
                           {"closing, three quarters in", kToggleSeconds / 4}};
                break;
        }
        for (const auto& [moment, after] : moments) {
            page.advance(after);
            // The pictures of the sheet's states, to look at.
            std::string picture;
            if (row.region == std::string(kSheet)) {
                picture = std::string(programme.name).substr(0, 12) + ", " + moment;
                std::replace_if(picture.begin(), picture.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '-');
            }
            for (const auto& found : page.faultsAt(std::string(programme.name) + ", " + moment, picture))
                if (found.fault.involves(row.region)) faults.push_back(found);
        }
    }
    std::string report;
    for (const auto& f : faults) report += f.what + "\n";
    EXPECT_TRUE(report.empty()) << report;
}

// Every scale of the page prints its numbers in one size: the level meters'
// dB, the history's dB and time, the spectrum's dB and frequencies. (They
// were 13, 10 and 14 points.) A scale's number is a whole one, a frequency
// in kHz or a time ago; read-outs carry decimals or are times since reset.
TEST(EditorGeometryText, EveryScaleNumbersInOneSize) {
    PageUnderTest page(mixedProgramme(), "text");
    onMain([&] {
        const RecordingCanvas rec = page.presenter().record();
        const std::regex scaleNumber(R"(^(-?\d+(\.\dk|k)?|now|-\d+ s|-\d+:\d\d)$)");
        const auto inside = [](const View& v, const DrawOp& op) {
            return v.transformToRoot().apply(v.bounds()).contains(Point{op.bounds.midX(), op.bounds.midY()});
        };
        std::map<std::string, int> counted;
        for (const DrawOp& op : rec.ops()) {
            if (op.kind != DrawOp::Kind::text || !std::regex_match(op.text, scaleNumber)) continue;
            const char* region = inside(page.page().meterColumn(), op) ? kMeters
                                 : inside(page.page().analysisCards().loudnessCard(), op) ? kLoudness
                                 : inside(page.page().analysisCards().frequencyCard(), op) ? kSpectrum
                                                                                            : kPage;
            ++counted[region];
            EXPECT_EQ(op.textStyle.size, TextStyle::kAxisLabelSize) << "\"" << op.text << "\" in the " << region;
        }
        // Each scale was found: 0 … -35 dB of the meters; the history's dB
        // and time; the spectrum's dB and bands.
        EXPECT_GE(counted[kMeters], 8);
        EXPECT_GE(counted[kLoudness], 8 + 7);
        EXPECT_GE(counted[kSpectrum], 7 + 10);
    });
}

INSTANTIATE_TEST_SUITE_P(
    EveryPartAndPanelState, EditorGeometry,
    ::testing::ValuesIn([] {
        std::vector<Row> rows;
        for (const char* region : {kSheet, kTopBar, kMeters, kLoudness, kSpectrum, kWaveform, kPage})
            for (PanelState state : {PanelState::closed, PanelState::opening, PanelState::open, PanelState::closing})
                rows.push_back({region, state});
        return rows;
    }()),
    [](const ::testing::TestParamInfo<Row>& info) {
        std::string name;
        bool upper = true;
        for (const char* c = info.param.region; *c; ++c) {
            if (*c == ' ') {
                upper = true;
                continue;
            }
            name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        }
        return name + nameOf(info.param.state);
    });
