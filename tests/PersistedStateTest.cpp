#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "core/FFTConfig.h"
#include "embedded/PersistedState.h"
#include "platform/Json.h"

using namespace zorva;

namespace {

// A complete, valid block written by hand in the shape the library writes.
json::Json goodConfigJson() {
    return json::Json::parse(R"({
        "nFFT": 2048, "hopLength": 256, "sampleRate": 44100.0, "minFrequency": 0.0,
        "maxFrequency": 20000.0, "gamma": 2.0, "spectrogramDbFloor": -100.0, "colormap": "Magma",
        "peakMode": "True Peak", "labelFontSize": 14.0, "enabledLoudnessTargets": [-14, -16, -23],
        "customLoudnessTargetEnabled": true, "spectrumSmoothing": 0.9, "spectrumPeakHold": 30,
        "spectrumDbFloor": -72.0, "spectrumSlope": 3.0})");
}

json::Json goodStateJson() {
    return {{"version", 1}, {"config", goodConfigJson()}, {"rmsMode", false}, {"uiScale", 1.25}};
}

std::string text(const json::Json& j) { return j.dump(); }

}  // namespace

TEST(FFTConfig, DefaultsMatchTheDocumentedValues) {
    const FFTConfig c;
    std::uint32_t smoothingBits;
    std::memcpy(&smoothingBits, &c.spectrumSmoothing, 4);
    EXPECT_EQ(smoothingBits, 0x3F666666u);
    EXPECT_EQ(c.enabledLoudnessTargets, (std::set<float>{-23.0f, -16.0f, -14.0f}));
    EXPECT_FALSE(c.customLoudnessTarget);
    EXPECT_TRUE(c.customLoudnessTargetEnabled);
    EXPECT_EQ(c.peakMode, PeakMode::truePeak);
    EXPECT_EQ(c.colormap, Colormap::magma);
    EXPECT_EQ(decodeFFTConfig(goodConfigJson()), c);
}

TEST(FFTConfig, DefaultRecordWritesSixteenKeys) {
    auto encoded = encodeFFTConfig(FFTConfig{});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->size(), 16u);
    EXPECT_FALSE(encoded->contains("forceSampleRate"));
    EXPECT_FALSE(encoded->contains("customLoudnessTarget"));
    EXPECT_EQ((*encoded)["spectrumSmoothing"].dump(), "0.9");  // shortest float text
}

TEST(FFTConfig, EnumerationTextsAreExactAndOrdered) {
    EXPECT_EQ(toText(PeakMode::sample), "Sample Peak");
    EXPECT_EQ(toText(PeakMode::truePeak), "True Peak");
    EXPECT_EQ(unitText(PeakMode::sample), "dBFS");
    EXPECT_EQ(unitText(PeakMode::truePeak), "dBTP");
    EXPECT_EQ(toText(allColormaps[0]), "Grayscale");
    EXPECT_EQ(toText(allColormaps[1]), "Magma");
    EXPECT_EQ(toText(allColormaps[2]), "Inferno");
    EXPECT_FALSE(peakModeFromText("true peak"));
    EXPECT_FALSE(colormapFromText("magma"));
    EXPECT_EQ(toText(allSpectrumScales[0]), "FFT");
    EXPECT_EQ(toText(allSpectrumScales[1]), "dBFS");
    EXPECT_EQ(spectrumScaleFromText("dBFS"), SpectrumScale::dbfs);
    EXPECT_FALSE(spectrumScaleFromText("dbfs"));
    const auto& platforms = loudnessPlatforms();
    EXPECT_EQ(platforms[0].chipLabel, "Spotify");
    EXPECT_EQ(platforms[1].lineLabel, "Apple Music");
    EXPECT_EQ(platforms[2].lufs, -23.0f);
    EXPECT_EQ(platforms[2].id, platforms[2].lufs);
}

TEST(FFTConfig, RoundTripKeepsEveryField) {
    FFTConfig c;
    c.nFFT = 4096;
    c.hopLength = 512;
    c.sampleRate = 48000.0;
    c.minFrequency = 20.5;
    c.maxFrequency = 19999.75;
    c.gamma = 1.7f;
    c.spectrogramDbFloor = -90.25;
    c.colormap = Colormap::inferno;
    c.forceSampleRate = 96000.0;
    c.peakMode = PeakMode::sample;
    c.labelFontSize = 11.5;
    c.enabledLoudnessTargets = {-23.0f, -16.0f};
    c.customLoudnessTarget = -18.3f;
    c.customLoudnessTargetEnabled = false;
    c.spectrumSmoothing = 0.97f;
    c.spectrumPeakHold = 120;
    c.spectrumDbFloor = -41.1;
    c.spectrumSlope = 4.5f;
    c.spectrumScale = SpectrumScale::dbfs;
    auto encoded = encodeFFTConfig(c);
    ASSERT_TRUE(encoded);
    auto reparsed = json::parse(encoded->dump());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(decodeFFTConfig(*reparsed), c);
}

TEST(FFTConfig, DecodingIsStrict) {
    struct Case {
        const char* what;
        std::function<void(json::Json&)> edit;
        bool accepted;
    };
    const Case cases[] = {
        {"unchanged", [](json::Json&) {}, true},
        {"unknown extra key", [](json::Json& j) { j["future"] = 1; }, true},
        {"optional present", [](json::Json& j) { j["customLoudnessTarget"] = -20.0; }, true},
        {"optional null", [](json::Json& j) { j["forceSampleRate"] = nullptr; }, true},
        {"integral float in integer field", [](json::Json& j) { j["nFFT"] = 4096.0; }, true},
        {"missing spectrumSlope", [](json::Json& j) { j.erase("spectrumSlope"); }, false},
        {"missing nFFT", [](json::Json& j) { j.erase("nFFT"); }, false},
        {"colormap in lower case", [](json::Json& j) { j["colormap"] = "magma"; }, false},
        {"peak mode in lower case", [](json::Json& j) { j["peakMode"] = "true peak"; }, false},
        {"unknown colormap", [](json::Json& j) { j["colormap"] = "Viridis"; }, false},
        {"fraction in integer field", [](json::Json& j) { j["spectrumPeakHold"] = 30.5; }, false},
        {"integer beyond 64 bits", [](json::Json& j) { j["hopLength"] = 18446744073709551615ull; }, false},
        {"huge float in integer field", [](json::Json& j) { j["nFFT"] = 1e300; }, false},
        {"float beyond single precision", [](json::Json& j) { j["gamma"] = 1e39; }, false},
        {"string for a number", [](json::Json& j) { j["sampleRate"] = "44100"; }, false},
        {"number for a bool", [](json::Json& j) { j["customLoudnessTargetEnabled"] = 1; }, false},
        {"bool for a number", [](json::Json& j) { j["labelFontSize"] = true; }, false},
        {"targets not an array", [](json::Json& j) { j["enabledLoudnessTargets"] = -14; }, false},
        {"target not a number", [](json::Json& j) { j["enabledLoudnessTargets"] = {-14, "x"}; }, false},
        {"optional of the wrong type", [](json::Json& j) { j["customLoudnessTarget"] = "-18"; }, false},
    };
    for (const auto& c : cases) {
        json::Json j = goodConfigJson();
        c.edit(j);
        EXPECT_EQ(decodeFFTConfig(j).has_value(), c.accepted) << c.what;
    }
}

TEST(FFTConfig, TheSpectrumScaleIsWrittenOnlyOffTheFFTScale) {
    // A configuration on the FFT scale is written as it was before the scale
    // could be chosen; one on the dBFS scale carries it.
    FFTConfig c;
    const auto before = encodeFFTConfig(c);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size(), 16u);
    EXPECT_FALSE(before->contains("spectrumScale"));
    c.spectrumScale = SpectrumScale::dbfs;
    auto encoded = encodeFFTConfig(c);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->size(), 17u);
    EXPECT_EQ((*encoded)["spectrumScale"], "dBFS");
    EXPECT_EQ(decodeFFTConfig(*encoded), c);
}

TEST(FFTConfig, TheSpectrumScaleDecodesStrictlyAndIsOptional) {
    struct Case {
        const char* what;
        std::function<void(json::Json&)> edit;
        std::optional<SpectrumScale> decoded;  // none: the record fails
    };
    const Case cases[] = {
        {"missing, as in every state written before it", [](json::Json&) {}, SpectrumScale::fft},
        {"FFT", [](json::Json& j) { j["spectrumScale"] = "FFT"; }, SpectrumScale::fft},
        {"dBFS", [](json::Json& j) { j["spectrumScale"] = "dBFS"; }, SpectrumScale::dbfs},
        {"in lower case", [](json::Json& j) { j["spectrumScale"] = "dbfs"; }, std::nullopt},
        {"unknown text", [](json::Json& j) { j["spectrumScale"] = "dB SPL"; }, std::nullopt},
        {"null", [](json::Json& j) { j["spectrumScale"] = nullptr; }, std::nullopt},
        {"a number", [](json::Json& j) { j["spectrumScale"] = 1; }, std::nullopt},
        {"a bool", [](json::Json& j) { j["spectrumScale"] = true; }, std::nullopt},
    };
    for (const auto& c : cases) {
        json::Json j = goodConfigJson();
        c.edit(j);
        const auto decoded = decodeFFTConfig(j);
        ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << c.what;
        if (decoded) EXPECT_EQ(decoded->spectrumScale, *c.decoded) << c.what;
    }
}

TEST(FFTConfig, DuplicateTargetsCollapseIntoASet) {
    json::Json j = goodConfigJson();
    j["enabledLoudnessTargets"] = {-23, -14, -14};
    auto c = decodeFFTConfig(j);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->enabledLoudnessTargets, (std::set<float>{-23.0f, -14.0f}));
}

TEST(FFTConfig, CustomTargetIsKeptWhenDisabled) {
    json::Json j = goodConfigJson();
    j["customLoudnessTarget"] = -19.5;
    j["customLoudnessTargetEnabled"] = false;
    auto c = decodeFFTConfig(j);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->customLoudnessTarget, -19.5f);
    EXPECT_FALSE(c->customLoudnessTargetEnabled);
}

TEST(FFTConfig, NotANumberCannotBeWritten) {
    FFTConfig c;
    c.spectrumDbFloor = std::nan("");
    EXPECT_FALSE(encodeFFTConfig(c));
    c = FFTConfig{};
    c.customLoudnessTarget = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(encodeFFTConfig(c));
}

TEST(PersistedState, RoundTripGivesAnEqualRecord) {
    PersistedState state;
    state.config.peakMode = PeakMode::sample;
    state.config.customLoudnessTarget = -18.0f;
    state.config.spectrumSmoothing = 0.5f;
    state.rmsMode = true;
    state.uiScale = 1.5;
    auto block = encodePersistedState(state);
    ASSERT_TRUE(block);
    auto decoded = decodePersistedState(*block);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, state);
    auto top = json::parse(*block);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->size(), 4u);
    EXPECT_EQ(top->dump(), *block) << "written compactly";
}

TEST(PersistedState, AcceptsGoodBlocks) {
    struct Case {
        const char* what;
        std::function<void(json::Json&)> edit;
        std::optional<double> uiScale;
    };
    const Case cases[] = {
        {"as written", [](json::Json&) {}, 1.25},
        {"other version", [](json::Json& j) { j["version"] = 7; }, 1.25},
        {"large scale kept as is", [](json::Json& j) { j["uiScale"] = 3.5; }, 3.5},
        {"scale missing", [](json::Json& j) { j.erase("uiScale"); }, std::nullopt},
        {"scale null", [](json::Json& j) { j["uiScale"] = nullptr; }, std::nullopt},
    };
    for (const auto& c : cases) {
        json::Json j = goodStateJson();
        c.edit(j);
        auto state = decodePersistedState(text(j));
        ASSERT_TRUE(state) << c.what;
        EXPECT_EQ(state->uiScale, c.uiScale) << c.what;
    }
}

TEST(PersistedState, RejectsBadBlocksWhole) {
    struct Case {
        const char* what;
        std::string block;
    };
    auto edited = [](std::function<void(json::Json&)> edit) {
        json::Json j = goodStateJson();
        edit(j);
        return text(j);
    };
    std::string invalidUtf8 = edited([](json::Json&) {});
    invalidUtf8.insert(invalidUtf8.size() - 1, ",\"x\":\"\xC3\x28\"");
    std::string hugeNumber = text(goodStateJson());
    hugeNumber.replace(hugeNumber.find("1.25"), 4, "1e400");
    std::string fractionVersion = text(goodStateJson());
    fractionVersion.replace(fractionVersion.find("\"version\":1"), 11, "\"version\":1.5");
    const Case cases[] = {
        {"empty", ""},
        {"not JSON", "{version: 1}"},
        {"array", "[1,2,3]"},
        {"string", "\"state\""},
        {"truncated", text(goodStateJson()).substr(0, 40)},
        {"trailing garbage", text(goodStateJson()) + "x"},
        {"missing version", edited([](json::Json& j) { j.erase("version"); })},
        {"missing config", edited([](json::Json& j) { j.erase("config"); })},
        {"missing rmsMode", edited([](json::Json& j) { j.erase("rmsMode"); })},
        {"version as text", edited([](json::Json& j) { j["version"] = "1"; })},
        {"fractional version", fractionVersion},
        {"rmsMode as number", edited([](json::Json& j) { j["rmsMode"] = 0; })},
        {"uiScale as text", edited([](json::Json& j) { j["uiScale"] = "1.0"; })},
        {"config not an object", edited([](json::Json& j) { j["config"] = "{}"; })},
        {"config missing a key", edited([](json::Json& j) { j["config"].erase("gamma"); })},
        {"config with lower-case enum", edited([](json::Json& j) { j["config"]["colormap"] = "inferno"; })},
        {"number beyond double", hugeNumber},
        {"invalid UTF-8", invalidUtf8},
        {"64 KiB of nested arrays", std::string(65536, '[')},
        {"nested objects", [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) s += "{\"a\":";
             return s;
         }()},
        {"10 MB of garbage", std::string(10 * 1024 * 1024, '\x7f')},
        {"10 MB valid-looking array", "[" + std::string(5 * 1024 * 1024, '1') + "]"},
    };
    for (const auto& c : cases) EXPECT_FALSE(decodePersistedState(c.block)) << c.what;
}

TEST(PersistedState, TheSpectrumScaleTravelsWithTheState) {
    // A block of a build that knew no scale reads as the FFT scale.
    const auto old = decodePersistedState(text(goodStateJson()));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->config.spectrumScale, SpectrumScale::fft);
    // A state on the FFT scale is written as such a build wrote it.
    PersistedState state;
    state.uiScale = 1.25;
    const auto fftBlock = encodePersistedState(state);
    ASSERT_TRUE(fftBlock);
    EXPECT_EQ(fftBlock->find("spectrumScale"), std::string::npos);

    state.config.spectrumScale = SpectrumScale::dbfs;
    const auto block = encodePersistedState(state);
    ASSERT_TRUE(block);
    const auto decoded = decodePersistedState(*block);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->config.spectrumScale, SpectrumScale::dbfs);
    EXPECT_EQ(*decoded, state);
    // A wrong scale rejects the block whole.
    json::Json bad = goodStateJson();
    bad["config"]["spectrumScale"] = "DBFS";
    EXPECT_FALSE(decodePersistedState(text(bad)));
}

TEST(PersistedState, UnwritableConfigurationGivesNoBlock) {
    PersistedState state;
    state.config.gamma = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(encodePersistedState(state));
    state = PersistedState{};
    state.uiScale = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(encodePersistedState(state));
}
