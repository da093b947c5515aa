// The command-line meter on real files of each format, through its binary.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/Json.h"

namespace fs = std::filesystem;
using zorva::json::Json;

namespace {

struct RunResult {
    int exitCode = -1;
    std::string out;
};

RunResult run(const std::string& arguments) {
    const std::string command = std::string(ZORVA_METER_BIN) + " " + arguments + " 2>&1";
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class ZorvaMeterCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(ZORVA_TEST_OUTPUT_DIR) / ("cli-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A 997 Hz sine at `peakDBFS` in every channel.
    fs::path writeTone(const std::string& name, int format, int rate, int channels, double seconds,
                       double peakDBFS = -23.0) {
        const fs::path path = dir / name;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        if (!file) return path;
        const double amplitude = std::pow(10.0, peakDBFS / 20.0);
        const std::size_t frames = std::size_t(seconds * rate);
        std::vector<float> block(std::size_t(4096) * channels);
        for (std::size_t at = 0; at < frames; at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, frames - at);
            for (std::size_t i = 0; i < n; ++i) {
                const float v = float(amplitude * std::sin(2.0 * std::numbers::pi * 997.0 * double(at + i) / rate));
                for (int c = 0; c < channels; ++c) block[i * channels + c] = v;
            }
            sf_writef_float(file, block.data(), sf_count_t(n));
        }
        sf_close(file);
        return path;
    }

    static Json parseJson(const std::string& text) {
        auto parsed = zorva::json::parse(text, {.maxBytes = std::size_t(1) << 24, .maxDepth = 16});
        EXPECT_TRUE(parsed) << text;
        return parsed ? *parsed : Json();
    }

    fs::path dir;
};

}  // namespace

TEST_F(ZorvaMeterCli, MeasuresEveryFormatAndRate) {
    struct Case {
        const char* name;
        int format;
        int rate;
        int channels;
        double expectedLUFS;
        double tolerance;
    };
    // Two channels at −23 dBFS read −23 LUFS; one channel reads 3 dB less;
    // channels beyond the second are not measured.
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, -23.0, 0.1},
        {"b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, -23.0, 0.1},
        {"c.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 96000, 2, -23.0, 0.1},
        {"d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 192000, 2, -23.0, 0.1},
        {"e.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 2, -23.0, 0.3},
        {"f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, -26.0, 0.1},
        {"g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 6, -23.0, 0.1},
        {"h.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, -23.0, 0.2},
        {"i.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 384000, 2, -23.0, 0.1},
    };
    std::string arguments = "analyze --json --jobs 3";
    for (const auto& c : cases) arguments += " '" + writeTone(c.name, c.format, c.rate, c.channels, 6.0).string() + "'";
    const auto result = run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.out;
    const Json report = parseJson(result.out);
    ASSERT_EQ(report["files"].size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Json& file = report["files"][i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::path(file["path"].get<std::string>()).filename(), c.name);  // order kept
        EXPECT_EQ(file["format"]["sampleRate"].get<double>(), c.rate);
        EXPECT_EQ(file["format"]["channels"].get<int>(), c.channels);
        EXPECT_NEAR(file["durationSeconds"].get<double>(), 6.0, 1e-3);
        EXPECT_NEAR(file["integratedLUFS"].get<double>(), c.expectedLUFS, c.tolerance);
        EXPECT_NEAR(file["samplePeakMaxDBFS"].get<double>(), -23.0, 0.3);
        EXPECT_LT(file["loudnessRangeLU"].get<double>(), 1.0);
        // Spotify's −14 target: gain = −14 − integrated, and the tone stays far below −1 dBTP.
        const Json& spotify = file["targets"][0];
        EXPECT_EQ(spotify["name"], "Spotify");
        EXPECT_NEAR(spotify["gainDB"].get<double>(), -14.0 - c.expectedLUFS, c.tolerance);
        EXPECT_FALSE(spotify["exceedsTruePeakCeiling"].get<bool>());
    }
}

TEST_F(ZorvaMeterCli, TextReportNamesTheTargetsAndFlagsPeaksOverTheCeiling) {
    // A stereo tone at −3 dBFS reads −3 LUFS: −11 dB reaches Spotify's −14.
    const auto loud = writeTone("loud.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 4.0, -3.0);
    // A quiet tone with one near-full-scale click (which lifts the integrated
    // loudness from −40 to −39.6 LUFS): raised by 25.6 dB to reach
    // −14 LUFS, its true peak would land far above −1 dBTP.
    const auto spiky = writeTone("spiky.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 8.0, -40.0);
    {
        SF_INFO info{};
        SNDFILE* file = sf_open(spiky.c_str(), SFM_RDWR, &info);
        ASSERT_NE(file, nullptr);
        const float click[2] = {0.9f, 0.9f};
        sf_seek(file, 24000, SEEK_SET);
        sf_writef_float(file, click, 1);
        sf_close(file);
    }
    auto result = run("analyze '" + loud.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("Integrated             -3.0 LUFS"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Spotify                -11.0 dB to -14 LUFS"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("EBU R128"), std::string::npos);
    EXPECT_EQ(result.out.find("OVER"), std::string::npos) << result.out;

    result = run("analyze '" + spiky.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("Integrated             -39.6 LUFS"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("+25.6 dB to -14 LUFS"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("OVER -1 dBTP"), std::string::npos) << result.out;
}

TEST_F(ZorvaMeterCli, BadFilesGiveOneClearLineAndTheOthersAreStillMeasured) {
    const auto good = writeTone("good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 4.0);
    const auto slow = writeTone("slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 4000, 2, 1.0);
    const fs::path garbage = dir / "garbage.wav";
    std::ofstream(garbage) << std::string(10000, 'x');
    // Truncated: the header promises more than the file holds.
    const auto full = writeTone("full.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 4.0);
    fs::resize_file(full, fs::file_size(full) / 2);

    const auto result = run("analyze '" + (dir / "missing.wav").string() + "' '" + garbage.string() + "' '" +
                            slow.string() + "' '" + full.string() + "' '" + good.string() + "'");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("zorva-meter: " + (dir / "missing.wav").string() + ": "), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("zorva-meter: " + garbage.string() + ": "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("unsupported sample rate 4000 Hz"), std::string::npos) << result.out;
    // The truncated file is measured for what it holds; the good one fully.
    EXPECT_NE(result.out.find(full.string() + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(good.string() + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Duration               0:02.000"), std::string::npos) << result.out;
}

TEST_F(ZorvaMeterCli, BadUsageExitsWithTwo) {
    for (const char* arguments : {"", "analyze", "analyze --jobs 0 x.wav", "analyze --jobs x.wav", "frobnicate",
                                  "analyze --bogus x.wav", "demo extra"}) {
        const auto result = run(arguments);
        EXPECT_EQ(result.exitCode, 2) << arguments;
        EXPECT_NE(result.out.find("usage:"), std::string::npos) << arguments;
    }
}

TEST_F(ZorvaMeterCli, DemoReportsItsGeneratedProgramme) {
    const fs::path picture = dir / "demo.png";
    const auto result = run("demo --json --png '" + picture.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    const Json report = parseJson(result.out);
    EXPECT_EQ(report["picture"], picture.string());
    std::ifstream png(picture, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    EXPECT_NEAR(report["durationSeconds"].get<double>(), 60.0, 1e-9);
    EXPECT_GT(report["loudnessRangeLU"].get<double>(), 5.0);
    // The closing section's samples stay below 0 dBFS while its crests lie between them.
    EXPECT_GT(report["truePeakMaxDBTP"].get<double>(), report["samplePeakMaxDBFS"].get<double>() + 0.5);
}

TEST_F(ZorvaMeterCli, DrawsTheHistoryOfOneFile) {
    const auto tone = writeTone("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 40.0);
    const fs::path picture = dir / "tone.png";
    auto result = run("analyze --png '" + picture.string() + "' '" + tone.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_GT(fs::file_size(picture), 1000u);
    // A picture is of one file.
    result = run("analyze --png '" + picture.string() + "' '" + tone.string() + "' '" + tone.string() + "'");
    EXPECT_EQ(result.exitCode, 2);
    // An unwritable picture is an error, the report still comes.
    result = run("analyze --png /nonexistent/dir/x.png '" + tone.string() + "'");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("cannot write /nonexistent/dir/x.png"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Integrated"), std::string::npos);
}

// Hostile files: a valid file with bytes overwritten at random places, the
// header included. Each run must end with a report or a clean error.
TEST_F(ZorvaMeterCli, SurvivesCorruptedFiles) {
    const auto original = writeTone("seed.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, 0.5);
    std::ifstream in(original, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::uint32_t state = 12345;
    auto random = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    std::string arguments = "analyze --jobs 2";
    for (int variant = 0; variant < 60; ++variant) {
        std::string mutated = bytes;
        const int edits = 1 + int(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // Half of the edits land in the first 64 bytes, where the header is.
            const std::size_t at = (random() % 2) ? random() % 64 : random() % mutated.size();
            mutated[at] = char(random() & 0xFF);
        }
        if (variant % 7 == 0) mutated.resize(random() % mutated.size());
        const fs::path path = dir / ("mutant-" + std::to_string(variant) + ".wav");
        std::ofstream(path, std::ios::binary) << mutated;
        arguments += " '" + path.string() + "'";
    }
    const auto result = run(arguments);
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.out;
    EXPECT_EQ(result.out.find("Segmentation"), std::string::npos);
}
